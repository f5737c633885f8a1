#!/usr/bin/env bash
# Idle cost of the assembled receiver app, through the real path: the app of a
# copy of the bundle, with the stand-in service, under a virtual display with
# a tray host (icewm) on a private session bus. Each phase lets the process
# settle, then reads its process tree's CPU (utime+stime of every process,
# with the children it reaped, from /proc/<pid>/stat; and the run time of the
# live threads from schedstat, finer than a clock tick) over a window:
#   bare     a bare Qt tray app, icon only (the idle anchor)
#   bare+win the same with a window of the panel's size shown
#   hidden   the receiver app, panel hidden, icon in the tray
#   shown    the receiver app with its panel shown ("--show")
# Reports % of a core, the ratio against the matching anchor, and RSS.
#   run-idle-bench.sh BUNDLE BARE_TRAY FIXTURES ENDPOINT [WINDOW_SECONDS]
set -euo pipefail
if [ -z "${MOVRA_IDLE_BENCH_BUS:-}" ]; then
  exec env MOVRA_IDLE_BENCH_BUS=1 dbus-run-session -- "$0" "$@"
fi
bundle=$1 bare=$2 fixtures=$3 endpoint=$4 window=${5:-60}
settle=5
hz=$(getconf CLK_TCK)
work=$(mktemp -d /tmp/movra-idle-bench-XXXXXX)
started=()
cleanup() {
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cp -a "$bundle" "$work/"
app="$work/Movra Desktop.app/Contents/Helpers/Movra Desktop Receiver.app"
src="$app/Contents/Resources/receiver/src"
mkdir -p "$src" "$app/Contents/Resources/runtime/bin"
ln -sf /usr/bin/node "$app/Contents/Resources/runtime/bin/node"
cp "$fixtures/desktop-service.mjs" "$src/"
for name in claude-host.mjs codex-queue-host.mjs codex-probe.mjs; do cp "$fixtures/host-stand-in.mjs" "$src/$name"; done
printf '{"environment":"dev","endpoint":"%s"}' "$endpoint" >"$app/Contents/Resources/receiver/service.json"
printf '{"methods": {"receiver/stop": {"result": {"stopped": true}}}}' >"$src/scenario.json"
exe="$app/Contents/MacOS/MovraDesktopReceiver"

# A number of its own: Xvfb's first free one may be held by a server in
# another process namespace (tests/support/virtual-screen.sh says more).
Xvfb ":$(((RANDOM << 15 | RANDOM) % 50000 + 1000))" -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
started+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$work/display")"
export QT_QPA_PLATFORM=xcb
HOME="$work" icewm >/dev/null 2>&1 &
started+=($!)
"$bare" --wait-tray || { echo "no tray host came up" >&2; exit 1; }

# "TICKS NS RSS_KB OWN_RSS_KB" of the tree under $1: ticks of
# utime+stime+cutime+cstime, nanoseconds on a CPU of the live threads,
# resident memory of the tree and of $1 alone.
usage() {
  local root=$1 pids ticks
  # A process may end between the listing and the read: cat skips it.
  read -r ticks pids < <(cat /proc/[0-9]*/stat 2>/dev/null | awk -v root="$root" '
    {
      line = $0; at = 0; s = line
      while ((k = index(s, ")")) > 0) { at += k; s = substr(s, k + 1) }
      split(substr(line, at + 2), f, " ")
      pid = $1
      parent[pid] = f[2]; used[pid] = f[12] + f[13] + f[14] + f[15]
    }
    END {
      inside[root] = 1; changed = 1
      while (changed) {
        changed = 0
        for (p in parent) if (!(p in inside) && (parent[p] in inside)) { inside[p] = 1; changed = 1 }
      }
      total = 0; list = ""
      for (p in inside) if (p in used) { total += used[p]; list = list " " p }
      print total, list
    }')
  local ns=0 kb=0 pid value
  for pid in $pids; do
    for value in $(cat /proc/"$pid"/task/*/schedstat 2>/dev/null | awk '{print $1}'); do ns=$((ns + value)); done
    value=$(awk '/^VmRSS:/ {print $2}' /proc/"$pid"/status 2>/dev/null || echo 0)
    kb=$((kb + ${value:-0}))
  done
  echo "$ticks $ns $kb $(awk '/^VmRSS:/ {print $2}' /proc/"$root"/status 2>/dev/null || echo 0)"
}

# measure NAME PID: settles, then the CPU over the window; sets the globals
# pct (from ticks), fine (from schedstat), rss and own (MB, at the end).
measure() {
  local name=$1 pid=$2 t0 n0 t1 n1 k1 o1
  sleep "$settle"
  read -r t0 n0 _ < <(usage "$pid")
  sleep "$window"
  read -r t1 n1 k1 o1 < <(usage "$pid")
  pct=$(awk -v d=$((t1 - t0)) -v hz="$hz" -v w="$window" 'BEGIN {printf "%.3f", 100 * d / hz / w}')
  fine=$(awk -v d=$((n1 - n0)) -v w="$window" 'BEGIN {printf "%.4f", 100 * d / 1e9 / w}')
  rss=$(awk -v k="$k1" 'BEGIN {printf "%.1f", k / 1024}')
  own=$(awk -v k="$o1" 'BEGIN {printf "%.1f", k / 1024}')
  printf '  %-9s %7s %% of a core (threads: %7s %%), RSS %6s MB (tree %6s MB)\n' "$name" "$pct" "$fine" "$own" "$rss"
}

visible() { xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1; }
await_window() {
  for _ in $(seq 200); do [ -n "$(visible "$1")" ] && return 0; sleep 0.1; done
  echo "window \"$1\" did not show" >&2
  return 1
}

stop() {
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

run_app() {
  local home=$work/home-$1 runtime=$work/run-$1
  shift
  mkdir -p "$home" && mkdir -m 700 -p "$runtime"
  (cd "$home" && exec env HOME="$home" XDG_RUNTIME_DIR="$runtime" PATH=/usr/bin:/bin "$exe" "$@" >/dev/null 2>&1) &
}

echo "receiver app idle, ${window} s windows after ${settle} s, $(nproc) cores; load: $(uptime | sed 's/.*load average: //')"
"$bare" & pid=$!; started+=("$pid")
measure bare "$pid"; bare_pct=$pct bare_fine=$fine; stop "$pid"
"$bare" --show & pid=$!; started+=("$pid")
await_window bare-tray-window
measure bare+win "$pid"; barewin_pct=$pct barewin_fine=$fine; stop "$pid"

run_app hidden; pid=$!; started+=("$pid")
for _ in $(seq 200); do [ -S "$work/home-hidden/Library/Application Support/Movra Desktop Receiver/receiver-app.sock" ] && break; sleep 0.1; done
measure hidden "$pid"; hidden_pct=$pct hidden_fine=$fine hidden_rss=$own
# The tray icon's own embedded window is one of them.
shown_windows=$(for id in $(xdotool search --onlyvisible --pid "$pid" 2>/dev/null); do
  printf '"%s" %s; ' "$(xdotool getwindowname "$id" 2>/dev/null)" "$(xwininfo -id "$id" 2>/dev/null | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}')"
done)
stop "$pid"

run_app shown --show; pid=$!; started+=("$pid")
await_window '^모브라$'
measure shown "$pid"; shown_pct=$pct shown_fine=$fine shown_rss=$own
stop "$pid"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a (anchor 0)" }'; }
echo "  hidden: $(ratio "$hidden_fine" "$bare_fine") x the bare tray app (threads), $(ratio "$hidden_pct" "$bare_pct") x (ticks); visible windows of the app while hidden: ${shown_windows:-none}"
echo "  shown:  $(ratio "$shown_fine" "$barewin_fine") x the bare app with its window (threads), $(ratio "$shown_pct" "$barewin_pct") x (ticks)"
echo "  goals: hidden < 0.05 %, shown < 1 %, RSS < 80 MB (the app: hidden $hidden_rss MB, shown $shown_rss MB)"
echo "  load after: $(uptime | sed 's/.*load average: //')"
