#!/bin/bash
# One virtual screen (Xvfb) for one command, for tests that start screens side
# by side:
#   virtual-screen.sh WIDTHxHEIGHTxDEPTH COMMAND [ARGUMENT...]
# Each try takes a display number at random from a wide range, and Xvfb
# names it once it accepts clients (-displayfd). Xvfb's own pick (-displayfd
# alone) starts from 0 on every try, so a number that fails once would fail
# every try. xvfb-run -a guesses a number from the lock files instead: two
# started together take the same one, and the loser's clean-up then fails the
# command's run; and a ready signal that comes before its wait begins leaves it
# waiting for ever. Exits with the command's status.
set -u
[ $# -ge 2 ] || { echo "usage: virtual-screen.sh WIDTHxHEIGHTxDEPTH COMMAND [ARGUMENT...]" >&2; exit 2; }
geometry=$1; shift
work=$(mktemp -d) || exit 1
xvfb=""
finish() {
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null
    wait "$xvfb" 2>/dev/null
  fi
  rm -rf "$work"
}
trap finish EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
mkfifo "$work/display" || exit 1
# A number another server holds ends the try at once ("server already
# running"), and the next try takes another number. The server dies with this
# script even when it is killed outright, which runs no trap.
display=""
for _ in 1 2 3 4 5; do
  number=$(( (RANDOM << 15 | RANDOM) % 50000 + 1000 ))
  setpriv --pdeathsig KILL Xvfb ":$number" -displayfd 3 -screen 0 "$geometry" -nolisten tcp 3>"$work/display" >"$work/log" 2>&1 &
  xvfb=$!
  # The number comes once Xvfb listens. Opened both ways, so that the open
  # itself never waits; a second at a time, so that a server that has ended is
  # noticed at once; a minute at most, times the run's time scale
  # (time-scale.sh). Xvfb writes the number and its line
  # feed in two writes, and a read that runs out of time between them (or
  # within the number) keeps what it has read: that part is kept for the line.
  exec 3<>"$work/display"
  line=""
  for _ in $(seq $((60 * ${MOVRA_TEST_TIME_SCALE:-1}))); do
    if read -r -t 1 part <&3; then
      display=$line$part
      break
    fi
    line=$line$part
    kill -0 "$xvfb" 2>/dev/null || break
  done
  exec 3<&-
  [ -n "$display" ] && break
  # A server still running after the whole wait without a number is not retried.
  kill -0 "$xvfb" 2>/dev/null && break
  wait "$xvfb" 2>/dev/null
  xvfb=""
done
if [ -z "$display" ]; then
  echo "virtual-screen.sh: Xvfb did not start:" >&2
  tail -n 20 "$work/log" >&2
  exit 1
fi
DISPLAY=":$display" "$@"
