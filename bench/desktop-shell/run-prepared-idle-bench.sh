#!/usr/bin/env bash
# Idle cost of the desktop app once it has prepared the receiver, through the
# real path: the whole system of scripts/run (scripts/lib/system.sh) on a
# virtual display, the desktop window shown, the account prepared and two
# chats connected (one Claude Code, one Codex, played through the stand-in
# service). The policy sync then compares the receiver with the service every
# 15 seconds, the consent channel beats every 5. Over each window it reads the
# CPU of the desktop app's process tree without the receiver app it launched
# (ticks of utime+stime+cutime+cstime, and the finer run time of the live
# threads from schedstat), then the same for a bare web view on the same page
# in the same session (the anchor). Rounds repeat both; medians and spread.
#   run-prepared-idle-bench.sh BUILD_DIR BARE_VIEW [ROUNDS] [WINDOW_SECONDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
system_name="prepared-idle"

if [ "${1:-}" != "--in-session" ]; then
  build=$(cd "$1" && pwd)
  bare=$2 rounds=${3:-3} window=${4:-60}
  work=$(mktemp -d /tmp/movra-prepared-idle-XXXXXX)
  chmod 700 "$work"
  trap 'rm -rf "$work"' EXIT
  . "$root/scripts/lib/system.sh"
  system_assemble "$build" "$work"
  MOVRA_BENCH_BARE="$bare" MOVRA_BENCH_ROUNDS=$rounds MOVRA_BENCH_WINDOW=$window \
    MOVRA_BENCH_DEVICE_KEY="$build/tests/e2e/e2e_device_key" \
    "$root/scripts/lib/system-session.sh" "$root/tests/support/virtual-screen.sh" 1366x768x24 "$0" --in-session
  exit
fi

. "$root/scripts/lib/system.sh"
work=$MOVRA_SYSTEM_WORK
logs="$work/logs"
state=$(system_state_root)
shared="$state/integrated-auth"
rounds=$MOVRA_BENCH_ROUNDS window=$MOVRA_BENCH_WINDOW settle=10
hz=$(getconf CLK_TCK)
bare_pid=""
finish() {
  system_stop
  [ -z "$bare_pid" ] || { kill "$bare_pid" 2>/dev/null || true; wait "$bare_pid" 2>/dev/null || true; }
}
trap finish EXIT

# until SECONDS COMMAND...: the command, every 0.2 s, until it succeeds.
until_true() {
  local limit=$((SECONDS + $1))
  shift
  until "$@" 2>/dev/null; do
    [ "$SECONDS" -lt "$limit" ] || return 1
    sleep 0.2
  done
}

# The screen comes from virtual-screen.sh, at a display number of its own:
# Xvfb's own pick starts at display 0, and in a process namespace of its own
# it takes a number another session's server holds, whose lock names a process
# it cannot see. Sharing a number, a session's app may then wait for ever for
# its screen or end at once with SIGABRT, before its window or its receiver.
export QT_QPA_PLATFORM=xcb

