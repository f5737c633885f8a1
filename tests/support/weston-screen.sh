#!/bin/bash
# One headless Wayland compositor (weston) for one command, as
# virtual-screen.sh is one X screen:
#   weston-screen.sh WIDTHxHEIGHT COMMAND [ARGUMENT...]
# The command runs with WAYLAND_DISPLAY naming it, QT_QPA_PLATFORM=wayland and
# a runtime folder of its own. weston's desktop shell keeps a 32-pixel panel
# along the top, which it tells no client of, and its screenshooter works
# (weston-screenshooter writes wayland-screenshot-*.png into its working
# folder). weston must be installed; where it is but cannot start here, the
# command runs without it and MOVRA_NO_WAYLAND says why, so that a test can
# skip and name the reason. Exits with the command's status.
set -u
[ $# -ge 2 ] || { echo "usage: weston-screen.sh WIDTHxHEIGHT COMMAND [ARGUMENT...]" >&2; exit 2; }
size=$1; shift
width=${size%x*} height=${size#*x}
command -v weston >/dev/null || { echo "weston-screen.sh: weston is not installed" >&2; exit 1; }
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
  --width="$width" --height="$height" --socket=weston --idle-time=0 --debug >"$runtime/log" 2>&1 &
compositor=$!
# The socket comes once weston listens; its desktop shell, which draws the
# panel and places windows, a moment later. A minute at most for both.
for _ in $(seq 600); do
  [ -S "$runtime/weston" ] && grep -q "launching '.*weston-desktop-shell'" "$runtime/log" && break
  kill -0 "$compositor" 2>/dev/null || break
  sleep 0.1
done
if [ -S "$runtime/weston" ] && kill -0 "$compositor" 2>/dev/null; then
  XDG_RUNTIME_DIR=$runtime WAYLAND_DISPLAY=weston QT_QPA_PLATFORM=wayland "$@"
else
  why=$(tail -n 3 "$runtime/log" | tr '\n' ' ')
  MOVRA_NO_WAYLAND="weston did not start: $why" "$@"
fi
