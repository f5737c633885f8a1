#!/usr/bin/env bash
# The whole system, headless, as scripts/run starts it (scripts/lib/system.sh),
# walked along the person's road in order. Each stage is named; the first that
# breaks says so ("stage NAME: FAILED - why"), keeps the logs and the state of
# the throw-away home under OUT/failed-NAME, and ends the run.
#
#   road.sh BUILD_DIR OUT_DIR [--stages a,b,c] [--screens]
#   --stages   the stages to walk, in the road's order (default: every stage)
#   --screens  screenshots are kept after each stage in OUT_DIR/screens: the
#              whole screen and each window (the desktop window, the tray
#              panel, the settings window, the connection wizard) on its own
#
# The apps draw on an X server without a display (Xvfb) and answer on the
# session's accessibility bus, through which the road reads what they show.
#
# Stages, in order: start sign-in lease prepared tray-account consent wizard claude-session
# policy-off service-kill update-published offer-shown quit-for-update
# receivers-stopped bundle-swapped relaunched receiver-reopened; then the
# cross-checks, always: modes no-token nothing-running.
set -eEuo pipefail
# The last command that failed outside a condition, named when the road ends
# without a stage's own message.
failed_command=""
trap 'failed_command="line $LINENO: $BASH_COMMAND (status $?)"' ERR
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
system_name="e2e"
all_stages="start sign-in lease prepared tray-account consent wizard claude-session policy-off service-kill update-published
  offer-shown quit-for-update receivers-stopped bundle-swapped relaunched receiver-reopened"

if [ "${1:-}" != "--in-session" ]; then
  build=$(cd "$1" && pwd)
  out=$2
  shift 2
  stages=$(echo $all_stages)
  screens=0
  while [ $# -gt 0 ]; do
    case $1 in
      --stages) stages=${2//,/ }; shift 2 ;;
      --screens) screens=1; shift ;;
      *) echo "e2e: unknown argument $1" >&2; exit 2 ;;
    esac
  done
  for stage in $stages; do
    case " $(echo $all_stages) " in *" $stage "*) ;; *) echo "e2e: unknown stage $stage" >&2; exit 2 ;; esac
  done
  rm -rf "$out"
  mkdir -p "$out"
  out=$(cd "$out" && pwd)
  work="$out/work"
  mkdir -p -m 700 "$work"
  . "$root/scripts/lib/system.sh"
  system_assemble "$build" "$work"
  MOVRA_E2E_OUT="$out" MOVRA_E2E_STAGES="$stages" MOVRA_E2E_SCREENS=$screens \
    MOVRA_E2E_DEVICE_KEY="$build/tests/e2e/e2e_device_key" MOVRA_E2E_ENGINE="$build/tests/relay/claude_session_engine" \
    MOVRA_E2E_LAUNCHER="$build/tests/relay/claude_session_launcher" \
    MOVRA_E2E_ACCESSIBLE="$build/tests/handshakes/handshakes_accessible_press" \
    MOVRA_E2E_SCREEN_GRAB="$build/tests/receiver/core/receiver_screen_grab" \
    exec "$root/scripts/lib/system-session.sh" "$here/road.sh" --in-session
fi

