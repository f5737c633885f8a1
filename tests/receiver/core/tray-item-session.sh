#!/bin/sh
# Runs a test program on an X screen (Xvfb) and a private session bus of its own.
exec "$(dirname "$0")/../../support/virtual-screen.sh" 1280x800x24 dbus-run-session -- "$@"
