#!/usr/bin/env bash
# Runs a web view test on an X screen of its own (Xvfb) as a person's desktop
# has it: in a session bus of its own whose accessibility bus is started
# first, with Qt's accessibility bridge on, so that Qt asks the accessibility
# factories about every object that takes the keyboard.
#   keyboard-screen.sh COMMAND [ARGUMENT...]
set -u
if [ -z "${MOVRA_IN_KEYBOARD_SCREEN:-}" ]; then
  exec env MOVRA_IN_KEYBOARD_SCREEN=1 "$(dirname "$0")/../../support/virtual-screen.sh" 1024x768x24 \
    dbus-run-session -- "$0" "$@"
fi
# The accessibility bus is started on demand; Qt's bridge only watches for it.
timeout 30 dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress >/dev/null ||
  { echo "keyboard-screen.sh: the accessibility bus did not start" >&2; exit 1; }
# The web engine's own objects are deleted through a base of another size
# (as web-app-session.sh says); the engine needs no sandbox of its own here.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}new_delete_type_mismatch=0"
export QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QTWEBENGINE_DISABLE_SANDBOX=1
# Drawn without OpenGL: the software driver a screen without a GPU would use
# unloads itself before the leak check at exit, which then sees its blocks
# allocated from nowhere it can name.
export QT_XCB_GL_INTEGRATION=none QT_QUICK_BACKEND=software
exec "$@"
