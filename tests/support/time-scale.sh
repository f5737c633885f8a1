#!/bin/sh
# The one factor by which every test bound that only ends a failing wait is
# multiplied: the waits of test programs (tests/support/TimeScale.h), of the
# test scripts, and CTest's time limits. Prints a whole number:
#   time-scale.sh [--sanitized]
# MOVRA_TEST_TIME_SCALE, when set (scripts/test sets it once for its run, and
# CTest for the tests it starts), is the answer as it is. Otherwise: 2 for a
# sanitized build (the sanitized debug build runs its code two to three times
# slower), times how many runnable threads the machine has for each of its
# cores (the one-minute load average, rounded up, from 1 to 4: at a load of
# 40 on 8 cores each program gets a fifth of a core). A passing test waits no
# longer for it; the cap keeps a test that hangs from using up CI's time.
set -eu
if [ -n "${MOVRA_TEST_TIME_SCALE:-}" ]; then
  echo "$MOVRA_TEST_TIME_SCALE"
  exit 0
fi
scale=1
[ "${1:-}" = --sanitized ] && scale=2
cores=$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 1)
load=$(cut -d' ' -f1 /proc/loadavg 2>/dev/null || echo 0)
# The load in hundredths, so that the shell's whole numbers round it up.
hundredths=$(echo "$load" | awk '{ printf "%d", $1 * 100 }')
loaded=$(( (hundredths + cores * 100 - 1) / (cores * 100) ))
[ "$loaded" -ge 1 ] || loaded=1
[ "$loaded" -le 4 ] || loaded=4
echo $((scale * loaded))
