#!/bin/sh
# Runs a test program of windows under Xvfb with icewm, so that a real window
# manager frames them, on a screen 1280 wide and HEIGHT high:
#   under-icewm.sh HEIGHT PROGRAM [ARGUMENT...]
# Waits (bounded) for icewm's check window before the program starts, and
# fails when it never comes; the program gets a session bus of its own, as in
# a desktop session.
set -eu
height=$1; shift
screen="$(dirname "$0")/virtual-screen.sh"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
QT_QPA_PLATFORM=xcb HOME="$home" XDG_RUNTIME_DIR="$home" \
  WINDOW_MANAGER="$(cd "$(dirname "$0")" && pwd)/window-manager.sh" "$screen" "1280x${height}x24" sh -s "$@" <<'SCREEN'
set -eu
. "$WINDOW_MANAGER"
start_window_manager || exit 1
status=0
dbus-run-session -- "$@" || status=$?
kill "$wm" 2>/dev/null || true
exit $status
SCREEN