. "$root/scripts/lib/system.sh"
out=$MOVRA_E2E_OUT
work=$MOVRA_SYSTEM_WORK
logs="$work/logs"
state=$(system_state_root)
shared="$state/integrated-auth"
service_log="$work/service/requests.jsonl"
# The road polls often while the apps start under the sanitizers on CI's two
# cores, so a poll starts no process it can do without: the clock is bash's,
# a pause is a read that times out on a FIFO nothing writes to (no sleep
# process), a file is read by bash itself.
now_ms() { local us=${EPOCHREALTIME//[!0-9]/}; echo $((us / 1000)); }
pause_fifo="$work/pause.fifo"
mkfifo "$pause_fifo"
pause() { read -r -t "$1" _ <>"$pause_fifo" || true; }

stage_watch=""
finish() {
  local status=$?
  [ "$status" = 0 ] || [ -z "$failed_command" ] || echo "e2e: ended after $failed_command" >&2
  [ -z "$stage_watch" ] || kill "$stage_watch" 2>/dev/null || true
  [ "$status" = 0 ] || shot "failed-$current"
  system_stop
  stop_screen
  wait_converters
  exit "$status"
}
trap finish EXIT

# The screen. Without a window manager windows stack where the apps put them;
# each is raised before it is grabbed on its own.
screens="$out/screens"
pending="$work/screens"
xvfb_pid=""
start_screen() {
  command -v Xvfb >/dev/null || fail "no Xvfb"
  local number="$work/xvfb.display"
  # A number of its own, not Xvfb's first free one: a server in another
  # process namespace holds its number by a lock whose owner Xvfb cannot see
  # from here (tests/support/virtual-screen.sh says more).
  Xvfb ":$(((RANDOM << 15 | RANDOM) % 50000 + 1000))" -displayfd 3 -screen 0 1280x860x24 -nolisten tcp \
    3>"$number" >"$logs/xvfb.log" 2>&1 &
  xvfb_pid=$!
  display_ready() { [ -s "$number" ]; }
  until_true 10 display_ready || fail "Xvfb did not start: $(cat "$logs/xvfb.log")"
  export DISPLAY=":$(cat "$number")"
  export QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
  [ "$MOVRA_E2E_SCREENS" = 1 ] && mkdir -p "$screens" "$pending"
  return 0
}
stop_screen() {
  [ -n "$xvfb_pid" ] || return 0
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=""
}
# Every X call is bounded: a screenshot may be missed, the road never waits on one.
x() { timeout -k 2 10 "$@"; }
# The dump is taken at once; its picture is made later, off the road (see convert_shots).
grab() {
  local dump="$pending/${shot_file##*/}.xwd"
  x xwd -silent "$@" >"$dump" 2>/dev/null || { rm -f "$dump"; return 1; }
  pending_pairs+=("$dump" "$shot_file")
}
# One node run per stage turns its dumps into pictures in the background: a
# node start costs more than the picture, and the road need not wait for either.
pending_pairs=()
converters=()
convert_shots() {
  [ "${#pending_pairs[@]}" -gt 0 ] || return 0
  local pairs=("${pending_pairs[@]}") i
  pending_pairs=()
  (
    timeout -k 2 120 node "$here/xwd-to-png.mjs" "${pairs[@]}" || echo "e2e: some screenshots were not converted" >&2
    for ((i = 0; i < ${#pairs[@]}; i += 2)); do rm -f "${pairs[i]}"; done
  ) &
  converters+=($!)
}
wait_converters() {
  local pid
  for pid in "${converters[@]}"; do wait "$pid" 2>/dev/null || true; done
  converters=()
}
# The role of a top-level window, from its program and title.
window_role() {
  local class title type
  class=$(x xprop -id "$1" WM_CLASS 2>/dev/null) || return 1
  title=$(x xprop -id "$1" _NET_WM_NAME 2>/dev/null) || return 1
  type=$(x xprop -id "$1" _NET_WM_WINDOW_TYPE 2>/dev/null) || return 1
  case "$class|$title|$type" in
    *_NET_WM_WINDOW_TYPE_DIALOG*) echo dialog ;;
    *"모브라 연결"*) echo wizard ;;
    *MovraDesktopReceiver*) echo tray ;;
    *"모브라 설정"*) echo settings ;;
    *MovraDesktop*) echo desktop ;;
    *) return 1 ;;
  esac
}
shot() {
  [ "$MOVRA_E2E_SCREENS" = 1 ] && [ -n "$xvfb_pid" ] || return 0
  local shot_file="$screens/$1.png" window role
  # The screen is read whole, as it shows. Not with xwd -root: once windows
  # have colormaps of their own (Qt's do) it reads each window through the
  # lowest window of the same visual and colormap, and the server blanks what
  # covers that one, so a dialog over another window of its app came out black.
  x "$MOVRA_E2E_SCREEN_GRAB" "$shot_file" >/dev/null 2>&1 || echo "e2e: no screenshot after $1"
  for window in $(x xwininfo -root -children 2>/dev/null | awk '/^ +0x/ {print $1}'); do
    x xwininfo -id "$window" 2>/dev/null | grep -q 'Map State: IsViewable' || continue
    role=$(window_role "$window") || continue
    shot_file="$screens/$1-$role.png"
    # A window the window manager keeps under another (a parent under its
    # dialog) is taken as it shows; a picture never ends the road.
    { x xdotool windowraise "$window" 2>/dev/null && patience=1 until_true 5 on_top "$window"; } ||
      echo "e2e: the $role window is not on top for its picture after $1"
    [ -e "$pending/${shot_file##*/}.xwd" ] && shot_file="$screens/$1-$role-$window.png"
    grab -id "$window" || echo "e2e: no screenshot of the $role window after $1"
  done
  convert_shots
}
# shown TEXT SECONDS: an app on the accessibility bus shows TEXT (an object's
# name or description holds it), as assistive technology reads it.
shown() { "$MOVRA_E2E_ACCESSIBLE" --shown "$1" $(($2 * patience)) >/dev/null; }
# press NAME SECONDS: the receiver app's enabled control named NAME is pressed
# (the desktop app's windows may show controls of the same name).
press() { "$MOVRA_E2E_ACCESSIBLE" --in "Movra Desktop Receiver" "$1" $(($2 * patience)) >/dev/null; }
# The receiver app alone shows TEXT: quicker than a walk through the web
# engine's objects too.
receiver_shows() { "$MOVRA_E2E_ACCESSIBLE" --in "Movra Desktop Receiver" --shown "$1" $(($2 * patience)) >/dev/null; }
# The settings window, opened as the person opens it from the app's menu: the
# page "settings" of the app's own scheme, handed over by a second launch.
open_settings() {
  "$(system_app)/Contents/MacOS/MovraDesktop" movra-dev://settings >>"$logs/desktop-second.log" 2>&1 \
    || fail "the second launch did not hand the settings page over"
  shown "모브라 설정" 30 || fail "the settings window never showed"
}

