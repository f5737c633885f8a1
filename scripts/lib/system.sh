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
#   system_follow                waits until no desktop app of the copy runs
#       any more, following the build an update installs and relaunches.
#   system_publish BUILD         anywhere: packs build BUILD of the running
#       copy, signs it with the build's development key and announces it in a
#       signed feed on the stand-in update host, where the copy looks.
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
  cp "$fixtures/desktop-service.mjs" "$fixtures/world.mjs" "$fixtures/host-stand-in.mjs" "$fixtures/integrated-auth.mjs" \
    "$work/service/"
  mkdir -p "$resources/receiver/src" "$resources/runtime/bin"
  printf "import '%s';\n" "$work/service/desktop-service.mjs" >"$resources/receiver/src/desktop-service.mjs"
  local host
  for host in claude-host.mjs codex-queue-host.mjs codex-probe.mjs; do
    printf "import '%s';\n" "$work/service/host-stand-in.mjs" >"$resources/receiver/src/$host"
  done
  # A copy of the file itself: the service runs under the bundle's own path, as
  # the shipped runtime does. Not a hard link: the machine's node would share
  # its inode, whose change time moves with every link or unlink of it
  # anywhere (another run's copy, say), and a signature check of the receiver
  # bundle hashing node at that moment rightly fails with "changed during the
  # check".
  cp "$(command -v node)" "$resources/runtime/bin/node"
  printf '{"endpoint":"%s","environment":"dev","returnURL":"movra-desktop-receiver://open"}\n' "$system_endpoint" \
    >"$resources/receiver/service.json"
  # The stand-in answers as the real service does for the account the desktop
  # app prepares (signed out until then), with its preparations taking a
  # moment a person can follow, and runs the receiver service's side of the
  # desktop app's file channel.
  cat >"$work/service/scenario.json" <<JSON
{"stayAfterInputEnd": false,
 "world": {"account": "prepared", "stepMs": 700, "controlDir": "$work/service"},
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
  # Until a build is published the host answers with a feed that offers
  # none, as the real one does: a missing feed is a failure the app reports.
  _system_feed ""
}

# Signs a feed of the item lines ITEMS with the build's development key and
# puts it where the test bundle looks (https://updates.dev.movra.app/good/).
_system_feed() {
  local items=$1 sign="$MOVRA_SYSTEM_BUILD/src/platform/update-helper/movra-update-sign"
  local key content="$MOVRA_SYSTEM_WORK/updates/good"
  key=$(sed -n 's/^MOVRA_PRODUCT_SIGNING_KEY:INTERNAL=//p' "$MOVRA_SYSTEM_BUILD/CMakeCache.txt")
  mkdir -p "$content"
  {
    printf '<?xml version="1.0" encoding="UTF-8"?>\n<movra-update-feed version="1">\n'
    [ -z "$items" ] || printf '%s\n' "$items"
    printf '</movra-update-feed>\n'
  } >"$MOVRA_SYSTEM_WORK/feed.unsigned.xml"
  "$sign" feed --key "$key" "$MOVRA_SYSTEM_WORK/feed.unsigned.xml" "$content/.appcast.xml.partial" \
    || { rm -f "$MOVRA_SYSTEM_WORK/feed.unsigned.xml"; system_say "could not sign the feed"; return 1; }
  rm -f "$MOVRA_SYSTEM_WORK/feed.unsigned.xml"
  # Whole or not at all: the app reads the feed every 10 seconds.
  mv "$content/.appcast.xml.partial" "$content/appcast.xml"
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

# Pids of the processes that run the copy's desktop app (after an install,
# from the new tree or the retired one) or its update helper.
system_app_pids() {
  local pid exe
  for pid in $(system_pids); do
    exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || continue
    case "${exe##*/}" in MovraDesktop | movra-update-helper) printf '%s\n' "$pid" ;; esac
  done
  return 0
}

