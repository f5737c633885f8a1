#!/bin/sh
# The one factor by which every test bound that only ends a failing wait is
# multiplied: the waits of test programs (tests/support/TimeScale.h), of the
# test scripts, and CTest's time limits. Prints a whole number:
#   time-scale.sh [--sanitized]
# 2 for a sanitized build (the sanitized debug build runs its code two to
# three times slower), times how many runnable threads there are for each core
# the run may use (the one-minute load average over the cores of its affinity,
# as `nproc` counts them, rounded up, from 1 to 4: at a load of 40 on 8 cores
# each program gets a fifth of a core). MOVRA_TEST_TIME_SCALE, when set
# (scripts/test sets it as its tests start, and CTest for the tests it
# starts), is the least answer: a run's load moves, and a bound chosen later
# follows it. A passing test waits no longer for it; the cap keeps a test
# that hangs from using up CI's time.
set -eu
scale=1
[ "${1:-}" = --sanitized ] && scale=2
cores=$(nproc 2>/dev/null || echo 1)
[ "$cores" -ge 1 ] || cores=1
load=$(cut -d' ' -f1 /proc/loadavg 2>/dev/null || echo 0)
# The load in hundredths, so that the shell's whole numbers round it up.
hundredths=$(echo "$load" | awk '{ printf "%d", $1 * 100 }')
loaded=$(( (hundredths + cores * 100 - 1) / (cores * 100) ))
[ "$loaded" -ge 1 ] || loaded=1
[ "$loaded" -le 4 ] || loaded=4
scale=$((scale * loaded))
case "${MOVRA_TEST_TIME_SCALE:-}" in
  '' | *[!0-9]* | 0*) ;;
  *) [ "$MOVRA_TEST_TIME_SCALE" -le "$scale" ] || scale=$MOVRA_TEST_TIME_SCALE ;;
esac
echo "$scale"