# "TICKS NS" of the tree under $1 without the receiver app's subtree: ticks of
# utime+stime+cutime+cstime, nanoseconds on a CPU of the live threads.
usage() {
  local pids ticks ns=0 pid value
  read -r ticks pids < <(for stat in /proc/[0-9]*/stat; do
    pid=${stat#/proc/}
    pid=${pid%/stat}
    printf '%s %s\n' "$(readlink "/proc/$pid/exe" 2>/dev/null || echo -)" "$(cat "$stat" 2>/dev/null)"
  done | awk -v root="$1" '
    NF > 2 {
      exe = $1; line = substr($0, length($1) + 2); at = 0; s = line
      while ((k = index(s, ")")) > 0) { at += k; s = substr(s, k + 1) }
      split(substr(line, at + 2), f, " ")
      split(line, head, " "); pid = head[1]
      parent[pid] = f[2]; used[pid] = f[12] + f[13] + f[14] + f[15]
      helper[pid] = index(exe, "/Contents/Helpers/") > 0
    }
    END {
      inside[root] = 1; changed = 1
      while (changed) {
        changed = 0
        for (p in parent) if (!(p in inside) && (parent[p] in inside) && !helper[p]) { inside[p] = 1; changed = 1 }
      }
      total = 0; list = ""
      for (p in inside) if (p in used) { total += used[p]; list = list " " p }
      print total, list
    }')
  for pid in $pids; do
    for value in $(cat /proc/"$pid"/task/*/schedstat 2>/dev/null | awk '{print $1}'); do ns=$((ns + value)); done
  done
  echo "$ticks $ns"
}

policy_reads() { grep -c '"path":"/api/desktop-receiver/policy"' "$logs/web-app.log" 2>/dev/null || echo 0; }

# measure PID: sets pct (ticks) and fine (threads) over the window after settling.
measure() {
  local t0 n0 t1 n1
  sleep "$settle"
  read -r t0 n0 < <(usage "$1")
  sleep "$window"
  read -r t1 n1 < <(usage "$1")
  pct=$(awk -v d=$((t1 - t0)) -v hz="$hz" -v w="$window" 'BEGIN {printf "%.3f", 100 * d / hz / w}')
  fine=$(awk -v d=$((n1 - n0)) -v w="$window" 'BEGIN {printf "%.3f", 100 * d / 1e9 / w}')
}

# The receiver has been prepared before: its device key is in the Secret
# Service and account.json names it, so the signed-in account is prepared at
# start without a click (as the end-to-end road does).
# Each round starts from that state, its receiver's and service's state anew.
device=$("$MOVRA_BENCH_DEVICE_KEY" "$system_desktop_id") || { echo "no device key" >&2; exit 1; }
fresh_state() {
  rm -rf "$state" "$work/service/world-state.json"
  mkdir -p -m 700 "$HOME/Library" "$HOME/Library/Application Support" "$state"
  (umask 077 && jq -cn --arg e "$system_endpoint" --arg d "$device" \
    '{version:1, appAccountId:"acct-0", endpoint:$e, generation:"0b9e7c52-5b0f-4a53-9d0e-33f2d2b1e001",
      bootstrapVersion:1, deviceId:$d}' >"$state/account.json")
}

echo "prepared desktop app idle, two chats connected, window shown (1366x768), ${window} s windows after ${settle} s, $(nproc) cores"
echo "  load before: $(uptime | sed 's/.*load average: //')"
apps=() bares=() apps_fine=() bares_fine=() syncs=()
for round in $(seq "$rounds"); do
  fresh_state
  system_start
  prepared() {
    jq -e --argjson pid "$SYSTEM_DESKTOP_PID" '.outcome == "prepared" and .mainPid == $pid' \
      "$shared/preparation-status.json" >/dev/null
  }
  until_true 150 prepared || { echo "round $round: the account was never prepared: $(cat "$shared/preparation-status.json" 2>/dev/null)" >&2; exit 1; }
  for host in claude codex; do
    echo "{\"host\": \"$host\"}" >"$work/service/chat.json"
    until_true 10 test ! -e "$work/service/chat.json" || { echo "the $host chat was not played" >&2; exit 1; }
  done
  before=$(policy_reads)
  measure "$SYSTEM_DESKTOP_PID"
  app_pct=$pct app_fine=$fine
  reads=$(( $(policy_reads) - before ))
  # The apps end; the web app stand-in stays for the anchor.
  kill -TERM "$SYSTEM_DESKTOP_PID" $(system_pids) 2>/dev/null || true
  gone() { [ -z "$(system_pids)" ]; }
  until_true 20 gone || kill -KILL $(system_pids) 2>/dev/null || true
  wait "$SYSTEM_DESKTOP_PID" 2>/dev/null || true
  "$MOVRA_BENCH_BARE" "https://dev.movra.app/" >/dev/null 2>&1 &
  bare_pid=$!
  measure "$bare_pid"
  kill "$bare_pid" 2>/dev/null || true
  wait "$bare_pid" 2>/dev/null || true
  bare_pid=""
  system_stop
  printf '  round %d: app %s %% of a core (threads %s %%), %d policy reads; bare view %s %% (threads %s %%)\n' \
    "$round" "$app_pct" "$app_fine" "$reads" "$pct" "$fine"
  apps+=("$app_pct") apps_fine+=("$app_fine") bares+=("$pct") bares_fine+=("$fine") syncs+=("$reads")
done
stats() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {printf "median %.3f (%.3f-%.3f)", v[int((NR + 1) / 2)], v[1], v[NR]}'; }
echo "  app (ticks):       $(stats "${apps[@]}") % of a core; goal < 0.3 %"
echo "  app (threads):     $(stats "${apps_fine[@]}") %"
echo "  bare view (ticks): $(stats "${bares[@]}") %, (threads) $(stats "${bares_fine[@]}") %"
echo "  policy reads per window: ${syncs[*]}"
echo "  load after: $(uptime | sed 's/.*load average: //')"
