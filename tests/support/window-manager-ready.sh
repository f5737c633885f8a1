#!/bin/sh
# Waits for the window manager started as PID to put up its check window:
#   window-manager-ready.sh PID
# Two minutes at the most (a loaded machine running the sanitized suite starts
# it slowly); exit 1, saying so, when it never does or ends first.
wm=$1
for _ in $(seq 1200); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && exit 0
  kill -0 "$wm" 2>/dev/null || break
  sleep 0.1
done
echo "window-manager-ready.sh: the window manager did not start" >&2
exit 1
