#!/usr/bin/env bash
# Faults planted in programs of their own, as CI's checks must catch them, run
# with the sanitizers' settings of the run (scripts/lib/trees.sh):
#   ci-planted.sh PLANTED_PROGRAM_FOLDER
# a program that leaks by itself; one whose filter selects no test; a skip
# for want of what the process has, or naming no cause; a leak at exit of a
# process a test started and ended; a leak of ours through QtCore's allocator.
set -uo pipefail
planted=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$(dirname "$0")/../support/check.sh"
if [ -z "${ASAN_OPTIONS:-}" ]; then
  . "$root/scripts/lib/trees.sh"
  sanitizer_environment "$scratch/run-reports" >/dev/null
fi
settings_asan=$ASAN_OPTIONS settings_ubsan=${UBSAN_OPTIONS:-}

# plant NAME COMMAND...: runs a plant with a report folder of its own
# ($scratch/NAME), so that its reports never reach the run's last phase; its
# output in $scratch/NAME.out, its status in $status.
plant() {
  local name=$1
  shift
  mkdir -p "$scratch/$name"
  local private="s#log_path=[^:]*/\([a-z]*\)#log_path=$scratch/$name/\1#g"
  ASAN_OPTIONS=$(sed "$private" <<<"$settings_asan") UBSAN_OPTIONS=$(sed "$private" <<<"$settings_ubsan") \
    "$@" >"$scratch/$name.out" 2>&1
  status=$?
}
reports() { find "$scratch/$1" -type f -size +0 | sort; }

plant own-leak "$planted/ci_planted_own_leak"
check "a program that leaks by itself fails (exit $status)" [ "$status" -ne 0 ]
check "its own output shows the leak and where it was made" grep -q "OwnLeak.cpp" "$scratch/own-leak.out"
check "the report printer reads no freed memory" \
  bash -c "! grep -rq 'heap-use-after-free' '$scratch/own-leak.out' '$scratch/own-leak'"
mapfile -t found < <(reports own-leak)
check "one report file, holding the leak: ${found[*]##*/}" \
  bash -c "[ ${#found[@]} -eq 1 ] && grep -q 'LeakSanitizer' '${found[0]:-/nonexistent}'"

plant no-test "$planted/ci_planted_own_leak" --gtest_filter='NoSuchSuite.*'
check "a filter that selects no test fails the program (exit $status)" [ "$status" -eq 1 ]
check "and says so" grep -q "no test ran" "$scratch/no-test.out"

wrong_skip=--gtest_filter=PlantedFalseSkip.SkipsForWantOfWaylandWhateverTheScreen
plant skip-offscreen env QT_QPA_PLATFORM=offscreen "$planted/ci_planted_false_skip" "$wrong_skip"
check "offscreen, a skip for want of Wayland is a skip (exit $status)" [ "$status" -eq 77 ]
# A compositor's socket that answers, as weston-screen.sh hands one to the test.
mkdir -m 700 "$scratch/runtime"
node -e 'require("net").createServer().listen(process.argv[1], () => console.log("listening"))' \
  "$scratch/runtime/wayland-planted" >"$scratch/listener" 2>&1 &
listener=$!
for _ in $(seq $((100 * ${MOVRA_TEST_TIME_SCALE:-1}))); do grep -q listening "$scratch/listener" && break; sleep 0.1; done
plant skip-on-wayland env QT_QPA_PLATFORM=wayland XDG_RUNTIME_DIR="$scratch/runtime" WAYLAND_DISPLAY=wayland-planted \
  "$planted/ci_planted_false_skip" "$wrong_skip"
kill "$listener" 2>/dev/null
wait "$listener" 2>/dev/null
check "with a compositor that answers, the same skip fails (exit $status)" [ "$status" -eq 1 ]
check "naming the test and the cause it has" grep -q \
  "PlantedFalseSkip.SkipsForWantOfWaylandWhateverTheScreen skipped for want of a Wayland compositor, which this process has" \
  "$scratch/skip-on-wayland.out"
# And on the headless weston the screen tests run on, where this machine can start one.
if command -v weston >/dev/null; then
  plant skip-on-weston "$root/tests/support/weston-screen.sh" 640x480 sh -c \
    '"$@"; status=$?; [ -z "${MOVRA_NO_WAYLAND:-}" ] || echo "no weston here" >&2; exit $status' \
    sh "$planted/ci_planted_false_skip" "$wrong_skip"
  if grep -q "no weston here" "$scratch/skip-on-weston.out"; then
    check "where weston cannot start, the skip stands (exit $status)" [ "$status" -eq 77 ]
  else
    check "on weston, the skip fails (exit $status)" [ "$status" -eq 1 ]
  fi
fi
plant skip-no-cause env QT_QPA_PLATFORM=offscreen "$planted/ci_planted_false_skip" \
  --gtest_filter=PlantedFalseSkip.NamesNoCause
check "a skip naming no cause fails (exit $status)" [ "$status" -eq 1 ]
check "and is named" grep -q "PlantedFalseSkip.NamesNoCause skipped naming no cause" "$scratch/skip-no-cause.out"

plant child-leak "$planted/ci_planted_child_leak"
check "a child's leak at exit fails the program that started it (exit $status)" [ "$status" -ne 0 ]
check "its output shows the child's leak and where it was made" grep -q "LeakingChild.cpp" "$scratch/child-leak.out"
check "the child's report is among the reports" bash -c "grep -lq 'LeakingChild.cpp' \$(find '$scratch/child-leak' -type f)"

plant leak-through-qt "$planted/ci_planted_leak_through_qt"
check "a leak of ours through QtCore's allocator fails (exit $status)" [ "$status" -ne 0 ]
check "at the frame of ours that called it" grep -q "keepANameThroughQt() .*LeakThroughQt.cpp:" \
  "$scratch/leak-through-qt.out"

if [ $failed -ne 0 ]; then
  for out in "$scratch"/*.out; do
    echo "---- ${out##*/}"
    head -n 60 "$out"
  done
fi
exit $failed