# The desktop app ends for an install: its helper swaps the bundle and starts
# the new build, so one of them runs at every moment until the person quits.
system_follow() {
  local pid exe said="" empty=0
  while :; do
    pid=$(system_app_pids)
    pid=${pid%%$'\n'*}
    if [ -z "$pid" ]; then
      # A scan of /proc takes a while: a helper that ended during one has
      # started the new build before, which the next scan sees.
      empty=$((empty + 1))
      [ "$empty" -ge 2 ] && return 0
      continue
    fi
    empty=0
    # Named while followed: a helper's child is a copy of the helper until it
    # executes the new build. An ended process that nobody has reaped yet has
    # no executable.
    while exe=$(readlink "/proc/$pid/exe" 2>/dev/null); do
      if [ "$exe" = "$(system_app)/Contents/MacOS/MovraDesktop" ] && [ "$pid" != "$said" ]; then
        if [ "$pid" != "${SYSTEM_DESKTOP_PID:-}" ]; then
          # After the person's own install it shows its window; a relaunch nobody asked for stays hidden.
          local shown="; it started in the background: scripts/run --open shows its window"
          tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -qx -- --movra-update-foreground && shown=""
          system_say "following the desktop app of build $(system_plist_build "$(system_app)/Contents/Info.plist") (pid $pid)$shown"
        fi
        said=$pid
      fi
      sleep 0.5
    done
  done
}

system_plist_build() {
  sed -n '/<key>CFBundleVersion<\/key>/{n;s/.*<string>\([^<]*\)<\/string>.*/\1/p}' "$1"
}
_system_plist_identifier() {
  sed -n '/<key>CFBundleIdentifier<\/key>/{n;s/.*<string>\([^<]*\)<\/string>.*/\1/p}' "$1"
}

# Build BUILD of the very bundle that runs, published as a release would be:
# its two information dictionaries say that build, the bundle is signed again
# with the build's development key, packed, and announced in a signed feed
# where the test bundle's keys look (https://updates.dev.movra.app/good/).
system_publish() {
  local build=$1 folder="$MOVRA_SYSTEM_WORK/publish" codesign="$MOVRA_SYSTEM_BUILD/tools/codesign/movra-codesign"
  local sign="$MOVRA_SYSTEM_BUILD/src/platform/update-helper/movra-update-sign"
  local key team app receiver
  key=$(sed -n 's/^MOVRA_PRODUCT_SIGNING_KEY:INTERNAL=//p' "$MOVRA_SYSTEM_BUILD/CMakeCache.txt")
  team=$(sed -n 's/^MOVRA_SIGNING_TEAM:STRING=//p' "$MOVRA_SYSTEM_BUILD/CMakeCache.txt")
  rm -rf "$folder"
  mkdir -p "$folder"
  app="$folder/Movra Desktop.app"
  receiver="$app/Contents/Helpers/Movra Desktop Receiver.app"
  # The whole takes half a minute or more: each step says what it does.
  system_say "publishing build $build: copying the running bundle"
  cp -a "$(system_app)" "$app"
  local info executable version="0.$build.0"
  for info in "$app/Contents/Info.plist" "$receiver/Contents/Info.plist"; do
    sed -i -e "/<key>CFBundleVersion<\/key>/{n;s|<string>[^<]*</string>|<string>$build</string>|}" \
      -e "/<key>CFBundleShortVersionString<\/key>/{n;s|<string>[^<]*</string>|<string>$version</string>|}" "$info"
    [ "$(system_plist_build "$info")" = "$build" ] || { system_say "could not make $info build $build"; return 1; }
  done
  # Each main executable carries its bundle's keys; the manifests every file.
  system_say "publishing build $build: signing it with the build's development key"
  for executable in "$receiver/Contents/MacOS/MovraDesktopReceiver" "$app/Contents/MacOS/MovraDesktop"; do
    info="$(dirname "$(dirname "$executable")")/Info.plist"
    "$codesign" sign --key "$key" --identifier "$(_system_plist_identifier "$info")" --team "$team" --info "$info" \
      "$executable" >/dev/null || { system_say "could not sign $executable"; return 1; }
  done
  "$codesign" sign-bundle --key "$key" --team "$team" "$app" >/dev/null || { system_say "could not sign build $build"; return 1; }
  local content="$MOVRA_SYSTEM_WORK/updates/good" name="Movra-Desktop-$build.tar.xz"
  mkdir -p "$content/archives"
  system_say "publishing build $build: packing it into $name (the longest step)"
  tar --hard-dereference --owner=0 --group=0 -C "$folder" -cf - "Movra Desktop.app" | xz -0 -T0 >"$content/archives/$name" \
    || { system_say "could not pack build $build"; return 1; }
  local length signature
  system_say "publishing build $build: signing the archive and the feed"
  read -r length signature < <("$sign" archive --key "$key" "$content/archives/$name") \
    || { system_say "could not sign the archive"; return 1; }
  _system_feed "  <item build=\"$build\" version=\"$version\" critical=\"false\" url=\"https://updates.dev.movra.app/good/archives/$name\" length=\"$length\" signature=\"$signature\"/>" \
    || return 1
  rm -rf "$folder"
}
