#!/usr/bin/env bash
# Idle cost of the desktop app once it has prepared the receiver, through the
# real path: the whole system of scripts/run (scripts/lib/system.sh) on a
# virtual display, the desktop window shown, the account prepared and two
# chats connected (one Claude Code, one Codex, played through the stand-in
# service). The policy sync then compares the receiver with the service every
# 15 seconds, the consent channel beats every 5. Over each window it samples,
# every second, the desktop app's processes (its own and its web engine
# helpers, without the receiver app it launched and that app's service):
# CPU ticks (utime+stime+cutime+cstime), the threads' run time from schedstat,
# wake-ups (voluntary context switches) and read calls (syscr); then the same
# for a bare web view on the same page in the same session (the anchor). It
# names the processes it counted and fails when they do not hold the app
# itself and a web engine helper. Rounds repeat both; min / median / max,
# app-to-bare ratios and the load are printed.
#   run-prepared-idle-bench.sh BUILD_DIR BARE_VIEW [ROUNDS=5] [WINDOW_SECONDS=60]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
system_name="prepared-idle"

if [ "${1:-}" != "--in-session" ]; then
  build=$(cd "$1" && pwd)
  bare=$2 rounds=${3:-5} window=${4:-60}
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

# The processes a measure counts: the tree under ROOT without the subtree of
# any process whose executable lies under SKIP (the receiver app, its service
# and what they start), as lines "PID EXECUTABLE". Executable paths hold
# spaces ("Movra Desktop.app"), so each line splits at its first tab only.
counted() {
  local root=$1 skip=$2
  # grep, not awk's getline: mawk ends on a read error, and a process that
  # ends between the listing and the read (the listing's own find, say)
  # fails its read with ESRCH.
  { find /proc -mindepth 2 -maxdepth 2 -name exe -printf 'E\t%h\t%l\n' 2>/dev/null
    grep -sH -e '' /proc/[0-9]*/stat 2>/dev/null | sed 's/^/S\t/' || true; } | awk -F'\t' -v root="$root" -v skip="$skip" '
    $1 == "E" { pid = substr($2, 7); path[pid] = substr($0, length($2) + 4); next }
    $1 == "S" {
      line = substr($0, 3); c = index(line, ":"); pid = substr(line, 7, c - 12); line = substr(line, c + 1)
      # The name in parentheses may hold anything; the fields follow the last ")".
      at = 0; s = line
      while ((k = index(s, ")")) > 0) { at += k; s = substr(s, k + 1) }
      split(substr(line, at + 2), f, " ")
      stated[pid] = f[2]
    }
    END {
      for (p in path) if (p in stated) parent[p] = stated[p]
      if (!(root in parent)) exit
      inside[root] = 1; changed = 1
      while (changed) {
        changed = 0
        for (p in parent)
          if (!(p in inside) && (parent[p] in inside) && !(skip != "" && index(path[p], skip) == 1)) { inside[p] = 1; changed = 1 }
      }
      for (p in inside) print p, path[p]
    }'
}

# One sample of PID lines as counted prints: "P pid ticks reads" per process
# (utime+stime+cutime+cstime, read calls) and "T tid ns wakeups" per thread
# (run time, voluntary context switches). Files that vanish meanwhile are
# skipped (grep goes on where awk would stop).
sample() {
  local pid files=()
  for pid in "$@"; do
    files+=("/proc/$pid/stat" "/proc/$pid/io" /proc/"$pid"/task/*/schedstat /proc/"$pid"/task/*/status)
  done
  { grep -sH -e '' -- "${files[@]}" || true; } | awk '
    {
      c = index($0, ":"); file = substr($0, 1, c - 1); line = substr($0, c + 1)
      n = split(file, part, "/"); name = part[n]
      if (name == "stat") {
        at = 0; s = line
        while ((k = index(s, ")")) > 0) { at += k; s = substr(s, k + 1) }
        split(substr(line, at + 2), f, " ")
        ticks[part[3]] = f[12] + f[13] + f[14] + f[15]
      } else if (name == "io" && line ~ /^syscr:/) {
        split(line, f, " "); reads[part[3]] = f[2]
      } else if (name == "schedstat") {
        split(line, f, " "); ns[part[5]] = f[1]
      } else if (name == "status" && line ~ /^voluntary_ctxt_switches:/) {
        split(line, f, " "); wakes[part[5]] = f[2]
      }
    }
    END {
      for (p in ticks) print "P", p, ticks[p], ((p in reads) ? reads[p] : 0)
      for (t in ns) print "T", t, ns[t], ((t in wakes) ? wakes[t] : 0)
    }'
}

policy_reads() { grep -c '"path":"/api/desktop-receiver/policy"' "$logs/web-app.log" 2>/dev/null || echo 0; }

