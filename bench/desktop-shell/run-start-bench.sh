#!/usr/bin/env bash
# Runs inside tests/desktop/shell/app-session.sh (its own process namespace,
# private network, certificate and Secret Service): starts the web app
# stand-in, then the app assembled from BUNDLE and a bare web view
# alternately, and reports the medians. Fails when the app takes more than
# 1.2 times the bare view's time or holds 150 MB or more.
#   app-session.sh run-start-bench.sh BENCH_EXECUTABLE SERVER_JS BUNDLE [ROUNDS]
set -euo pipefail
bench=$1 server=$2 bundle=$3 rounds=${4:-7}
# The engine trusts the stand-in's authority through the NSS database of the
# home it runs in; the Secret Service session gave it a home of its own.
web_home=$(dirname "$(dirname "$MOVRA_WEB_APP_CERT")")
[ -d "$HOME/.pki" ] || cp -r "$web_home/.pki" "$HOME/"
# The stand-in ends with its standard input; its request log goes to a file.
log="$HOME/stand-in.log"
mkfifo "$HOME/stand-in.in"
node "$server" --cert "$MOVRA_WEB_APP_CERT" --key "$MOVRA_WEB_APP_KEY" --port 443 >"$log" <"$HOME/stand-in.in" &
standin=$!
exec 3>"$HOME/stand-in.in"
trap 'exec 3>&-; kill "$standin" 2>/dev/null || true' EXIT
for _ in $(seq 100); do grep -q '^ready' "$log" 2>/dev/null && break; sleep 0.1; done
grep -q '^ready' "$log" || { echo "stand-in did not start" >&2; exit 1; }
app=() bare=() store=() rss=()
for _ in $(seq "$rounds"); do
  for mode in app bare store; do
    target=https://dev.movra.app/
    [ "$mode" = app ] && target=$bundle
    read -r _ ms kb < <("$bench" "$mode" "$target" 2>/dev/null)
    # Every round starts alike: the receiver app the last one launched is ended.
    pkill -f "$bundle/Contents/Helpers/" 2>/dev/null || true
    for _ in $(seq 50); do pgrep -f "$bundle/Contents/Helpers/" >/dev/null || break; sleep 0.1; done
    case $mode in
      app) app+=("$ms"); rss+=("$kb");;
      bare) bare+=("$ms");;
      store) store+=("$ms");;
    esac
  done
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
a=$(median "${app[@]}") b=$(median "${bare[@]}") s=$(median "${store[@]}") r=$(median "${rss[@]}")
ratio=$(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.2f", a / b}')
stored=$(awk -v a="$a" -v s="$s" 'BEGIN {printf "%.2f", a / s}')
echo "start to home loaded: app ${a} ms, bare web view ${b} ms (ratio ${ratio}, median of ${rounds}); app resident ${r} kB"
# The same bare view on a persistent profile: the app's store alone.
echo "bare web view on a persistent profile ${s} ms (app against it: ${stored})"
awk -v x="$ratio" -v r="$r" 'BEGIN {exit !(x <= 1.2 && r < 150 * 1024)}'
