# shellcheck shell=sh
# Sourced inside a virtual screen: start_window_manager starts icewm and waits
# for its check window, and sets `wm` to its process id. A window manager
# started the moment the server names its display is now and then refused
# ("Can't open display") although the server answers a moment later: one that
# ends before its check window is started again, five times at the most. Each
# wait is two minutes at the most, times the run's time scale
# (tests/support/time-scale.sh): a loaded machine running the sanitized suite
# starts it slowly. Fails, saying why, when it never comes up.
start_window_manager() {
  wm_log=$(mktemp)
  for _ in 1 2 3 4 5; do
    icewm >"$wm_log" 2>&1 &
    wm=$!
    for _ in $(seq $((1200 * ${MOVRA_TEST_TIME_SCALE:-1}))); do
      if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; then
        rm -f "$wm_log"
        return 0
      fi
      kill -0 "$wm" 2>/dev/null || break
      sleep 0.1
    done
    # Still running after the whole wait without its window: no use starting another.
    kill -0 "$wm" 2>/dev/null && break
    sleep 0.2
  done
  kill "$wm" 2>/dev/null
  echo "window-manager.sh: the window manager did not start within $((120 * ${MOVRA_TEST_TIME_SCALE:-1})) s:" >&2
  tail -n 5 "$wm_log" >&2
  rm -f "$wm_log"
  return 1
}
