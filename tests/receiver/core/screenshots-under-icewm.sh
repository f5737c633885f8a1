#!/bin/sh
# Screenshots of the receiver's windows under Xvfb with a window manager that
# has a tray (icewm), on screens 600, 768 and 900 high:
#   screenshots-under-icewm.sh <receiver executable> <screen grab> <output folder>
# The window is the app's design preview of the tray panel (--show), framed by
# the window manager, with the app's icon in icewm's tray. Every wait is for a
# condition (the window manager's check window, the app's window by its
# title), bounded; exit 1 when the window never appears or a grab fails.
set -eu
receiver=$1 grab=$2 out=$3
screen="$(dirname "$0")/../../support/virtual-screen.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 0700 "$work/runtime"

shoot() {
  height=$1
  mkdir -p "$out/$height"
  # The test environment names the offscreen platform; these windows go to the X server.
  QT_QPA_PLATFORM=xcb HOME="$work/home-$height" XDG_RUNTIME_DIR="$work/runtime" \
    WINDOW_MANAGER="$(cd "$(dirname "$0")/../../support" && pwd)/window-manager.sh" "$screen" "1280x${height}x24" \
    dbus-run-session -- sh -s "$receiver" "$grab" "$out/$height" <<'SCREEN'
set -eu
receiver=$1 grab=$2 folder=$3
mkdir -p "$HOME"
. "$WINDOW_MANAGER"
start_window_manager || exit 1
status=0
# one NAME TITLE ARGUMENT...: starts the preview, waits for its window, grabs the screen, ends the app.
one() {
  name=$1 title=$2; shift 2
  "$receiver" --preview "$@" >/dev/null 2>&1 &
  app=$!
  shown=0
  # A minute at most, times the run's time scale (tests/support/time-scale.sh).
  for _ in $(seq $((600 * ${MOVRA_TEST_TIME_SCALE:-1}))); do
    if xdotool search --onlyvisible --name "$title" >/dev/null 2>&1; then shown=1; break; fi
    sleep 0.1
  done
  if [ "$shown" = 1 ]; then "$grab" "$folder/$name.png" || status=1; else echo "no window: $name" >&2; status=1; fi
  kill -INT "$app" 2>/dev/null || true
  # The app quits on the signal: any other end (a crash, a sanitizer's
  # report) fails the run.
  wait "$app" || { echo "$name: the app ended with status $?" >&2; status=1; }
}
one tray-window "모브라 · 합성 미리보기" --show
kill "$wm" 2>/dev/null || true
exit $status
SCREEN
}

for height in 600 768 900; do shoot "$height"; done
