#!/bin/sh
# The receiver app's windows name the desktop entry its bundle carries, by
# which a desktop ties them to it: on a Wayland desktop (a headless weston)
# their app id is the entry's name, and as X clients inside it (XWayland)
# their WM_CLASS class is the one the entry names (StartupWMClass).
#   desktop-entry-names.sh <receiver executable> [<applications folder>]
# With an applications folder, the entry checked is the one installed there
# under the bundled entry's name (the desktop app installs it beside its own),
# which must also stay out of menus and run this receiver.
# The window is the app's design preview of the tray panel (--show). weston's
# protocol log (weston-debug proto) shows the app id the app asks for.
# Every wait is for a condition, bounded; exit 1 on any mismatch.
set -eu
receiver=$1
support="$(cd "$(dirname "$0")/../../support" && pwd)"
resources="$(dirname "$receiver")/../Resources"
entry=$(find "$resources" -maxdepth 1 -name '*.desktop' | head -n 1)
[ -n "$entry" ] || { echo "no desktop entry in $resources" >&2; exit 1; }
name=$(basename "$entry" .desktop)
if [ $# -ge 2 ]; then
  entry="$2/$name.desktop"
  [ -f "$entry" ] || { echo "no $name.desktop installed in $2" >&2; exit 1; }
  grep -qx 'NoDisplay=true' "$entry" || { echo "$entry is listed in menus (no NoDisplay=true)" >&2; exit 1; }
  grep -qF "$(cd "$(dirname "$receiver")" && pwd)/$(basename "$receiver")" "$entry" \
    || { echo "$entry does not run $receiver" >&2; exit 1; }
fi
class=$(sed -n 's/^StartupWMClass=//p' "$entry")
[ -n "$class" ] || { echo "$entry names no StartupWMClass" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

# Runs in the compositor's session: starts the preview, waits for WHAT (a
# shell condition) to hold, ends the app.
cat >"$work/session.sh" <<'SESSION'
set -eu
receiver=$1 what=$2 log=$3
[ -z "${MOVRA_NO_WAYLAND:-}" ] || { echo "weston could not run: $MOVRA_NO_WAYLAND" >&2; exit 1; }
weston-debug proto >"$log" 2>&1 &
debug=$!
"$receiver" --preview --show >/dev/null 2>&1 &
app=$!
found=1
# A minute at most, times the run's time scale (tests/support/time-scale.sh).
for _ in $(seq $((600 * ${MOVRA_TEST_TIME_SCALE:-1}))); do
  if sh -c "$what" >>"$log.found" 2>/dev/null; then found=0; break; fi
  kill -0 "$app" 2>/dev/null || break
  sleep 0.1
done
kill -INT "$app" 2>/dev/null || true
wait "$app" || true
kill "$debug" 2>/dev/null || true
exit $found
SESSION

mkdir -m 0700 "$work/home"
# On Wayland: the app id of its toplevel.
HOME="$work/home" dbus-run-session -- "$support/weston-screen.sh" 1280x768 sh "$work/session.sh" "$receiver" \
  "grep -o 'set_app_id(\"[^\"]*\")' '$work/wayland.log' | head -n 1 | grep ." "$work/wayland.log" || true
asked=$(sed -n 's/set_app_id("\(.*\)")/\1/p' "$work/wayland.log.found" 2>/dev/null | head -n 1)
if [ "$asked" != "$name" ]; then
  echo "Wayland app id '$asked', the entry is $name.desktop" >&2
  status=1
fi

# As an X client inside the session: the class of its window.
HOME="$work/home" dbus-run-session -- "$support/weston-screen.sh" --xwayland 1280x768 sh "$work/session.sh" "$receiver" \
  "id=\$(xdotool search --onlyvisible --name '모브라' | head -n 1) && [ -n \"\$id\" ] && xprop -id \"\$id\" WM_CLASS" \
  "$work/x11.log" || true
seen=$(sed -n 's/^WM_CLASS(STRING) = "[^"]*", "\(.*\)"$/\1/p' "$work/x11.log.found" 2>/dev/null | head -n 1)
if [ "$seen" != "$class" ]; then
  echo "X11 WM_CLASS class '$seen', the entry names '$class'" >&2
  status=1
fi
[ "$status" = 0 ] && echo "app id $asked and WM_CLASS class '$seen' match $name.desktop"
exit $status
