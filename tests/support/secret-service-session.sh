#!/usr/bin/env bash
# Runs a command on a private session bus with its own Secret Service: a
# gnome-keyring-daemon over a throw-away home, its login keyring unlocked with a
# throw-away password. The command finds the daemon's pid in
# MOVRA_TEST_KEYRING_PID (tests stop it to play a service that never answers).
set -euo pipefail
if [ -z "${MOVRA_IN_SECRET_SESSION:-}" ]; then
  export MOVRA_IN_SECRET_SESSION=1
  exec dbus-run-session -- "$0" "$@"
fi
home=$(mktemp -d /tmp/movra-keyring-XXXXXX)
chmod 700 "$home"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run"
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
. "$(dirname "$0")/../../scripts/lib/keyring.sh"
keyring=
cleanup() {
  if [ -n "$keyring" ]; then
    kill -CONT "$keyring" 2>/dev/null || true; kill "$keyring" 2>/dev/null || true; wait "$keyring" 2>/dev/null || true
  fi
  rm -rf "$home"
}
trap cleanup EXIT
start_keyring
export MOVRA_TEST_KEYRING_PID=$keyring
"$@"
