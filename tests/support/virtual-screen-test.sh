#!/bin/bash
# virtual-screen.sh against a stand-in Xvfb that announces its display the
# ways a real one can (the number and its line feed in two writes, a second
# apart or at once), fails its first tries, or never starts:
#   virtual-screen-test.sh <virtual-screen.sh>
set -u
screen=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cat >"$work/bin/Xvfb" <<'XVFB'
#!/bin/bash
# Called as: Xvfb :N -displayfd 3 -screen 0 GEOMETRY -nolisten tcp
tries=$(($(cat "$STAND_IN/tries" 2>/dev/null || echo 0) + 1))
echo "$tries" >"$STAND_IN/tries"
if [ "$tries" -le "$FAILING_TRIES" ]; then
  echo "_XSERVTransMakeAllCOTSServerListeners: server already running" >&2
  exit 1
fi
echo "${1#:}" >"$STAND_IN/number"
case $ANNOUNCE in
  split) printf '%s' "${1#:}" >&3; sleep 1.5; printf '\n' >&3 ;;
  whole) printf '%s\n' "${1#:}" >&3 ;;
esac
exec sleep 60
XVFB
chmod +x "$work/bin/Xvfb"

failures=0
# case: announce, failing tries, expected status, expected display ("number" for the stand-in's own)
check() {
  local name=$1 announce=$2 failing=$3 want_status=$4 want_display=$5
  local dir="$work/$name"
  mkdir "$dir"
  PATH="$work/bin:$PATH" STAND_IN=$dir ANNOUNCE=$announce FAILING_TRIES=$failing \
    "$screen" 640x480x24 sh -c 'echo "$DISPLAY" >"$1"; exit 7' sh "$dir/display" 2>"$dir/stderr"
  local status=$?
  [ "$want_display" = number ] && want_display=":$(cat "$dir/number" 2>/dev/null)"
  local got
  got=$(cat "$dir/display" 2>/dev/null)
  if [ "$status" != "$want_status" ] || [ "$got" != "$want_display" ]; then
    echo "$name: status $status, display '$got'; wanted $want_status, '$want_display'" >&2
    sed 's/^/  /' "$dir/stderr" >&2
    failures=$((failures + 1))
  fi
}

check line-feed-a-second-later split 0 7 number
check number-and-line-feed-together whole 0 7 number
check two-numbers-already-taken whole 2 7 number
check never-starts whole 5 1 ""
grep -q "server already running" "$work/never-starts/stderr" \
  || { echo "never-starts: the server's own words are not passed on" >&2; failures=$((failures + 1)); }

exit $((failures > 0))
