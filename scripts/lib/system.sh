# The whole system on one machine, shared by scripts/run and tests/e2e (sourced).
#
#   system_assemble BUILD WORK   outside the session: copies the test bundle
#       (it trusts the test vendor anchor, so a signed stand-in Claude Code
#       engine passes) into WORK/apps, adds the stand-in receiver service, names
#       the development endpoint in the desktop app's keys and signs the copy
#       again with the build's development key.
#   system_start                 inside scripts/lib/system-session.sh: starts
#       the stand-in web app, the stand-in update host and the desktop app,
#       which launches and supervises the receiver app. Logs go to WORK/logs.
#   system_stop                  ends everything system_start started and
#       every process still running from WORK (the receiver app runs in a
#       session of its own, its service and relays under it).
#
# After system_start: SYSTEM_DESKTOP_PID, SYSTEM_WEB_PID, SYSTEM_UPDATES_PID;
# web_control LINE sends a control line to the web app (see
# tests/fixtures/web-app/server.js); the state root is $(system_state_root).

system_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
system_endpoint="https://dev.movra.app/mcp"
system_desktop_id="com.movra.web-desktop.dev"

system_say() { printf '%s: %s\n' "${system_name:-system}" "$*"; }

system_app() { printf '%s/apps/Movra Desktop.app' "$MOVRA_SYSTEM_WORK"; }
system_receiver_app() { printf '%s/Contents/Helpers/Movra Desktop Receiver.app' "$(system_app)"; }
system_state_root() { printf '%s/Library/Application Support/Movra Desktop Receiver' "$HOME"; }

system_assemble() {
  local build=$1 work=$2
  export MOVRA_SYSTEM_BUILD=$build MOVRA_SYSTEM_WORK=$work
  local source="$build/test-bundle/Movra Desktop.app"
  [ -x "$source/Contents/MacOS/MovraDesktop" ] || { system_say "no test bundle in $build (target test-bundle)"; return 1; }
  mkdir -p "$work/apps" "$work/service" "$work/logs" "$work/updates"
  rm -rf "$(system_app)"
  cp -a "$source" "$(system_app)"
  local resources
  resources="$(system_receiver_app)/Contents/Resources"
  # The stand-in service lives outside the bundle and logs beside itself, so
  # the signed bundle stays as signed while it runs; the bundle holds only
  # one-line scripts that load it.
  local fixtures="$system_root/tests/fixtures/receiver-service"
  cp "$fixtures/desktop-service.mjs" "$fixtures/host-stand-in.mjs" "$fixtures/integrated-auth.mjs" "$work/service/"
  mkdir -p "$resources/receiver/src" "$resources/runtime/bin"
  printf "import '%s';\n" "$work/service/desktop-service.mjs" >"$resources/receiver/src/desktop-service.mjs"
  local host
  for host in claude-host.mjs codex-queue-host.mjs codex-probe.mjs; do
    printf "import '%s';\n" "$work/service/host-stand-in.mjs" >"$resources/receiver/src/$host"
  done
  # A link of the file itself: the service runs under the bundle's own path, as
  # the shipped runtime does.
  ln "$(command -v node)" "$resources/runtime/bin/node" 2>/dev/null || cp "$(command -v node)" "$resources/runtime/bin/node"
  printf '{"endpoint":"%s","environment":"dev","returnURL":"movra-desktop-receiver://open"}\n' "$system_endpoint" \
    >"$resources/receiver/service.json"
  # The stand-in answers as a signed-in account with receiving on, and runs the
  # receiver service's side of the desktop app's file channel.
  cat >"$work/service/scenario.json" <<JSON
{"stayAfterInputEnd": false,
 "methods": {"receiver/stop": {"result": {"stopped": true}}},
 "default": {"result": {"signedIn": true, "appAccountMatch": true, "appAccountState": "connected",
  "management": {"accountGeneration": "run", "policy": {"accountGeneration": "run", "revision": 1,
  "automaticReplies": true, "paused": false}}}},
 "integratedAuth": {"endpoint": "$system_endpoint", "controlDir": "$work/service",
  "localPolicy": {"automaticReplies": true, "paused": false, "revision": 7}}}
JSON
  local info="$(system_app)/Contents/Info.plist"
  sed -i "/<key>MovraReceiverEndpoint<\/key>/{n;s|<string>[^<]*</string>|<string>$system_endpoint</string>|}" "$info"
  grep -q "<string>$system_endpoint</string>" "$info" || { system_say "could not name the endpoint in $info"; return 1; }
  # Signed again, since the keys and the receiver's resources changed: the
  # desktop executable carries its keys, the manifest every file.
  local codesign="$build/tools/codesign/movra-codesign"
  local key team
  key=$(sed -n 's/^MOVRA_PRODUCT_SIGNING_KEY:INTERNAL=//p' "$build/CMakeCache.txt")
  team=$(sed -n 's/^MOVRA_SIGNING_TEAM:STRING=//p' "$build/CMakeCache.txt")
  "$codesign" sign --key "$key" --identifier "$system_desktop_id" --team "$team" --info "$info" \
    "$(system_app)/Contents/MacOS/MovraDesktop" >/dev/null
  "$codesign" sign-bundle --key "$key" --team "$team" "$(system_app)" >/dev/null
  "$codesign" verify "$(system_app)" >/dev/null
}

