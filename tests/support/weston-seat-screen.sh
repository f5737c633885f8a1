#!/bin/bash
# A Wayland desktop with a seat, for one command: weston on its X11 backend
# inside a virtual X screen (virtual-screen.sh), as weston-screen.sh is one
# without a seat:
#   weston-seat-screen.sh [--xwayland] WIDTHxHEIGHT COMMAND [ARGUMENT...]
# weston's headless backend has no seat, so nothing there ever holds the
# keyboard; here a keyboard and a pointer come from the X screen around it,
# and what xdotool types on that screen (MOVRA_SEAT_DISPLAY names it) reaches
# the window weston gave the keyboard. The command runs with WAYLAND_DISPLAY
# naming weston and QT_QPA_PLATFORM=wayland; with --xwayland, inside XWayland
# instead (DISPLAY names it, QT_QPA_PLATFORM=xcb), as an X app in a Wayland
# session. weston's desktop shell keeps its 32-pixel panel along the top and
# its screenshooter works, as in weston-screen.sh. Where weston (or XWayland)
# is missing or cannot start, the command runs without it and MOVRA_NO_WAYLAND
# says why, so that a test can skip and name the reason. Exits with the
# command's status.
set -u
xwayland=""
if [ "${1:-}" = "--xwayland" ]; then xwayland=1; shift; fi
[ $# -ge 2 ] || { echo "usage: weston-seat-screen.sh [--xwayland] WIDTHxHEIGHT COMMAND [ARGUMENT...]" >&2; exit 2; }
size=$1; shift
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${MOVRA_SEAT_DISPLAY:-}" ]; then
  export MOVRA_SEAT_DISPLAY=pending
  exec "$here/virtual-screen.sh" "${size}x24" "$0" ${xwayland:+--xwayland} "$size" "$@"
fi
export MOVRA_SEAT_DISPLAY=$DISPLAY
width=${size%x*} height=${size#*x}
missing=""
command -v weston >/dev/null || missing="weston is not installed"
[ -z "$xwayland" ] || command -v Xwayland >/dev/null || missing="XWayland is not installed"
if [ -n "$missing" ]; then
  env -u WAYLAND_DISPLAY MOVRA_NO_WAYLAND="$missing" "$@"
  exit
fi
runtime=$(mktemp -d) || exit 1
chmod 0700 "$runtime"
compositor=""
finish() {
  if [ -n "$compositor" ]; then
    kill "$compositor" 2>/dev/null
    wait "$compositor" 2>/dev/null
  fi
  rm -rf "$runtime"
}
trap finish EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
XDG_RUNTIME_DIR=$runtime setpriv --pdeathsig KILL weston --backend=x11-backend.so --use-pixman \
  --width="$width" --height="$height" --socket=weston --idle-time=0 --debug ${xwayland:+--xwayland} \
  >"$runtime/log" 2>&1 &
compositor=$!
# The socket comes once weston listens; its desktop shell, which draws the
# panel, places windows and hands out the keyboard, a moment later; XWayland's
# display is named before either. A minute at most for all, times the run's
# time scale (time-scale.sh).
for _ in $(seq $((600 * ${MOVRA_TEST_TIME_SCALE:-1}))); do
  [ -S "$runtime/weston" ] && grep -q "launching '.*weston-desktop-shell'" "$runtime/log" && break
  kill -0 "$compositor" 2>/dev/null || break
  sleep 0.1
done
x=""
[ -z "$xwayland" ] || x=$(sed -n 's/.*xserver listening on display \(:[0-9]*\).*/\1/p' "$runtime/log" | head -n 1)
if [ -S "$runtime/weston" ] && kill -0 "$compositor" 2>/dev/null && { [ -z "$xwayland" ] || [ -n "$x" ]; }; then
  if [ -n "$xwayland" ]; then
    XDG_RUNTIME_DIR=$runtime WAYLAND_DISPLAY=weston DISPLAY=$x QT_QPA_PLATFORM=xcb "$@"
  else
    XDG_RUNTIME_DIR=$runtime WAYLAND_DISPLAY=weston QT_QPA_PLATFORM=wayland env -u DISPLAY "$@"
  fi
else
  why=$(tail -n 3 "$runtime/log" | tr '\n' ' ')
  env -u WAYLAND_DISPLAY MOVRA_NO_WAYLAND="weston did not start: $why" "$@"
fi
