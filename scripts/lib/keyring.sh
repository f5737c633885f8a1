# shellcheck shell=bash
# Sourced by the scripts that give a run its own Secret Service on a private
# session bus. start_keyring starts gnome-keyring-daemon with its login keyring
# unlocked by a throw-away password, sets `keyring` to its pid, and returns
# once the bus names it. It fails, saying why on standard error, when the
# daemon ends first or the name has not come within two minutes (a bound for
# a loaded machine only); `keyring` is then empty, or the pid of a daemon
# still running for the caller to end.
start_keyring() {
  printf 'throwaway' | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  keyring=$!
  local limit=$((SECONDS + 120)) status
  # Waits on the name without asking for it: asking would have the bus start
  # a second, locked daemon. A second at a time, so that a daemon that ended
  # is noticed.
  until gdbus wait --session --timeout 1 org.freedesktop.secrets >/dev/null 2>&1; do
    if ! kill -0 "$keyring" 2>/dev/null; then
      status=0
      wait "$keyring" || status=$?
      keyring=
      echo "start_keyring: gnome-keyring-daemon ended (status $status) before it took org.freedesktop.secrets" >&2
      return 1
    fi
    if [ "$SECONDS" -ge "$limit" ]; then
      echo "start_keyring: gnome-keyring-daemon (pid $keyring) did not take org.freedesktop.secrets on the session bus within 120 s" >&2
      return 1
    fi
  done
}
