#!/bin/sh
# Runs the settings window's test program under Xvfb with icewm, so that a
# real window manager frames the window:
#   settings-under-icewm.sh HEIGHT PROGRAM [ARGUMENT...]
# Waits (bounded) for icewm's check window before the program starts, and
# fails when it never comes; the program gets a session bus of its own, as in
# a desktop session.
set -eu
height=$1; shift
screen="$(dirname "$0")/../../support/virtual-screen.sh"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
QT_QPA_PLATFORM=xcb HOME="$home" XDG_RUNTIME_DIR="$home" \
  WINDOW_MANAGER="$(cd "$(dirname "$0")/../../support" && pwd)/window-manager.sh" "$screen" "1280x${height}x24" sh -s "$@" <<'SCREEN'
set -eu
. "$WINDOW_MANAGER"
start_window_manager || exit 1
status=0
dbus-run-session -- "$@" || status=$?
kill "$wm" 2>/dev/null || true
exit $status
SCREEN
