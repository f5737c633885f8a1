#!/usr/bin/env bash
# The whole road's surroundings: the web app stand-in's private network and
# certificate (web-app-session.sh), then a private session bus with its own
# Secret Service (secret-service-session.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/../shell/web-app-session.sh" "$here/../../support/secret-service-session.sh" "$@"
