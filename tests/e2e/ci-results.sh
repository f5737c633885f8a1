#!/usr/bin/env bash
# How scripts/test reads ctest's results (scripts/lib/results.sh): the JUnit
# file of a real ctest run of small tests that pass, fail, skip and cannot run,
# and the skip check against a list of allowed skips.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/scripts/lib/results.sh"
. "$(dirname "$0")/../support/check.sh"
mkdir "$scratch/project"
cat >"$scratch/project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(results NONE)
enable_testing()
add_test(NAME Suite.Passes COMMAND sh -c "exit 0")
add_test(NAME Suite.Fails COMMAND sh -c "exit 1")
add_test(NAME "Odd&Name.Fails" COMMAND sh -c "exit 1")
add_test(NAME Suite.Missing COMMAND /nonexistent/program)
add_test(NAME Root.Skips COMMAND sh -c "echo '[  SKIPPED ] 1 test'; exit 77")
# A skip line, then a failing exit: a failure (a test skips by its exit status alone).
add_test(NAME Suite.SkipLineThenFails COMMAND sh -c "echo '[  SKIPPED ] 1 test'; exit 1")
set_tests_properties(Root.Skips Suite.SkipLineThenFails PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME Machine.SkipsByCode COMMAND sh -c "exit 77")
set_tests_properties(Machine.SkipsByCode PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME Suite.Disabled COMMAND sh -c "exit 0")
set_tests_properties(Suite.Disabled PROPERTIES DISABLED TRUE)
CMAKE
cmake -S "$scratch/project" -B "$scratch/build" >/dev/null
(cd "$scratch/build" && ctest --output-junit "$scratch/junit.xml" >/dev/null 2>&1) || true

sorted() { junit_tests "$scratch/junit.xml" "$1" | sort | tr '\n' ' '; }
check "failures, a skip line and exit 1, and programs that could not run count as failed" \
  [ "$(sorted failed)" = "Odd&Name.Fails Suite.Fails Suite.Missing Suite.SkipLineThenFails " ]
check "skips and disabled tests count as skipped" \
  [ "$(sorted skipped)" = "Machine.SkipsByCode Root.Skips Suite.Disabled " ]

# Each case: the allowed list, the user the tests ran as, the exit status of
# the check, and a line its output holds.
while IFS='|' read -r list who status line; do
  printf '%b' "$list" >"$scratch/allowed.txt"
  line=${line//SKIPPED_FILE/$scratch/junit.xml}
  set +e
  check_skips "$scratch/allowed.txt" "$who $scratch/junit.xml" >"$scratch/out" 2>&1
  got=$?
  set -e
  check "[$list] as $who exits $status" [ "$got" = "$status" ]
  check "[$list] as $who says \"$line\"" grep -qF -- "$line" "$scratch/out"
done <<'CASES'
Root.Skips root r\nMachine.* any m\nSuite.Disabled any d\n|root|0|Root.Skips (as root,
Root.Skips root r\nMachine.* any m\nSuite.Disabled any d\n|user|1|Root.Skips (as user, SKIPPED_FILE): NOT DECLARED
# comment\nRoot.Skips any needs a user # why\nMachine.SkipsByCode user m\nSuite.Disabled any d\n|root|1|Machine.SkipsByCode (as root, SKIPPED_FILE): NOT DECLARED
Root.Skips any r\nMachine.SkipsByCode any m\n|root|1|Suite.Disabled (as root, SKIPPED_FILE): NOT DECLARED
Root.Skips any needs a user # why\nMachine.* any m\nSuite.Disabled any d\n|user|0|Root.Skips (as user, SKIPPED_FILE): needs a user
Root.Skips sometimes r\n|root|1|when must be root, user or any
Root.Skips any\n|root|1|no reason given
CASES

# The run's last phase names each report file by the sanitizer that wrote it,
# though every sanitizer writes to one path.
. "$root/scripts/lib/trees.sh"
mkdir "$scratch/reports"
printf '==1==ERROR: AddressSanitizer: heap-use-after-free\n' >"$scratch/reports/sanitizer.A.1"
printf '==2==ERROR: LeakSanitizer: detected memory leaks\n' >"$scratch/reports/sanitizer.B.2"
printf 'x.cpp:3:5: runtime error: signed integer overflow\n' >"$scratch/reports/t.9.ab.sanitizer.C.3"
set +e
sanitizer_reports "$scratch/reports" >"$scratch/out" 2>&1
got=$?
set -e
check "a report fails the phase" [ "$got" = 1 ]
check "each report is named by its sanitizer" \
  [ "$(cd "$scratch/reports" && ls | sort | tr '\n' ' ')" = "asan.A.1 lsan.B.2 ubsan.t.9.ab.C.3 " ]
check "and shown so" grep -qx -- "---- lsan report lsan.B.2" "$scratch/out"
exit $failed
