#!/bin/sh
# The receiver's icon in icewm's own tray (XEmbed, no StatusNotifierItem
# watcher on the bus) and the panel it opens, under Xvfb:
#   tray-under-icewm.sh <receiver> <icon check> <accessible tool> <output folder>
# On a dark panel (#202124) 600 high, a light one (#f2f2f2) 768 high and a
# dark one 900 high: the icon must be seen against the panel (pixels, not
# the eye); a click on it must open the panel, which must be on the
# accessibility bus as a frame and lie on the screen with every control
# inside it, and which must ask the window manager to keep it off the
# taskbar, the pager and Alt+Tab (icewm leaves drop-down menus out of its
# switcher): a tray icon's panel is no task.
# Screenshots stay in <output folder>/<height>-<panel>{,-icon,-open}.png.
# Every wait is for a condition, bounded; exit 1 when any check fails.
set -eu
receiver=$1 check=$2 accessible=$3 out=$4
screen="$(dirname "$0")/../../support/virtual-screen.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
status=0

one() {
  height=$1 panel=$2 colour=$3
  mkdir -p "$work/home-$height/.icewm" "$work/runtime-$height"
  chmod 0700 "$work/runtime-$height"
  # The theme names the taskbar's colour; the person's override wins over it.
  echo "ColorDefaultTaskBar=\"$colour\"" > "$work/home-$height/.icewm/prefoverride"
  QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 HOME="$work/home-$height" \
    XDG_RUNTIME_DIR="$work/runtime-$height" WINDOW_MANAGER="$(cd "$(dirname "$0")/../../support" && pwd)/window-manager.sh" "$screen" "1280x${height}x24" \
    dbus-run-session -- sh -s "$receiver" "$check" "$accessible" "$out/$height-$panel" "$panel" "$height" <<'SCREEN' || status=1
set -eu
receiver=$1 check=$2 accessible=$3 shot=$4 panel=$5 height=$6
. "$WINDOW_MANAGER"
start_window_manager || exit 1
"$receiver" --preview >/dev/null 2>&1 &
app=$!
failed=0
# The app quits on the signal: any other end (a crash, a sanitizer's report) fails the run.
finish() {
  kill -INT "$app" 2>/dev/null || true
  wait "$app" || { echo "$height $panel: the app ended with status $?" >&2; failed=1; }
  kill "$wm" 2>/dev/null || true
}
# The icon's window once the tray has embedded it: "W x H + X + Y" in screen terms.
where=""
# The sanitized app on a loaded machine can take most of a minute to show its
# icon: two minutes bound only a failing wait. Every bound here counts the
# run's time scale (tests/support/time-scale.sh) times.
scale=${MOVRA_TEST_TIME_SCALE:-1}
for _ in $(seq $((1200 * scale))); do
  where=$(xwininfo -root -tree 2>/dev/null | awk '/YXTrayEmbedder/ { tray = 1; next } tray && /MovraDesktopReceiver/ { print $(NF-1), $NF; exit }')
  [ -n "$where" ] && break
  sleep 0.1
done
if [ -z "$where" ]; then echo "$height $panel: the tray never embedded the icon" >&2; finish; exit 1; fi
size=${where%%x*}
x=$(echo "$where" | awk '{ split($2, p, "+"); print p[2] }')
y=$(echo "$where" | awk '{ split($2, p, "+"); print p[3] }')
"$check" "$shot.png" "$x" "$y" "$size" "$panel" $((30 * scale)) || { echo "$height $panel: icon not seen" >&2; failed=1; }
xdotool mousemove $((x + size / 2)) $((y + size / 2)) click 1
if ! "$accessible" --in "Movra Desktop Receiver" --fits "모브라 트레이" "1280x$height" $((60 * scale)); then
  echo "$height $panel: the panel opened from the icon is not on the accessibility bus, or not on the screen" >&2
  failed=1
fi
# Top-level windows are frames to assistive tools: the panel and the app's window.
for window in "모브라 트레이" "모브라 · 합성 미리보기"; do
  "$accessible" --in "Movra Desktop Receiver" --role "$window" frame $((60 * scale)) || { echo "$height $panel: \"$window\" is no frame" >&2; failed=1; }
done
# The open panel is the active window; it carries no title of its own (the
# window manager names it by the app), unlike the app's window.
task=$(xprop -root _NET_ACTIVE_WINDOW 2>/dev/null | awk '{ print $NF }')
if ! xprop -id "$task" _NET_WM_NAME 2>/dev/null | grep -q '"Movra Desktop Receiver"$'; then
  echo "$height $panel: the open panel is not the active window" >&2
  failed=1
else
  hints=$(xprop -id "$task" _NET_WM_STATE _NET_WM_WINDOW_TYPE 2>/dev/null)
  for wanted in _NET_WM_STATE_SKIP_TASKBAR _NET_WM_STATE_SKIP_PAGER _NET_WM_WINDOW_TYPE_DROPDOWN_MENU; do
    case $hints in *"$wanted"*) ;; *) echo "$height $panel: the panel's window lacks $wanted: $hints" >&2; failed=1 ;; esac
  done
fi
"$(dirname "$check")/receiver_screen_grab" "$shot-open.png" || true
finish
exit $failed
SCREEN
}

one 600 dark "rgb:20/21/24"
one 768 light "rgb:F2/F2/F2"
one 900 dark "rgb:20/21/24"
exit $status
