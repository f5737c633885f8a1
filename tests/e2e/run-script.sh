#!/usr/bin/env bash
# scripts/run without the system: its arguments are read before anything is
# built or started, and the run follows the desktop app across an update's
# relaunch (scripts/lib/system.sh system_follow) instead of ending with the
# first app.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$(dirname "$0")/../support/check.sh"

# Arguments: each case's exit status and where its words go, and nothing
# built (a build would print its first step).
while IFS='|' read -r arguments status stream words; do
  set +e
  # shellcheck disable=SC2086
  "$root/scripts/run" $arguments >"$scratch/out" 2>"$scratch/err" </dev/null
  got=$?
  set -e
  check "scripts/run $arguments exits $status" [ "$got" = "$status" ]
  check "scripts/run $arguments says \"$words\" on $stream" grep -qF -- "$words" "$scratch/$stream"
  check "scripts/run $arguments builds nothing" bash -c "! grep -q 'install-deps\|configuring\|building' '$scratch/out' '$scratch/err'"
done <<'CASES'
--help|0|out|scripts/run --open [URL]
-h|0|out|scripts/run --publish-update
--headless --help|0|out|Usage:
--bogus|2|err|unknown argument --bogus
--headless --bogus|2|err|Usage:
--jobs|2|err|--jobs takes a number
--jobs 0|2|err|--jobs takes a number
--open a b|2|err|Usage:
--publish-update now|2|err|Usage:
CASES

# --open takes only pages of the app's scheme, checked before anything else:
# no system runs here, so a URL that passes meets the missing system instead.
while IFS='|' read -r url status stream words; do
  set +e
  "$root/scripts/run" --open "$url" >"$scratch/out" 2>"$scratch/err" </dev/null
  got=$?
  set -e
  check "scripts/run --open '$url' exits $status" [ "$got" = "$status" ]
  check "scripts/run --open '$url' says \"$words\" on $stream" grep -qF -- "$words" "$scratch/$stream"
  check "scripts/run --open '$url' builds nothing" bash -c "! grep -q 'install-deps\|configuring\|building' '$scratch/out' '$scratch/err'"
done <<'CASES'
https://example.com|2|err|only pages of the app's scheme (movra-dev://...), not "https://example.com"
file:///etc/passwd|2|err|only pages of the app's scheme
|2|err|only pages of the app's scheme
movra-dev:settings|2|err|only pages of the app's scheme
movra-devx://settings|2|err|only pages of the app's scheme
 movra-dev://settings|2|err|only pages of the app's scheme
javascript:alert(1)|2|err|only pages of the app's scheme
movra-dev://settings|1|out|no system is running
MOVRA-DEV://settings|1|out|no system is running
Movra-Dev://update|1|out|no system is running
CASES

# One URL and nothing more: a control character anywhere (a second URL behind
# a line feed above all) is refused before the scheme is looked at.
for url in $'movra-dev://settings\nmovra-dev://update' $'movra-dev://settings\n' $'movra-dev://set\ttings' \
  $'movra-dev://settings\r' $'movra-dev://\e[2Jsettings' $'movra-dev://settings\x7f' $'movra-dev://settings\xc2\x85' \
  $'https://example.com\nmovra-dev://update'; do
  set +e
  "$root/scripts/run" --open "$url" >"$scratch/out" 2>"$scratch/err" </dev/null
  got=$?
  set -e
  shown=$(printf '%q' "$url")
  check "scripts/run --open $shown exits 2" [ "$got" = 2 ]
  check "scripts/run --open $shown names the control characters" \
    grep -qF "takes one URL without control characters" "$scratch/err"
done

# The follow: a desktop app that ends for an install while its update helper
# starts the new build, which the person quits once the follow has named it.
# The stand-ins are copies of sleep and bash under the names the run looks for;
# each step comes on this script's word, not after a time of its own.
export MOVRA_SYSTEM_WORK="$scratch/work"
# shellcheck source=../../scripts/lib/system.sh
. "$root/scripts/lib/system.sh"
macos="$(system_app)/Contents/MacOS"
mkdir -p "$macos"
printf '<key>CFBundleVersion</key>\n<string>2</string>\n' >"$(system_app)/Contents/Info.plist"
cp "$(command -v sleep)" "$macos/MovraDesktop"
cp "$(command -v bash)" "$macos/movra-update-helper"
"$macos/MovraDesktop" 600 &
SYSTEM_DESKTOP_PID=$!
# The helper waits until the app has ended for the install, then starts the
# new build and ends (its sleeps run beside it, so that the shell never
# becomes a sleep).
"$macos/movra-update-helper" -c "until [ -e '$scratch/installed' ]; do sleep 0.05 & wait \$!; done; '$macos/MovraDesktop' 600 & echo \$! >'$scratch/relaunched.partial'; mv '$scratch/relaunched.partial' '$scratch/relaunched'" &
helper=$!
# A job started in the background is a copy of this shell until it has
# executed its program: the follow would not know it by its name yet.
runs_as() { [ "$(readlink "/proc/$1/exe" 2>/dev/null)" = "$macos/$2" ]; }
limit=$((SECONDS + 60))
until runs_as "$SYSTEM_DESKTOP_PID" MovraDesktop && runs_as "$helper" movra-update-helper; do
  [ "$SECONDS" -lt "$limit" ] || { echo "FAILED: the stand-ins never ran under their names"; exit 1; }
  sleep 0.05
done
# The app ends for the install; the helper runs on and relaunches.
kill "$SYSTEM_DESKTOP_PID"
wait "$SYSTEM_DESKTOP_PID" || true
system_follow >"$scratch/follow" 2>&1 &
follow=$!
: >"$scratch/installed"
# The person quits the new build once the follow has named it (or after two
# minutes times the run's time scale (tests/support/time-scale.sh), so that a
# follow that never names it fails below instead of hanging).
limit=$((SECONDS + 120 * ${MOVRA_TEST_TIME_SCALE:-1}))
until grep -q "following the desktop app of build 2" "$scratch/follow" 2>/dev/null || [ "$SECONDS" -ge "$limit" ]; do
  sleep 0.1
done
[ -s "$scratch/relaunched" ] && kill "$(cat "$scratch/relaunched")" 2>/dev/null
wait "$follow"
ended() { ! readlink "/proc/$1/exe" >/dev/null 2>&1; }
check "the follow waited for the update helper" ended "$helper"
check "the relaunched build was started" test -s "$scratch/relaunched"
relaunched=$(cat "$scratch/relaunched" 2>/dev/null || echo 0)
check "the follow ended only with the relaunched build" ended "$relaunched"
check "the follow named the relaunched build" grep -qF "following the desktop app of build 2 (pid $relaunched)" "$scratch/follow"
check "nothing of the work folder runs any more" test -z "$(system_pids)"
# With nothing running the follow returns at once.
check "the follow returns when no app runs" timeout $((60 * ${MOVRA_TEST_TIME_SCALE:-1})) bash -c ". '$root/scripts/lib/system.sh'; system_follow"
wait
exit "$failed"
