# Sourced by the scripts that give a run its own Secret Service on a private
# session bus. start_keyring starts gnome-keyring-daemon with its login keyring
# unlocked by a throw-away password, sets `keyring` to its pid, and returns
# once the bus names it.
start_keyring() {
  printf 'throwaway' | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  keyring=$!
  # Asking for the name itself would have the bus start a second, locked daemon.
  for _ in $(seq 200); do
    if gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus \
         -m org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true; then
      return 0
    fi
    sleep 0.05
  done
}