# measure ROOT SKIP MAIN: after settling, samples the counted processes every
# second over the window, so that a thread or process that ends within it
# still counts up to its last sample. Sets pct (ticks), fine (threads' run
# time), wakes and reads (per minute) and who (the counted processes). Fails
# when the count holds neither ROOT running MAIN nor a web engine helper of
# it: a measure of nothing is no figure.
measure() {
  local root=$1 skip=$2 main=$3 samples="$work/samples" list start end i pids
  sleep "$settle"
  # Under load a web view may take longer than the settling time to start its
  # engine's helpers: waited for (30 s at most), then a count without one fails.
  helper() { counted "$root" "$skip" | grep -q '/QtWebEngineProcess$'; }
  until_true 30 helper || true
  list=$(counted "$root" "$skip")
  who=$(printf '%s\n' "$list" | awk '{n = split($0, part, "/"); printf "%s%s %s", (NR > 1 ? ", " : ""), $1, part[n]}')
  grep -qxF "$root $main" <<<"$list" || { echo "the measure found no process $root of $main (counted: ${who:-none})" >&2; return 1; }
  grep -q '/QtWebEngineProcess$' <<<"$list" || { echo "the measure found no web engine helper under $root (counted: $who)" >&2; return 1; }
  start=$(date +%s.%N)
  { echo S; sample $(cut -d' ' -f1 <<<"$list"); } >"$samples"
  for i in $(seq "$window"); do
    sleep 1
    pids=$(counted "$root" "$skip" | cut -d' ' -f1)
    [ -n "$pids" ] || { echo "the measured processes under $root ended within the window" >&2; return 1; }
    { echo S; sample $pids; } >>"$samples"
  done
  end=$(date +%s.%N)
  read -r pct fine wakes reads < <(awk -v hz="$hz" -v s="$(awk -v a="$start" -v b="$end" 'BEGIN {print b - a}')" '
    $1 == "S" { n++; next }
    {
      k = $1 " " $2
      # What was there at the first sample starts from its count then; what
      # came later starts from nothing.
      if (!(k in base)) { base[k, 1] = n == 1 ? $3 : 0; base[k, 2] = n == 1 ? $4 : 0; base[k] = 1 }
      last[k, 1] = $3; last[k, 2] = $4; seen[k] = $1
    }
    END {
      for (k in seen) {
        if (seen[k] == "P") { ticks += last[k, 1] - base[k, 1]; reads += last[k, 2] - base[k, 2] }
        else { ns += last[k, 1] - base[k, 1]; wakes += last[k, 2] - base[k, 2] }
      }
      printf "%.3f %.3f %.0f %.0f\n", 100 * ticks / hz / s, 100 * ns / 1e9 / s, 60 * wakes / s, 60 * reads / s
    }' "$samples")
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

echo "prepared desktop app idle, two chats connected, window shown (1366x768), ${rounds} rounds of ${window} s after ${settle} s, $(nproc) cores"
echo "  load before: $(uptime | sed 's/.*load average: //')"
main="$(system_app)/Contents/MacOS/MovraDesktop"
bare_main=$(readlink -f "$MOVRA_BENCH_BARE")
apps=() bares=() apps_fine=() bares_fine=() syncs=() ratios=() wake_ratios=()
app_wakes=() bare_wakes=() app_reads=() bare_reads=() loads=()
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
  measure "$SYSTEM_DESKTOP_PID" "$(system_receiver_app)/" "$main"
  app_pct=$pct app_fine=$fine app_wake=$wakes app_read=$reads app_who=$who
  syncs+=($(( $(policy_reads) - before )))
  # The apps end; the web app stand-in stays for the anchor.
  kill -TERM "$SYSTEM_DESKTOP_PID" $(system_pids) 2>/dev/null || true
  gone() { [ -z "$(system_pids)" ]; }
  until_true 20 gone || kill -KILL $(system_pids) 2>/dev/null || true
  wait "$SYSTEM_DESKTOP_PID" 2>/dev/null || true
  "$MOVRA_BENCH_BARE" "https://dev.movra.app/" >/dev/null 2>&1 &
  bare_pid=$!
  measure "$bare_pid" "" "$bare_main"
  kill "$bare_pid" 2>/dev/null || true
  wait "$bare_pid" 2>/dev/null || true
  bare_pid=""
  system_stop
  load=$(cut -d' ' -f1 /proc/loadavg)
  ratio=$(awk -v a="$app_pct" -v b="$pct" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
  wake_ratio=$(awk -v a="$app_wake" -v b="$wakes" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
  echo "  round $round (load $load):"
  echo "    app  $app_pct % of a core (threads $app_fine %), $app_wake wake-ups/min, $app_read reads/min, ${syncs[-1]} policy reads; counted $app_who"
  echo "    bare $pct % of a core (threads $fine %), $wakes wake-ups/min, $reads reads/min; counted $who"
  echo "    app / bare: $ratio (CPU), $wake_ratio (wake-ups)"
  apps+=("$app_pct") apps_fine+=("$app_fine") bares+=("$pct") bares_fine+=("$fine") ratios+=("$ratio")
  wake_ratios+=("$wake_ratio") app_wakes+=("$app_wake") bare_wakes+=("$wakes") app_reads+=("$app_read")
  bare_reads+=("$reads") loads+=("$load")
done
stats() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {printf "%.3f / %.3f / %.3f", v[1], v[int((NR + 1) / 2)], v[NR]}'; }
echo "  min / median / max over $rounds rounds (load $(stats "${loads[@]}")):"
echo "    app CPU (ticks):         $(stats "${apps[@]}") % of a core; goal < 0.3 % or <= 1.5x the bare view"
echo "    app CPU (threads):       $(stats "${apps_fine[@]}") %"
echo "    bare view CPU (ticks):   $(stats "${bares[@]}") %, (threads) $(stats "${bares_fine[@]}") %"
echo "    app / bare CPU:          $(stats "${ratios[@]}")"
echo "    wake-ups/min app, bare:  $(stats "${app_wakes[@]}"), $(stats "${bare_wakes[@]}"); ratio $(stats "${wake_ratios[@]}")"
echo "    reads/min app, bare:     $(stats "${app_reads[@]}"), $(stats "${bare_reads[@]}")"
echo "    policy reads per window: ${syncs[*]}"
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
if awk -v a="$(median "${apps[@]}")" -v r="$(median "${ratios[@]}")" 'BEGIN {exit !(a < 0.3 || r <= 1.5)}'; then
  echo "  goal met (median)"
else
  echo "  goal NOT met (median)"
fi
echo "  load after: $(uptime | sed 's/.*load average: //')"
