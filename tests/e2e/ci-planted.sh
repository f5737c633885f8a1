#!/usr/bin/env bash
# Faults planted in programs of their own, as CI's checks must catch them:
#   ci-planted.sh OWN_LEAK_PROGRAM
# A test program that leaks by itself fails, its leak (and no error of the
# report printer's own) in its own output and in one report file.
set -uo pipefail
own_leak=$1
. "$(dirname "$0")/../support/check.sh"
# The run's settings with a folder of this check's own: the planted reports
# must not reach the run's last phase.
private() { sed "s#log_path=[^:]*/\([a-z]*san\)#log_path=$scratch/\1#g" <<<"$1"; }
export ASAN_OPTIONS=$(private "${ASAN_OPTIONS:-detect_leaks=1:log_path=$scratch/asan:log_exe_name=1}")
export UBSAN_OPTIONS=$(private "${UBSAN_OPTIONS:-log_path=$scratch/ubsan:log_exe_name=1}")

"$own_leak" >"$scratch/out" 2>&1
status=$?
check "a program that leaks by itself fails (exit $status)" [ "$status" -ne 0 ]
check "its own output shows the leak and where it was made" grep -q "OwnLeak.cpp" "$scratch/out"
check "the report printer reads no freed memory" bash -c "! grep -q 'heap-use-after-free' '$scratch/out' $scratch/*san*"
reports=("$scratch"/*san*)
check "one report file, holding the leak: ${reports[*]##*/}" \
  bash -c "[ ${#reports[@]} -eq 1 ] && grep -q 'LeakSanitizer' '${reports[0]}'"
[ $failed -eq 0 ] || cat "$scratch/out"
exit $failed
