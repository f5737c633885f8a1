#!/bin/bash
# One headless Wayland compositor (weston) for one command, as
# virtual-screen.sh is one X screen:
#   weston-screen.sh [--xwayland] WIDTHxHEIGHT COMMAND [ARGUMENT...]
# The command runs with WAYLAND_DISPLAY naming it, QT_QPA_PLATFORM=wayland and
# a runtime folder of its own. With --xwayland weston also runs an X server
# (Xwayland, its own window manager framing the X windows) and the command
# runs as an X client inside the Wayland session, in a session bus of its
# own: DISPLAY names that server and QT_QPA_PLATFORM=xcb. weston's desktop shell keeps a 32-pixel panel
# along the top, which it tells no client of, and its screenshooter works
# (weston-screenshooter writes wayland-screenshot-*.png into its working
# folder). weston must be installed; where it is but cannot start here, the
# command runs without it and MOVRA_NO_WAYLAND says why, so that a test can
# skip and name the reason. Exits with the command's status.
set -u
xwayland=""
if [ "${1:-}" = --xwayland ]; then xwayland=--xwayland; shift; fi
[ $# -ge 2 ] || { echo "usage: weston-screen.sh [--xwayland] WIDTHxHEIGHT COMMAND [ARGUMENT...]" >&2; exit 2; }
size=$1; shift
width=${size%x*} height=${size#*x}
command -v weston >/dev/null || { echo "weston-screen.sh: weston is not installed" >&2; exit 1; }
if [ -n "$xwayland" ]; then command -v Xwayland >/dev/null || { echo "weston-screen.sh: Xwayland is not installed" >&2; exit 1; }; fi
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
# The compositor dies with this script even when it is killed outright.
XDG_RUNTIME_DIR=$runtime setpriv --pdeathsig KILL weston --backend=headless-backend.so --use-pixman \
  --width="$width" --height="$height" --socket=weston --idle-time=0 --debug $xwayland >"$runtime/log" 2>&1 &
compositor=$!
# The socket comes once weston listens; its desktop shell, which draws the
# panel and places windows, a moment later. A minute at most for both, times
# the run's time scale (time-scale.sh).
for _ in $(seq $((600 * ${MOVRA_TEST_TIME_SCALE:-1}))); do
  [ -S "$runtime/weston" ] && grep -q "launching '.*weston-desktop-shell'" "$runtime/log" && break
  kill -0 "$compositor" 2>/dev/null || break
  sleep 0.1
done
# weston names the display its X server listens on, before its desktop shell starts.
display=""
[ -n "$xwayland" ] && display=$(sed -n 's/.*xserver listening on display \(:[0-9]*\).*/\1/p' "$runtime/log" | head -n 1)
if [ -S "$runtime/weston" ] && kill -0 "$compositor" 2>/dev/null && [ -z "$xwayland" ]; then
  XDG_RUNTIME_DIR=$runtime WAYLAND_DISPLAY=weston QT_QPA_PLATFORM=wayland "$@"
elif [ -S "$runtime/weston" ] && kill -0 "$compositor" 2>/dev/null && [ -n "$display" ]; then
  # As under-icewm.sh: Qt's X11 platform joins the session bus (its
  # accessibility bridge), which a session has.
  XDG_RUNTIME_DIR=$runtime WAYLAND_DISPLAY=weston DISPLAY=$display XDG_SESSION_TYPE=wayland QT_QPA_PLATFORM=xcb \
    dbus-run-session -- "$@"
else
  why=$(tail -n 3 "$runtime/log" | tr '\n' ' ')
  env -u WAYLAND_DISPLAY MOVRA_NO_WAYLAND="weston did not start: $why" "$@"
fi