current=""
fail() {
  echo "stage $current: FAILED - $*" >&2
  local keep="$out/failed-$current"
  mkdir -p "$keep"
  cp -a "$logs" "$keep/" 2>/dev/null || true
  cp "$service_log" "$keep/" 2>/dev/null || true
  cp -a "$state" "$keep/state" 2>/dev/null || true
  local pid
  for pid in $(system_pids); do
    printf '%s %s\n' "$pid" "$( { tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null)"
  done >"$keep/processes.txt"
  echo "stage $current: logs and state kept in $keep" >&2
  exit 1
}
# on_top WINDOW: the window is the topmost child of the root (xwininfo lists it first).
on_top() { [ "$(x xwininfo -root -children 2>/dev/null | awk '/^ +0x/ {print $1; exit}')" = "$1" ]; }
# until SECONDS COMMAND...: retries the command every 0.1 s until it succeeds.
# Each stage's bound is what a quiet machine needs several times over; the
# sanitizers on a loaded machine have taken a whole bound for the web engine's
# first request, so every bound counts `patience` times: the run's time scale
# (tests/support/time-scale.sh; CTest sets it). A run that passes waits no
# longer for it.
patience=$("$root/tests/support/time-scale.sh" --sanitized)
until_true() {
  local us=${EPOCHREALTIME//[!0-9]/}
  local limit=$(( us / 1000 + $1 * patience * 1000 ))
  shift
  while ! "$@" 2>/dev/null; do
    us=${EPOCHREALTIME//[!0-9]/}
    [ $((us / 1000)) -lt "$limit" ] || return 1
    pause 0.1
  done
}
# if_changed KEY FILE... -- COMMAND...: the command's answer, asked again only
# once one of the files (or the command) changed since KEY last asked it: a
# start of jq alone costs tens of milliseconds of CPU, and the files it reads
# mostly stay as they were between two polls.
declare -A changed_seen=() changed_status=()
if_changed() {
  local key=$1 texts="" text
  shift
  while [ "$1" != -- ]; do
    text=""
    IFS= read -r -d '' text <"$1" 2>/dev/null || true
    texts+="$1"$'\n'"$text"$'\n'
    shift
  done
  shift
  texts="$*"$'\n'"$texts"
  if [ -n "${changed_seen[$key]+set}" ] && [ "${changed_seen[$key]}" = "$texts" ]; then
    return "${changed_status[$key]}"
  fi
  local status=0
  "$@" || status=$?
  changed_seen[$key]=$texts
  changed_status[$key]=$status
  return $status
}
# not_running PID: the process has ended (a child not yet waited for counts once it is a zombie).
not_running() { [ ! -e "/proc/$1" ] || [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" = Z ]; }
receiver_pids() {
  local pid
  for pid in $(system_pids); do
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$(system_receiver_app)/Contents/MacOS/MovraDesktopReceiver" ] || continue
    tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -q -- '^--claude-session-relay' || echo "$pid"
  done
  return 0
}
relay_socket() {
  local socket
  for socket in "$XDG_RUNTIME_DIR"/movra-cs-"$(id -u)"-*/*.sock; do
    [ -S "$socket" ] && { printf '%s\n' "$socket"; return 0; }
  done
  return 1
}
service_starts() { jq -s 'map(select(.kind == "start")) | length' "$service_log" 2>/dev/null || echo 0; }
# The first desktop app inherits a descriptor without close-on-exec, as the
# web engine's sockets are: what the app starts gets only the descriptors
# meant for it, so no other process of the system may ever hold this one.
marker="$work/inherited-marker"
holds_marker() {
  local fd
  for fd in /proc/"$1"/fd/*; do [ "$(readlink "$fd" 2>/dev/null)" = "$marker" ] && return 0; done
  return 1
}
# The web engine's processes (this run has a process namespace of its own).
engine_pids() {
  local exe
  for exe in $(find /proc -mindepth 2 -maxdepth 2 -name exe -lname '*/QtWebEngineProcess' 2>/dev/null); do
    exe=${exe#/proc/}
    printf '%s\n' "${exe%/exe}"
  done
}
# Every process of the system but PID that holds the marker, with its command line.
marker_held_beside() {
  local pid
  for pid in $(system_pids) $(engine_pids); do
    [ "$pid" != "$1" ] && holds_marker "$pid" && printf '%s %s; ' "$pid" "$( { tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null)"
  done
  return 0
}
# The descriptor PID has as its standard output and error.
writes_to() { [ "$(readlink "/proc/$1/fd/1")" = "$2" ] && [ "$(readlink "/proc/$1/fd/2")" = "$2" ]; }

stage_start() {
  # This computer was connected before: the device key of that preparation is
  # in the Secret Service and the receiver's account.json names its device, so
  # the signed-in account is prepared without the person's click in the
  # connection start window, which nothing presses in a headless run.
  local device
  device=$("$MOVRA_E2E_DEVICE_KEY" "$system_desktop_id") || fail "no device key could be made in the Secret Service"
  mkdir -p -m 700 "$HOME/Library" "$HOME/Library/Application Support" "$state"
  (umask 077 && jq -cn --arg e "$system_endpoint" --arg d "$device" \
    '{version:1, appAccountId:"acct-0", endpoint:$e, generation:"0b9e7c52-5b0f-4a53-9d0e-33f2d2b1e001",
      bootstrapVersion:1, deviceId:$d}' >"$state/account.json")
  # Every stage the preparation records, as often as it can be read; jq
  # reads a record only once it changed.
  watch_stages() {
    local text last=""
    while :; do
      text=""
      # Quiet before the input's redirection: the file is missing until the preparation starts.
      IFS= read -r -d '' text 2>/dev/null <"$shared/preparation-status.json" || true
      if [ "$text" != "$last" ]; then
        last=$text
        jq -r '.stage' <<<"$text" >>"$logs/preparation-stages.txt" 2>/dev/null || true
      fi
      pause 0.02
    done
  }
  watch_stages &
  stage_watch=$!
  : >"$marker"
  exec {inherited}<"$marker"
  system_start
  exec {inherited}<&-
  until_true 30 grep -q '"path":"/"' "$logs/web-app.log" || fail "the desktop window never asked the web app for its home page"
  has_receiver() { [ -n "$(receiver_pids)" ]; }
  until_true 60 has_receiver || fail "the desktop app never launched the receiver app"
  until_true 30 grep -q '"kind":"start"' "$service_log" || fail "the receiver app never started its service"
  kill -0 "$SYSTEM_DESKTOP_PID" || fail "the desktop app ended"
  # The desktop app installs the receiver's entry beside its own, out of
  # menus: the receiver's windows and scheme have an entry to name.
  local applications="${XDG_DATA_HOME:-$HOME/.local/share}/applications" bundled installed
  bundled=$(find "$(system_receiver_app)/Contents/Resources" -maxdepth 1 -name '*.desktop' | head -n 1)
  installed="$applications/$(basename "$bundled")"
  until_true 30 test -s "$installed" || fail "no $(basename "$bundled") in $applications: $(ls "$applications" 2>&1)"
  grep -qx 'NoDisplay=true' "$installed" || fail "the receiver's entry is listed in menus: $(cat "$installed")"
  grep -qxF "StartupWMClass=$(sed -n 's/^StartupWMClass=//p' "$bundled")" "$installed" \
    || fail "the receiver's entry names another window class: $(cat "$installed")"
  grep -qF "$(system_receiver_app)/Contents/MacOS/MovraDesktopReceiver" "$installed" \
    || fail "the receiver's entry does not run the embedded receiver: $(grep '^Exec=' "$installed")"
  desktop-file-validate "$installed" || fail "the receiver's entry does not validate"
  # Kept, for tests/receiver/core/desktop-entry-names.sh on the installed entries.
  mkdir -p "$out/applications"
  cp "$applications"/*.desktop "$out/applications/"
  # Open from here on, so that every stage's screenshots show it.
  open_settings
  # A page the app does not route shows nothing, and the log says why.
  local url
  for url in movra-dev://Settings movra-dev://settings/ movra-dev://nosuchpage; do
    "$(system_app)/Contents/MacOS/MovraDesktop" "$url" >>"$logs/desktop-second.log" 2>&1 \
      || fail "the second launch did not hand $url over"
    until_true 20 grep -qF "dropped the URL \"$url\"" "$logs/desktop.log" \
      || fail "the app dropped $url without a word in desktop.log"
  done
}

stage_sign-in() {
  until_true 30 grep -q '"path":"/api/me"' "$logs/web-app.log" || fail "the signed-in account was never asked for (/api/me)"
}

stage_lease() {
  until_true 30 if_changed lease "$shared/app.json" -- \
    jq -e '.accountId == "acct-1" and .phase == "active"' "$shared/app.json" >/dev/null \
    || fail "no active owner lease for acct-1 in app.json"
}

stage_prepared() {
  until_true 30 if_changed prepared "$shared/preparation-status.json" -- \
    jq -e '.outcome == "prepared"' "$shared/preparation-status.json" >/dev/null \
    || fail "preparation-status.json never reached \"prepared\": $(cat "$shared/preparation-status.json" 2>/dev/null)"
  kill "$stage_watch" 2>/dev/null || true
  jq -e --argjson pid "$SYSTEM_DESKTOP_PID" '.stage == "readyCommitted" and .mainPid == $pid' \
    "$shared/preparation-status.json" >/dev/null || fail "the record does not end committed by this desktop app"
  # The stages seen come in the order of one preparation; the owner is
  # checked again on both sides of the account refresh, and a quick stage may
  # come and go between two looks.
  local order="idle context ownerVerification identity identityRecheck challenge proofValidation session
    credentialValidation receiverOwnerRecheck receiverDelivery receiverWaiting responseMatched readyOwnerRecheck
    readyAccountRefresh readyOwnerRecheck readyGenerationCheck readyCommitted" seen at=0 i found
  seen=$(uniq "$logs/preparation-stages.txt" | grep -v '^idle$' | tr '\n' ' ' || true)
  for stage in $seen; do
    i=0 found=""
    for name in $order; do
      if [ "$i" -ge "$at" ] && [ "$name" = "$stage" ]; then found=$i; break; fi
      i=$((i + 1))
    done
    [ -n "$found" ] || fail "stage $stage recorded after a later one (seen: $seen)"
    at=$found
  done
  echo "stage prepared: stages seen: $seen"
  local generation
  generation=$(jq -r 'select(.event == "prepared") | .generation' "$service_log" | tail -1)
  [ -n "$generation" ] || fail "the receiver service never prepared the account"
  jq -e --arg g "$generation" '.generation == $g and .appAccountId == "acct-1"' "$state/account.json" >/dev/null \
    || fail "account.json does not name acct-1 with the prepared generation"
}

stage_tray-account() {
  # Without a tray host the panel opens as a window; its receiving control
  # names the web account the desktop app reported signed in.
  shown "현재 웹 계정 로그인됨" 30 || fail "the tray panel never showed the signed-in web account"
}

# What the service saw of consent request ID, in order: the app's answers
# ("opened", "cancelled", "failed") and the service's end ("ended:OUTCOME").
consent_seen() {
  jq -r --arg id "$1" 'select(.kind == "integratedAuth")
    | if .event == "consentResponse" and .response.requestId == $id then .response.status
      elif .event == "consentEnded" and .requestId == $id then "ended:" + .outcome else empty end' \
    "$service_log" | tr '\n' ' '
}
# consent_walk EXPECTED [ACTION]: a consent request made with the run's
# printed switch, ACTION done once it is opened; the service sees EXPECTED,
# and nothing more while the app's lease is renewed twice after the end (each
# renewal is a tick that reads the request file again).
consent_walk() {
  local expected=$1 action=${2:-} before id
  before=$(jq -s 'map(select(.event == "consentRequest")) | length' "$service_log")
  echo '{}' >"$work/service/consent-trigger.json"
  made() { [ "$(jq -s 'map(select(.event == "consentRequest")) | length' "$service_log")" -gt "$before" ]; }
  until_true 20 made || fail "the service made no consent request: $(grep -m1 consentTriggerRefused "$service_log")"
  id=$(jq -r 'select(.event == "consentRequest") | .request.requestId' "$service_log" | tail -1)
  opened() { case " $(consent_seen "$id")" in *" opened "*) return 0 ;; esac; return 1; }
  until_true 30 opened || fail "the consent request was not opened: $(consent_seen "$id")"
  [ -z "$action" ] || "$action" || fail "the consent window could not be answered ($action)"
  ended() { case "$(consent_seen "$id")" in *ended:*) return 0 ;; esac; return 1; }
  until_true 60 ended || fail "the consent never ended: $(consent_seen "$id")"
  [ ! -e "$shared/request.json" ] || fail "the service left the ended request in place"
  "$MOVRA_E2E_ACCESSIBLE" --gone "AI 연결 동의 취소" $((20 * patience)) >/dev/null || fail "the consent window stayed open"
  local lease renewals
  for renewals in 1 2; do
    lease=$(cat "$shared/app.json" 2>/dev/null)
    lease_renewed() { [ "$(cat "$shared/app.json" 2>/dev/null)" != "$lease" ]; }
    until_true 30 lease_renewed || fail "the desktop app's lease was not renewed after the consent"
  done
  [ "$(consent_seen "$id")" = "$expected " ] \
    || fail "consent request $id: the service saw \"$(consent_seen "$id")\", not \"$expected\""
  echo "stage consent: $(consent_seen "$id")"
}
cancel_consent() { "$MOVRA_E2E_ACCESSIBLE" --in "Movra Desktop" "AI 연결 동의 취소" $((20 * patience)) >/dev/null; }

stage_consent() {
  # The run's switch (scripts/run prints it): the stand-in web app approves on
  # its own, the browser follows the redirect to the service's loopback
  # listener, and the app answers nothing after "opened".
  consent_walk "opened ended:approved"
  # The person cancels: the one answer is "cancelled".
  web_control '{"switches": {"authorize": "wait"}}'
  consent_walk "opened cancelled ended:cancelled" cancel_consent
  web_control '{"switches": {"authorize": "approve"}}'
}

stage_wizard() {
  # The wizard opened from the tray panel connects a Claude Code chat, as a
  # person does: the AI choice, the preparation the service runs, the MCP and
  # chat prompts copied, and the check that finds the chat live.
  press "연결 마법사" 20 || fail "the tray panel offers no connection wizard"
  # Each step is recognised by its instruction, the one line of it that is
  # named (the titles are drawn, not named).
  receiver_shows "현재 채팅을 연결할 AI를 선택하세요" 20 || fail "the wizard did not open on the AI choice"
  press "Claude Desktop Code" 10 || fail "Claude Code could not be chosen"
  # "다음" turns enabled once the service has reported the choice's state.
  press "다음" 20 || fail "the AI choice never let the person go on: $(tail -3 "$service_log")"
  receiver_shows "Claude Code 2.1.328 이상이 필요합니다" 20 || fail "no preparation step for Claude Code"
  shot "$(printf '%02d' $((n + 1)))-wizard-preparation"
  press "업데이트하고 계속" 20 || fail "the preparation could not be started"
  receiver_shows "이 AI 앱을 개발용 모브라 MCP(https://dev.movra.app/mcp)에 연결해 줘." 30 || fail "the finished preparation did not move the wizard on to the MCP step"
  jq -se --arg g "$(jq -r .generation "$state/account.json")" \
    'map(select(.method == "hosts/prepare")) | length == 1 and .[0].params.host == "claude"
      and .[0].params.accountGeneration == $g' "$service_log" >/dev/null \
    || fail "the preparation asked for is not one for Claude Code and the prepared account"
  press "안내문구 복사" 10 || fail "the MCP prompt could not be copied"
  press "다음" 10 || fail "the MCP step did not let the person go on"
  receiver_shows "이 채팅에 고정 수신함을 연결해 요청을 받아 줘." 10 || fail "no chat step"
  press "문구 복사" 10 || fail "the chat prompt could not be copied"
  shot "$(printf '%02d' $((n + 1)))-wizard-chat"
  # The chat the prompt was pasted into connects to this computer.
  echo '{"host": "claude"}' >"$work/service/chat.json"
  press "다음" 10 || fail "the chat step did not let the person go on"
  receiver_shows "방금 연결한 채팅이 이 컴퓨터에서 실시간으로 메시지를 받고 있습니다." 20 \
    || fail "the verify step did not find the connected chat live"
  shot "$(printf '%02d' $((n + 1)))-wizard-verify"
  press "안내 마침" 10 || fail "the wizard could not be finished"
  receiver_shows "Claude Code, 연결됨" 20 || fail "the tray panel does not show Claude Code connected"
}

stage_claude-session() {
  # The relay finds its engine under the password database's home only; here
  # that home is a throw-away folder mounted over it in this private namespace.
  local passwd_home
  passwd_home=$(getent passwd "$(id -u)" | cut -d: -f6)
  mkdir -p -m 700 "$HOME/passwd-home"
  mount --bind "$HOME/passwd-home" "$passwd_home"
  local engine="$passwd_home/.local/share/claude/versions/2.1.328"
  mkdir -p "$(dirname "$engine")"
  cp "$MOVRA_E2E_ENGINE" "$engine"
  chmod 755 "$engine"
  local session_id="0f8fad5b-d9cb-469f-a165-70867728950e" instance
  instance="$(printf 'a%.0s' $(seq 24))$(printf '9%.0s' $(seq 24))"
  local metadata
  metadata=$(jq -cn --arg s "$session_id" --arg i "$instance" \
    '{version:1, session_id:$s, workspace:"/work/project", engine_version:"2.1.328", surface:"terminal",
      instance_id:$i, connection_ticket:"ticket-1"}')
  local receiver="$(system_receiver_app)/Contents/MacOS/MovraDesktopReceiver"
  mkfifo "$work/engine.in" "$work/launcher.in"
  "$engine" "$receiver" "$state" "$metadata" <"$work/engine.in" >"$logs/engine.jsonl" 2>&1 &
  local engine_pid=$!
  exec {engine_in}>"$work/engine.in"
  until_true 20 grep -q '"relay-pid"' "$logs/engine.jsonl" || fail "the engine stand-in never started its relay"
  until_true 20 relay_socket >/dev/null || fail "the relay never opened its socket under $XDG_RUNTIME_DIR"
  local socket
  socket=$(relay_socket)
  [ "$(stat -c %a "$socket")" = 600 ] || fail "the relay socket is $(stat -c %a "$socket"), not 600"
  local challenge=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef
  local bridge="$(system_receiver_app)/Contents/MacOS/MovraOfficialClaudeHostBridge"
  "$MOVRA_E2E_LAUNCHER" "$bridge" "$socket" "$challenge" <"$work/launcher.in" >"$logs/bridge.jsonl" 2>&1 &
  exec {launcher_in}>"$work/launcher.in"
  until_true 20 grep -q '"proof":"' "$logs/bridge.jsonl" || fail "the bridge handed over no proof: $(cat "$logs/bridge.jsonl")"
  local id1 id2
  id1=$(printf '%048d' 1)
  id2=$(printf '%048d' 2)
  jq -cn --arg r "$id1" --arg s "$session_id" --arg i "$instance" \
    '{type:"ready", request_id:$r, session_id:$s, instance_id:$i, context_id:"ctx-1", lease:"lease-1", receiving:true}' >&"$launcher_in"
  jq -cn --arg r "$id2" '{type:"event", request_id:$r, event_id:"ev-2", dispatch_id:"d-1", body:"안녕하세요",
    reply_allowed:true, automatic_response:false}' >&"$launcher_in"
  until_true 20 grep -q '안녕하세요' "$logs/engine.jsonl" || fail "the message never reached the Claude Code session"
  # The session's reply goes back through an rpc child of the engine.
  printf 'rpc %s\n' "$(jq -cn --arg s "$session_id" '{version:1, operation:"reply", session_id:$s, lease:"lease-1",
    reply:{event_id:"ev-2", dispatch_id:"d-1", body:"답장"}}')" >&"$engine_in"
  until_true 20 grep -q '\\"type\\":\\"rpc\\"' "$logs/bridge.jsonl" || fail "the reply never reached the service's end"
  local rpc_id
  rpc_id=$(jq -r 'select(.["from-bridge"]) | .["from-bridge"] | fromjson | select(.type == "rpc") | .request_id' "$logs/bridge.jsonl" | head -1)
  jq -r 'select(.["from-bridge"]) | .["from-bridge"] | fromjson | select(.type == "rpc") | .input.reply.body' "$logs/bridge.jsonl" \
    | grep -qx '답장' || fail "the reply that arrived is not the session's"
  jq -cn --arg r "$rpc_id" '{type:"rpc-result", request_id:$r, result:{status:"success"}}' >&"$launcher_in"
  until_true 20 grep -q '"rpc-exit":0' "$logs/engine.jsonl" || fail "the session never learnt that its reply was delivered"
  exec {engine_in}>&- {launcher_in}>&-
  until_true 20 grep -q '"relay-exit"' "$logs/engine.jsonl" || fail "the relay did not end with its session"
  # The engine runs from under the mounted home: it must be gone before the mount.
  until_true 20 not_running "$engine_pid" || fail "the engine stand-in did not end after its relay"
  umount "$passwd_home"
}

policy_replies() {
  local file
  for file in "$state"/account-policies/*.json; do jq -r '.automaticReplies' "$file" 2>/dev/null; done
}

stage_policy-off() {
  # The service said "on" from the start; the receiver follows it.
  replies_are() { [ "$(policy_replies)" = "$1" ]; }
  replies_on() { if_changed replies "$state"/account-policies/*.json -- replies_are true; }
  until_true 30 replies_on || fail "the receiver's policy never followed the service's \"on\": $(policy_replies)"
  web_control '{"switches": {"automaticReplies": false, "revision": 8}}'
  # The desktop app reads the policy again at its next account check.
  replies_off() { if_changed replies "$state"/account-policies/*.json -- replies_are false; }
  until_true 90 replies_off || fail "the receiver never applied the policy switched off: $(policy_replies)"
}

stage_service-kill() {
  local before pid was_prepared=0
  jq -e '.outcome == "prepared"' "$shared/preparation-status.json" >/dev/null 2>&1 && was_prepared=1
  before=$(service_starts)
  pid=$(jq -r 'select(.kind == "start") | .pid' "$service_log" | tail -1)
  kill -KILL "$pid" || fail "no receiver service to kill"
  more_starts_now() { [ "$(service_starts)" -gt "$before" ]; }
  more_starts() { if_changed starts "$service_log" -- more_starts_now; }
  until_true 30 more_starts || fail "the receiver app never restarted its service"
  if [ $was_prepared = 1 ]; then
    # The restarted service keeps the prepared account (account.json), and
    # the desktop app holds the preparation again once its heartbeat (every
    # 5 s) sees the same receiver: the settings window says so. A heartbeat
    # that fell into the gap leaves the missing owner in the diagnostic
    # record, which keeps it until the next preparation. Each heartbeat
    # renews the owner lease: a lease renewed after the restart is one that
    # has seen the new service.
    local lease
    lease=$(cat "$shared/app.json" 2>/dev/null)
    lease_renewed() { [ "$(cat "$shared/app.json" 2>/dev/null)" != "$lease" ]; }
    until_true 30 lease_renewed || fail "the desktop app's heartbeat never renewed its lease after the restart"
    shown "현재 계정의 연결 준비가 완료되었습니다" 30 || fail "the settings window no longer shows the preparation done"
    jq -e '.outcome == "prepared" or (.outcome == "failed" and .stage == "context" and .errorKind == "ownerUnavailable")' \
      "$shared/preparation-status.json" >/dev/null \
      || fail "the preparation record after the restart: $(cat "$shared/preparation-status.json")"
  fi
  test -n "$(receiver_pids)" || fail "the receiver app ended with its service"
}

desktop_build() { system_plist_build "$(system_app)/Contents/Info.plist"; }

stage_update-published() {
  # Before anything is published the host serves a feed that offers nothing,
  # which the app reads without a failure.
  feed_read() { grep -q '"path":"/good/appcast.xml"' "$logs/update-host.log"; }
  until_true 40 feed_read || fail "the app never read the update feed"
  ! grep '"path":"/good/appcast.xml"' "$logs/update-host.log" | grep -qv '"status":200' \
    || fail "the update host did not serve the feed before the first publish: $(grep appcast "$logs/update-host.log" | head -3)"
  ! grep -q "update feed read failed" "$logs/desktop.log" \
    || fail "the app failed to read the feed before the first publish: $(grep -m1 "update feed read failed" "$logs/desktop.log")"
  system_publish 2 || fail "build 2 could not be published"
  curl -sf --cacert "$MOVRA_SYSTEM_BUILD/test-https/ca.pem" https://updates.dev.movra.app/good/appcast.xml \
    | grep -q 'build="2"' || fail "the update host does not serve the published feed"
}

stage_offer-shown() {
  # The test bundle reads the feed every 10 s (its MovraUpdateCheckInterval).
  offered() { if_changed offer "$state/desktop-update.json" -- jq -e '.build == "2"' "$state/desktop-update.json" >/dev/null 2>&1; }
  until_true 40 offered || fail "no offer of build 2 after the feed was published"
  grep -q '"path":"/good/appcast.xml","status":200' "$logs/update-host.log" \
    || fail "update-host.log does not show the feed served"
}

old_receivers=""
old_services=""
old_processes=""
stage_quit-for-update() {
  # What runs of build 1, to be found ended: the new build opens its own.
  old_receivers=$(receiver_pids)
  old_services=$(jq -r 'select(.kind == "start") | .pid' "$service_log")
  [ -n "$old_receivers" ] || fail "no receiver app runs before the update"
  holds_marker "$SYSTEM_DESKTOP_PID" || fail "the desktop app does not hold the descriptor it inherited"
  local held
  held=$(marker_held_beside "$SYSTEM_DESKTOP_PID")
  [ -z "$held" ] || fail "processes the desktop app started hold its inherited descriptor: $held"
  local receiver
  for receiver in $old_receivers; do
    writes_to "$receiver" "$logs/desktop.log" || fail "the receiver app (pid $receiver) does not write to desktop.log"
  done
  # Everything of build 1, the web engine's processes included: none may outlive the install.
  old_processes="$(system_pids) $(engine_pids)"
  # The page "update" of the app's own scheme, handed to the running app by a
  # second launch: the person's "install".
  "$(system_app)/Contents/MacOS/MovraDesktop" movra-dev://update >>"$logs/desktop-second.log" 2>&1 \
    || fail "the second launch did not hand the update page over"
  desktop_gone() { ! kill -0 "$SYSTEM_DESKTOP_PID" 2>/dev/null; }
  until_true 90 desktop_gone || fail "the desktop app did not quit for the update"
}

stage_receivers-stopped() {
  all_ended() {
    local pid
    for pid in "$@"; do ! kill -0 "$pid" 2>/dev/null || return 1; done
  }
  until_true 45 all_ended $old_receivers || fail "receiver apps of build 1 still run: $old_receivers"
  until_true 10 all_ended $old_services || fail "a receiver service of build 1 still runs"
}

stage_bundle-swapped() {
  swapped() { [ "$(desktop_build)" = 2 ]; }
  until_true 30 swapped || fail "the bundle in place is still build $(desktop_build)"
  grep -q '"path":"/good/archives/Movra-Desktop-2.tar.xz","status":200,"finished":true' "$logs/update-host.log" \
    || fail "update-host.log does not show the archive served"
  "$MOVRA_SYSTEM_BUILD/tools/codesign/movra-codesign" verify "$(system_app)" >/dev/null \
    || fail "the bundle in place does not verify"
}

relaunched_pid=""
stage_relaunched() {
  find_relaunched() {
    local pid
    for pid in $(system_pids); do
      [ "$(readlink "/proc/$pid/exe")" = "$(system_app)/Contents/MacOS/MovraDesktop" ] || continue
      tr '\0' '\n' <"/proc/$pid/cmdline" | grep -qx -- '--movra-update-relaunch' && { relaunched_pid=$pid; return 0; }
    done
    return 1
  }
  until_true 30 find_relaunched || fail "the new build was not started with --movra-update-relaunch"
  # The person asked for the install: the new build comes back in front of
  # them with its window and the notice of the update.
  tr '\0' '\n' <"/proc/$relaunched_pid/cmdline" | grep -qx -- '--movra-update-foreground' \
    || fail "the install the person asked for relaunched the new build in the background"
  shown "앱이 업데이트됐습니다" 60 || fail "the relaunched build never showed the notice of the update"
  "$MOVRA_E2E_ACCESSIBLE" --in "Movra Desktop" "확인" $((10 * patience)) >/dev/null || fail "the notice could not be closed"
  # Nothing of build 1 lives on beside the new build.
  old_gone() {
    local pid
    for pid in $old_processes; do [ "$pid" = "$relaunched_pid" ] || not_running "$pid" || return 1; done
  }
  until_true 30 old_gone || fail "processes of build 1 still run: $(for p in $old_processes; do
    not_running "$p" || printf '%s %s; ' "$p" "$( { tr '\0' ' ' <"/proc/$p/cmdline"; } 2>/dev/null)"; done)"
  ! holds_marker "$relaunched_pid" || fail "the new build holds the descriptor build 1 inherited"
  writes_to "$relaunched_pid" "$logs/desktop.log" || fail "the new build does not write to desktop.log"
}

stage_receiver-reopened() {
  [ -n "$relaunched_pid" ] || fail "no relaunched desktop app to follow (walk the relaunched stage first)"
  local receiver_info="$(system_receiver_app)/Contents/Info.plist"
  [ "$(system_plist_build "$receiver_info")" = 2 ] \
    || fail "the receiver app in place is build $(system_plist_build "$receiver_info")"
  # The new desktop app opens the receiver of its own bundle (receiver_pids
  # names only processes of the tree in place, not the retired one), which
  # starts its service again and takes the preparation up.
  has_receiver() { [ -n "$(receiver_pids)" ]; }
  until_true 60 has_receiver || fail "the new build never opened the receiver app"
  service_running() {
    local pid
    for pid in $(jq -r 'select(.kind == "start") | .pid' "$service_log"); do kill -0 "$pid" 2>/dev/null && return 0; done
    return 1
  }
  until_true 30 service_running || fail "the reopened receiver never started its service"
  local held receiver
  held=$(marker_held_beside "")
  [ -z "$held" ] || fail "processes of the new build hold the descriptor build 1 inherited: $held"
  for receiver in $(receiver_pids); do
    writes_to "$receiver" "$logs/desktop.log" || fail "the reopened receiver app (pid $receiver) does not write to desktop.log"
  done
  kill -0 "$relaunched_pid" 2>/dev/null || fail "the relaunched desktop app ended"
  until_true 60 if_changed reprepared "$shared/preparation-status.json" -- \
    jq -e --argjson pid "$relaunched_pid" '.outcome == "prepared" and .mainPid == $pid' \
    "$shared/preparation-status.json" >/dev/null \
    || fail "the new build did not take the preparation up: $(cat "$shared/preparation-status.json" 2>/dev/null)"
  # Build 1 stays beside build 2 only while something of it still runs.
  # A link left there counts as something left: -e alone follows it.
  retired_gone() { [ ! -e "$(system_app).retired" ] && [ ! -L "$(system_app).retired" ]; }
  until_true 90 retired_gone || fail "the tree of build 1 is still beside the new build"
  grep -q "removed the build the last update replaced" "$logs/desktop.log" \
    || fail "desktop.log does not say that build 1 was removed"
  open_settings
}

# Cross-checks at the end.
check_modes() {
  local bad
  bad=$(find "$state" \( -type d ! -perm 700 \) -o \( -type f ! -perm 600 \) 2>/dev/null)
  [ -z "$bad" ] || fail "shared files or folders without their exact mode: $(stat -c '%a %n' $bad | tr '\n' ';')"
}
check_no-token() {
  # The stand-in web app's tokens, as the receiver service's stand-in logged
  # them when the bootstrap request reached it (its log is the test's own,
  # outside the home); none may remain anywhere under the throw-away home.
  local tokens token shape='\(access\|refresh\)-[A-Za-z0-9_-]\{32\}'
  tokens=$(grep -o "$shape" "$service_log" 2>/dev/null | sort -u || true)
  for token in $tokens; do
    ! grep -rqsF "$token" "$HOME" || fail "a token lies on disk: $(grep -rlsF "$token" "$HOME" | head -3)"
  done
  ! grep -rqs "$shape" "$HOME" || fail "something shaped like a token lies on disk: $(grep -rls "$shape" "$HOME" | head -3)"
  echo "check no-token: $(echo $tokens | wc -w) token(s) handed out, none on disk"
}
check_nothing-running() {
  system_stop
  stop_screen
  local left
  left=$(system_pids)
  [ -z "$left" ] || fail "still running: $(for p in $left; do tr '\0' ' ' <"/proc/$p/cmdline"; echo; done)"
  for pid in "$SYSTEM_WEB_PID" "$SYSTEM_UPDATES_PID"; do
    ! kill -0 "$pid" 2>/dev/null || fail "a stand-in is still running (pid $pid)"
  done
  # Whatever ran under this home (relays and bridges included), apart from
  # this run's own shells and session bus with its Secret Service and
  # accessibility bus.
  local ancestors=" $$ " p=$$
  while [ "$p" -gt 1 ]; do
    p=$(awk '{print $4}' "/proc/$p/stat" 2>/dev/null || echo 1)
    ancestors+="$p "
  done
  local environ
  for environ in $(grep -lzxF "HOME=$HOME" /proc/[0-9]*/environ 2>/dev/null); do
    p=${environ%/environ}
    case "$ancestors" in *" ${p#/proc/} "*) continue ;; esac
    case "$(readlink "$p/exe" 2>/dev/null)" in
      */gnome-keyring-daemon | */dbus-daemon | */at-spi-bus-launcher | */at-spi2-registryd | */bash | */grep | "") ;;
      *) fail "left running: $( { tr '\0' ' ' <"$p/cmdline"; } 2>/dev/null)" ;;
    esac
  done
}

started=$(now_ms)
start_screen
n=0
for current in $MOVRA_E2E_STAGES; do
  t0=$(now_ms)
  "stage_$current"
  echo "stage $current: ok ($(( $(now_ms) - t0 )) ms)"
  n=$((n + 1))
  shot "$(printf '%02d' $n)-$current"
done
# The last pictures are made before the check that nothing of this run is left.
wait_converters
for current in modes no-token nothing-running; do
  t0=$(now_ms)
  "check_$current"
  echo "check $current: ok ($(( $(now_ms) - t0 )) ms)"
done
echo "e2e: the road held, $(( $(now_ms) - started )) ms"
