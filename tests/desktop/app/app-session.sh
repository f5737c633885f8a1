#!/usr/bin/env bash
# The desktop app process test's surroundings: a process namespace of its own,
# since the app's coordinator looks at every receiver app it can see and other
# suites run receiver apps of the same identifier; then the private network,
# certificate and Secret Service of road-session.sh. Leaks are checked as in
# every sanitized program: excused only where the web engine allocated them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${MOVRA_IN_APP_SESSION:-}" ]; then
  export MOVRA_IN_APP_SESSION=1
  if [ "$(id -u)" -eq 0 ]; then
    exec unshare --pid --fork --mount-proc -- "$0" "$@"
  fi
  exec unshare --map-root-user --pid --fork --mount-proc -- "$0" "$@"
fi
exec "$here/../onboarding/road-session.sh" "$@"
