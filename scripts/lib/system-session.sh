#!/usr/bin/env bash
# Runs a command inside the whole system's surroundings, all in one throw-away
# home that is removed afterwards, in a process namespace of its own:
#   1. tests/desktop/shell/web-app-session.sh: a private mount and network
#      namespace, the web app's test host names on loopback, a certificate
#      authority of its own that only this home's NSS database trusts, and the
#      XDG folders under the home;
#   2. a private session bus (dbus-run-session) with its own Secret Service
#      (gnome-keyring-daemon, its login keyring unlocked with a throw-away
#      password), so the person's own keyring is never touched;
#   3. the update host's name on a loopback address of its own, and the
#      build's test authority for its certificate in this namespace's
#      certificate list.
# With MOVRA_SYSTEM_DISPLAY=1 the apps use the caller's display instead of
# the offscreen platform.
#   system-session.sh COMMAND [ARGUMENT...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
case "${MOVRA_SYSTEM_PHASE:-0}" in
0)
  # A process namespace of its own: the desktop app looks for receiver apps
  # of its bundle among all processes, and must see only this system's.
  export MOVRA_SYSTEM_PHASE=pid
  # In the sanitizer tree: LeakSanitizer's stop-the-world tracer crashes
  # (signal 11) at a process's exit inside a pid namespace of its own, a fault
  # of the tracer, not a leak. Leaks stay checked by every test outside one;
  # address and undefined-behaviour checks stay on here.
  [ -z "${ASAN_OPTIONS:-}" ] || export ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0"
  if [ "$(id -u)" -eq 0 ]; then
    exec unshare --pid --fork --mount-proc -- "$0" "$@"
  fi
  exec unshare --map-root-user --pid --fork --mount-proc -- "$0" "$@"
  ;;
pid)
  export MOVRA_SYSTEM_PHASE=1
  # The display's credentials stay reachable when HOME changes.
  if [ "${MOVRA_SYSTEM_DISPLAY:-0}" = 1 ]; then
    export MOVRA_SYSTEM_QPA="${QT_QPA_PLATFORM:-}"
    [ -n "${DISPLAY:-}" ] && export XAUTHORITY="${XAUTHORITY:-$HOME/.Xauthority}"
    if [ -n "${WAYLAND_DISPLAY:-}" ] && [ "${WAYLAND_DISPLAY#/}" = "$WAYLAND_DISPLAY" ]; then
      export WAYLAND_DISPLAY="${XDG_RUNTIME_DIR:-/run/user/$(id -u)}/$WAYLAND_DISPLAY"
    fi
  fi
  exec "$root/tests/desktop/shell/web-app-session.sh" "$0" "$@"
  ;;
1)
  export MOVRA_SYSTEM_PHASE=2
  # Ctrl+C reaches every process of the terminal's group. The session bus
  # ignores it and so outlives the command inside until that has stopped what
  # it started; otherwise web-app-session.sh, the namespace's first process,
  # would end at once, and its end kills whatever is left in the namespace.
  trap '' INT
  exec dbus-run-session -- env --default-signal=INT "$0" "$@"
  ;;
esac

# The update host answers on 127.0.0.2:443: the feed's address may carry no
# port, and the web app holds 443 on 127.0.0.1. /etc/hosts is this home's
# private copy (bind-mounted by web-app-session.sh).
printf '127.0.0.2 updates.dev.movra.app\n' >>"$HOME/hosts"
# The update host's certificate comes from the build's test authority
# (tests/fixtures/update-host); libcurl reads the system's list, so this
# namespace gets a private copy of that list with the authority added.
if [ -n "${MOVRA_SYSTEM_BUILD:-}" ] && [ -r "$MOVRA_SYSTEM_BUILD/test-https/ca.pem" ]; then
  cat /etc/ssl/certs/ca-certificates.crt "$MOVRA_SYSTEM_BUILD/test-https/ca.pem" >"$HOME/ca-certificates.crt"
  mount --bind "$HOME/ca-certificates.crt" /etc/ssl/certs/ca-certificates.crt
fi
if [ "${MOVRA_SYSTEM_DISPLAY:-0}" = 1 ]; then
  if [ -n "${MOVRA_SYSTEM_QPA:-}" ]; then export QT_QPA_PLATFORM="$MOVRA_SYSTEM_QPA"; else unset QT_QPA_PLATFORM; fi
fi
. "$root/scripts/lib/keyring.sh"
keyring=
cleanup() { [ -z "$keyring" ] || { kill "$keyring" 2>/dev/null || true; wait "$keyring" 2>/dev/null || true; }; }
trap cleanup EXIT
start_keyring
export MOVRA_SYSTEM_KEYRING_PID=$keyring
status=0
"$@" || status=$?
exit "$status"