# Starts a node stand-in with its standard input on a FIFO that this shell
# keeps open for writing (its end would end the stand-in), output to a log,
# and waits for its first line to match a pattern.
_system_stand_in() {
  local name=$1 pattern=$2
  shift 2
  local fifo="$MOVRA_SYSTEM_WORK/$name.control" log="$MOVRA_SYSTEM_WORK/logs/$name.log"
  rm -f "$fifo"
  mkfifo -m 600 "$fifo"
  node "$@" <"$fifo" >"$log" 2>&1 &
  local pid=$!
  eval "exec {_system_fd_${name//-/_}}>\"\$fifo\""
  local waited
  for waited in $(seq 200); do
    grep -qE "$pattern" "$log" 2>/dev/null && { _system_pid=$pid; return 0; }
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  system_say "the $name stand-in did not start; its log:" >&2
  cat "$log" >&2
  return 1
}

web_control() { printf '%s\n' "$1" >"$MOVRA_SYSTEM_WORK/web-app.control"; }

system_start() {
  local logs="$MOVRA_SYSTEM_WORK/logs" https="$MOVRA_SYSTEM_BUILD/test-https"
  _system_stand_in web-app '^ready ' "$system_root/tests/fixtures/web-app/server.js" \
    --cert "$MOVRA_WEB_APP_CERT" --key "$MOVRA_WEB_APP_KEY" || return 1
  SYSTEM_WEB_PID=$_system_pid
  web_control "{\"switches\": {\"resource\": \"$system_endpoint\", \"automaticReplies\": true}}"
  _system_stand_in update-host '^port ' "$system_root/tests/fixtures/update-host/update-host.mjs" \
    --cert "$https/server.pem" --key "$https/server.key" --root "$MOVRA_SYSTEM_WORK/updates" \
    --address 127.0.0.2 --port 443 || return 1
  SYSTEM_UPDATES_PID=$_system_pid
  "$(system_app)/Contents/MacOS/MovraDesktop" "$@" >"$logs/desktop.log" 2>&1 &
  SYSTEM_DESKTOP_PID=$!
}

# Pids of every process running an executable from the work folder (the
# desktop app, the receiver app, its service and relays).
system_pids() {
  local exe
  for exe in $(find /proc -mindepth 2 -maxdepth 2 -name exe -lname "$MOVRA_SYSTEM_WORK/*" 2>/dev/null); do
    exe=${exe#/proc/}
    printf '%s\n' "${exe%/exe}"
  done
}

system_stop() {
  local pid
  [ -z "${SYSTEM_DESKTOP_PID:-}" ] || kill -TERM "$SYSTEM_DESKTOP_PID" 2>/dev/null || true
  for pid in $(system_pids); do kill -TERM "$pid" 2>/dev/null || true; done
  for _ in $(seq 100); do
    [ -z "$(system_pids)" ] && break
    sleep 0.1
  done
  for pid in $(system_pids); do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in ${SYSTEM_WEB_PID:-} ${SYSTEM_UPDATES_PID:-}; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in ${SYSTEM_DESKTOP_PID:-} ${SYSTEM_WEB_PID:-} ${SYSTEM_UPDATES_PID:-}; do wait "$pid" 2>/dev/null || true; done
}
