#!/usr/bin/env bash
# The program's remote-access side against the fake edge, all on loopback:
# with an edge named and access from anywhere on, tavric-app starts its
# framework node from its own node key, registers (first_launch once, the
# name cached owner-only), asks for the host policy under the name its node
# key gives, joins the edge roster and installs its
# authorisation state. The registered edge's relayed offer reaches the
# signaling (an unknown capability refused at its reservation), its source
# offer the source route (refused 403 without a subject), and its
# TavricConnect call and the node's built-in NodeInfo "describe" are served,
# while an edge off the roster is refused at the stream and gets 16. Remote access off stops the state ("authz
# lifecycle stopped" with its counts, then 14), on starts it again; access
# from anywhere off gives every call 16 "From-anywhere access is off". A
# restart on the same state folder reopens the node's stores under the same
# node id and uses the cached name, and the node's clock continues from the
# time it reserved in "hlc.mark" (assessed for health at its first tick);
# with access from anywhere saved off, a restart starts no node and
# registers nothing until the owner switches it on, even with the launcher
# asking for access. With no edge named the
# program keeps to the LAN and starts no node; with access from anywhere
# off it starts none until the owner switches it on, then registers without
# a restart. In reference mode the program starts the same side once and its
# stop ends it.
#   remote_side_test.sh <tavric-app> <tavric_fake_edge>
set -euo pipefail
app="$1"
edge_bin="$2"
work="$(mktemp -d)"
export HOME="$work/home"
settings_dir="$HOME/Library/Application Support/com.ilvex.tavric-desktop"
mkdir -p "$settings_dir"
printf '{"page_port": 0}' >"$settings_dir/settings.json"
unset TAVRIC_WEB_WT TAVRIC_HOST_CONTROL_MODE TAVRIC_EDGE_BOOTSTRAP_URL TAVRIC_TEST_EDGE_NODE TAVRIC_TEST_EDGE_CA_FILE
export TAVRIC_VELID=1 NO_COLOR=1
# The capability the edges relay; no log may hold it.
capability="$(printf 'e%.0s' $(seq 64))"
pids=()       # the programs started, stopped with SIGTERM at the end
edge_pids=()  # the edges, which end (and stop their HTTPS servers) once their input closes
cleanup() {
  for p in "${pids[@]}"; do
    if kill -0 "$p" 2>/dev/null; then kill -TERM "$p" 2>/dev/null || true; fi
  done
  exec 5>&- 7>&-
  for p in "${edge_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.log "$work"/*.err; do
    [ -f "$f" ] || continue
    echo "--- $f" >&2
    tail -n 60 "$f" >&2
  done
  exit 1
}

# An edge process on fds (in, out); its first lines say where it is.
start_edge() {
  local name="$1" in_fd="$2" out_fd="$3"
  mkfifo "$work/$name.in" "$work/$name.out"
  "$edge_bin" <"$work/$name.in" >"$work/$name.out" 2>"$work/$name.err" &
  edge_pids+=($!)
  eval "exec $in_fd>\"\$work/\$name.in\" $out_fd<\"\$work/\$name.out\""
  local key value
  while IFS=' ' read -r -t 60 -u "$out_fd" key value; do
    case "$key" in
      bootstrap_url) printf -v "${name}_url" '%s' "$value" ;;
      ca_file) printf -v "${name}_ca" '%s' "$value" ;;
      edge) printf -v "${name}_node" '%s' "$value" ;;
      ready) return 0 ;;
    esac
  done
  fail "the fake edge $name did not start"
}
# One command to an edge, its one-line answer in $reply.
ask() {
  local in_fd="$1" out_fd="$2"
  shift 2
  printf '%s\n' "$*" >&"$in_fd"
  IFS= read -r -t 60 -u "$out_fd" reply || fail "no answer to \"$*\""
}

# The program with the given environment; its output is read through fd 4
# until `drain_app` hands it to a background reader.
start_app() {
  local log="$1"
  shift
  rm -f "$work/app.lines" "$work/shell"
  mkfifo "$work/app.lines" "$work/shell"
  env "$@" TAVRIC_SHELL_CONTROL="$work/shell" "$app" >"$work/app.lines" 2>"$work/$log.err" &
  app_pid=$!
  pids+=("$app_pid")
  exec 4<"$work/app.lines" 9>"$work/shell"
  app_log="$work/$log.log"
}
# A command to the program's shell as the host window sends it; waits for its answer.
shell() {
  printf 'invoke host %s\n' "$1" >&9
  wait_for "shell control answer command=\"${1%% *}\""
}
# Reads the program's lines until one holds `pattern`; that line is in $line.
wait_for() {
  local pattern="$1" deadline=$((SECONDS + 60))
  while [ "$SECONDS" -lt "$deadline" ] && IFS= read -r -t 60 -u 4 line; do
    printf '%s\n' "$line" >>"$app_log"
    if [[ "$line" == *"$pattern"* ]]; then return 0; fi
  done
  fail "the program never logged \"$pattern\""
}
# The same, for a line that may have been read already (while waiting for another).
logged() {
  local seen
  if seen="$(grep -F -m1 -- "$1" "$app_log")"; then
    line="$seen"
  else
    wait_for "$1"
  fi
}
drain_app() {
  cat <&4 >>"$app_log" &
  drain_pid=$!
  exec 4<&-
}
stop_app() {
  exec 9>&-
  kill -INT "$app_pid"
  local rc=0
  wait "$app_pid" || rc=$?
  wait "$drain_pid" || true
  [ "$rc" -eq 0 ] || fail "the program ended with $rc after SIGINT"
}
# The local name a node key gives (BLAKE3 of its 32 bytes: adjective from bytes 0-1, nouns from bytes 2 and 4), worked
# out here independently of the program.
friendly_name() {
  local adjectives=(amber azure bold brave bright brisk calm clever coral cosmic crisp dapper eager fair fleet gentle
    golden happy ivory jade jolly keen lively lunar merry mellow noble olive placid plucky proud quiet rapid royal ruby
    sage scarlet silver sunny swift teal tidy vivid warm witty zesty cobalt copper)
  local nouns=(harbor falcon cedar river meadow summit canyon ember comet willow otter heron maple delta fjord grove
    lagoon marsh pebble quartz raven spruce thistle vale birch cove dune elm fern glade isle kelp lark moss oak pine reef
    sage tide wren aspen brook cliff drift field gust hill inlet knoll ledge mesa nook orchard prairie ridge shoal trail
    vista wisp basin creek frost haven lotus)
  local h
  # shellcheck disable=SC2059 # the format is the key's bytes as \x escapes
  h="$(printf "$(sed 's/../\\x&/g' <<<"$1")" | b3sum --no-names)"
  printf '%s-%s-%s' "${adjectives[$(((16#${h:0:2} + 256 * 16#${h:2:2}) % 48))]}" "${nouns[$((16#${h:4:2} % 64))]}" \
    "${nouns[$((16#${h:8:2} % 64))]}"
}
field() {  # field <name>: its quoted value in $line
  [[ "$line" =~ $1=\"([^\"]*)\" ]] || fail "no $1 in: $line"
  printf '%s' "${BASH_REMATCH[1]}"
}

start_edge edge 5 6
start_edge stranger 7 8
stranger_id="${stranger_node%%@*}"
edge_env=(TAVRIC_EDGE_BOOTSTRAP_URL="$edge_url" TAVRIC_TEST_EDGE_NODE="$edge_node" TAVRIC_TEST_EDGE_CA_FILE="$edge_ca")

# 1. Access on with an edge named: the node starts, registers and joins the roster.
start_app first "${edge_env[@]}"
wait_for "Actor Velid RPC and signaling ready; edge roster fail-closed"
wait_for "the remote-access node serves on loopback only"
host_id="$(field node_id)"
host_addr="$(field addrs)"
host_addr="${host_addr%%,*}"
# The node's folder is owner-only and keeps its clock mark and the port it bound.
[ "$(stat -c %a "$settings_dir")" = "700" ] || fail "the node folder is not owner-only"
[ -s "$settings_dir/hlc.mark" ] || fail "the node keeps no hlc.mark"
# Its blob store keeps its database and its content there too.
[ -f "$settings_dir/blobs.db" ] || fail "the node keeps no blobs.db"
[ -d "$settings_dir/data" ] && [ -d "$settings_dir/temp" ] || fail "the blob store has no data and temp folders"
grep -q '"schema": "velid.bind-ports"' "$settings_dir/bind-ports.json" || fail "no bind-port record"
grep -q "\"v4\": ${host_addr##*:}\$" "$settings_dir/bind-ports.json" ||
  fail "the bind-port record does not hold the bound port ${host_addr##*:}: $(cat "$settings_dir/bind-ports.json")"
wait_for "edge roster synced edges=1"
ask 5 6 calls
[ "$reply" = "first_launch 1 startup 1" ] || fail "desktop calls: $reply"
[ "$(cat "$settings_dir/host-name")" = "calm-heron" ] || fail "host-name not cached"
[ "$(stat -c %a "$settings_dir/host-name")" = "600" ] || fail "host-name is not owner-only"
# The host policy is asked for under the name the node key gives, not the allocated one; with none published, new
# remote sign-in stays off.
logged "Edge host policy unavailable; new remote sign-in is disabled"
ask 5 6 policy_hosts
[[ "$reply" == "hosts $(friendly_name "$host_id")"* ]] || fail "the host policy was asked for as: $reply"

# 2. The registered edge's relayed offer reaches the host's signaling; a stranger's is refused.
ask 5 6 host "$host_id@$host_addr"
[ "$reply" = ok ] || fail "edge host: $reply"
ask 5 6 relay "$host_id"
# The state is installed: an unknown capability is refused at its reservation.
[[ "$reply" == "relayed 503 "*"admission unavailable" ]] || fail "the rostered edge's offer: $reply"
# Its source offer reaches the host's source route, which refuses one without a subject.
ask 5 6 sources "$host_id"
[[ "$reply" == "relayed 403 "*"catalog unavailable" ]] || fail "the rostered edge's source offer: $reply"
ask 7 8 host "$host_id@$host_addr"
ask 7 8 relay "$host_id"
[[ "$reply" == refused* ]] || fail "an edge off the roster was served: $reply"

# 3. TavricConnect: the rostered edge begins a sign-in; a stranger gets 16.
ask 5 6 begin "$host_id"
[ "$reply" = begun ] || fail "begin_identity from the rostered edge: $reply"
ask 7 8 begin "$host_id"
[ "$reply" = "failed rpc error [16]: edge $stranger_id not in admitted roster" ] || fail "a stranger's call: $reply"
# The node answers its built-in NodeInfo beside TavricConnect, behind the same roster.
# Its services are advertised there: TavricConnect, and the signaling it exposes over HTTP ("http:signaling").
ask 5 6 describe "$host_id"
[[ "$reply" == "described $host_id services="* ]] || fail "NodeInfo describe from the rostered edge: $reply"
[[ "$reply" == *'"name":"TavricConnect"'* && "$reply" == *'"name":"http:signaling"'* ]] ||
  fail "the services the node advertises: $reply"
ask 7 8 describe "$host_id"
[ "$reply" = "failed rpc error [16]: edge $stranger_id not in admitted roster" ] || fail "a stranger's describe: $reply"

# 4. Remote access off stops the state (the one transaction counted); on starts it again.
shell 'host_ui_set_access {"on":false}'
logged "authz lifecycle stopped"
[[ "$line" == *'report="StopReport { sessions: 0, capabilities: 0, transactions: 1 }"'* ]] || fail "stop report: $line"
ask 5 6 begin "$host_id"
[ "$reply" = "failed rpc error [14]: host is not accepting connections" ] || fail "a call while stopped: $reply"
shell 'host_ui_set_access {"on":true}'
ask 5 6 begin "$host_id"
[ "$reply" = begun ] || fail "a call after access came back on: $reply"
# The sign-in nonce carries the passkey window the owner set in the host window, in seconds.
shell 'host_ui_set_passkey_minutes {"minutes":7}'
ask 5 6 start "$host_id" edge-session-2 "$(printf 'A%.0s' $(seq 43))"
[[ "$reply" =~ ^begun\ [0-9a-f]{32}\ pk1\.420\.[0-9a-f]{64}$ ]] || fail "the nonce does not carry the owner's 7 minutes: $reply"

# 5. Access from anywhere off: every edge call gets 16 and relayed offers are refused.
shell 'host_ui_set_route {"route":"edge","on":false}'
ask 5 6 begin "$host_id"
[ "$reply" = "failed rpc error [16]: From-anywhere access is off" ] || fail "a call with the edge route off: $reply"
ask 5 6 relay "$host_id"
[[ "$reply" == refused* || "$reply" == "relayed 403 "* ]] || fail "an offer with the edge route off: $reply"
shell 'host_ui_set_route {"route":"edge","on":true}'
drain_app
stop_app
grep -q "velid server shutting down" "$app_log" || fail "the node was not shut down at the stop"
# Its HTTP exposure's lease was published at the start and withdrawn at the stop, both without a word.
grep -q "http lease" "$app_log" && fail "the node's HTTP exposure lease: $(grep -m1 "http lease" "$app_log")"
# The node's clock ran: its health was assessed at its first tick, and the time it reserved ahead is in the node's
# folder as bare decimal digits.
grep -Eq "clock health (changed|degraded)" "$app_log" || fail "the node's clock health was never assessed"
mark="$settings_dir/hlc.mark"
[ -f "$mark" ] || fail "the node's clock left no hlc.mark"
first_mark="$(cat "$mark")"
[[ "$first_mark" =~ ^[1-9][0-9]*$ ]] || fail "hlc.mark does not hold bare digits: $first_mark"

# 6. A restart on the same state folder reopens the node's stores and uses the cached name.
start_app second "${edge_env[@]}"
wait_for "registration: using cached name"
# ... and binds the port of its last run again.
logged "the remote-access node serves on loopback only"
again_addr="$(field addrs)"
[ "${again_addr%%,*}" = "$host_addr" ] || fail "the restarted node bound $again_addr, not its last port $host_addr"
wait_for "edge roster synced edges=1"
drain_app
ask 5 6 calls
[ "$reply" = "first_launch 1 startup 2" ] || fail "desktop calls after the restart: $reply"
stop_app
grep -q "node_id=\"$host_id\"" "$app_log" || fail "the restarted node has another id"
# The restarted clock continued from the mark: what it reserved never went back.
second_mark="$(cat "$mark")"
[[ "$second_mark" =~ ^[1-9][0-9]*$ ]] || fail "hlc.mark after the restart: $second_mark"
[ "$second_mark" -ge "$first_mark" ] || fail "hlc.mark went back from $first_mark to $second_mark"

# 6b. The owner switches access from anywhere off and the program restarts with the launcher still asking for it:
# the saved route holds, so no node starts and nothing registers until the owner switches it on again, which
# registers without another restart.
start_app saved-off "${edge_env[@]}"
wait_for "edge roster synced edges=1"
shell 'host_ui_set_route {"route":"edge","on":false}'
drain_app
stop_app
grep -q '"edge":false' "$settings_dir/access-routes.json" || fail "the edge route was not saved off"
ask 5 6 calls
read -r _ launches_off _ startups_off <<<"$reply"
start_app restarted-off "${edge_env[@]}"
wait_for "Press Ctrl-C to stop."
shell 'host_ui_set_route {"route":"edge","on":true}'
logged "edge roster synced edges=1"
drain_app
ask 5 6 calls
[ "$reply" = "first_launch $launches_off startup $((startups_off + 1))" ] ||
  fail "desktop calls after switching access back on: $reply (before: $launches_off, $startups_off)"
stop_app
switched_at="$(grep -n -m1 -F 'shell control line="invoke host host_ui_set_route' "$app_log" | cut -d: -f1)"
node_at="$(grep -n -m1 -F "velid server started" "$app_log" | cut -d: -f1)"
[ -n "$switched_at" ] && [ -n "$node_at" ] || fail "no switch or no node in the restarted program's log"
[ "$node_at" -gt "$switched_at" ] || fail "a node started before access from anywhere was switched back on"
[ "$(grep -c "velid server started" "$app_log")" = 1 ] || fail "the restarted program started more than one node"

# 7. No edge named: the LAN only, no node.
start_app lan
wait_for "serving the LAN only"
drain_app
stop_app
grep -q "velid server started" "$app_log" && fail "a node started with no edge named"
# Without TAVRIC_LOG_FILE every run's lines also went to the day's file in the home's Logs folder.
daily=("$HOME/Library/Logs"/tavric-desktop.*)
[ "${#daily[@]}" -ge 1 ] && [[ "${daily[0]##*/}" =~ ^tavric-desktop\.[0-9]{4}-[0-9]{2}-[0-9]{2}\.log$ ]] ||
  fail "no daily log file in $HOME/Library/Logs: ${daily[*]}"
grep -q -F "edge roster synced edges=1" "${daily[@]}" || fail "the daily log file does not hold the runs' lines"

# 8. A host whose access from anywhere is off starts no node; switching it on starts the node live.
export HOME="$work/home-off"
mkdir -p "$HOME/Library/Application Support/com.ilvex.tavric-desktop"
cp "$settings_dir/settings.json" "$HOME/Library/Application Support/com.ilvex.tavric-desktop/"
start_app off -u TAVRIC_VELID "${edge_env[@]}"
wait_for "Press Ctrl-C to stop."
grep -q "velid server started" "$app_log" && fail "a node started with access from anywhere off"
shell 'host_ui_set_route {"route":"edge","on":true}'
logged "edge roster synced edges=1"
drain_app
stop_app

# 9. Reference mode composes the same side: started once access from anywhere is on, it registers, joins the
# roster and installs its authorisation state; the edge route off leaves the node up (its calls refused) and on
# serves them again without a second start; the host's stop shuts the node down.
export HOME="$work/home-ref"
mkdir -p "$HOME/Library/Application Support/com.ilvex.tavric-desktop"
cp "$settings_dir/settings.json" "$HOME/Library/Application Support/com.ilvex.tavric-desktop/"
ask 5 6 calls
read -r _ launches _ startups <<<"$reply"
start_app reference TAVRIC_HOST_CONTROL_MODE=reference "${edge_env[@]}"
wait_for "Velid node up"
ref_id="$(field node_id)"
[ "$ref_id" != "$host_id" ] || fail "the reference host reused the first host's node key"
wait_for "the remote-access node serves on loopback only"
ref_addr="$(field addrs)"
ref_addr="${ref_addr%%,*}"
wait_for "edge roster synced edges=1"
ask 5 6 calls
[ "$reply" = "first_launch $((launches + 1)) startup $((startups + 1))" ] || fail "desktop calls in reference mode: $reply"
[ "$(stat -c %a "$HOME/Library/Application Support/com.ilvex.tavric-desktop/host-name")" = "600" ] ||
  fail "the reference host's host-name is not owner-only"
ask 5 6 host "$ref_id@$ref_addr"
ask 5 6 relay "$ref_id"
[[ "$reply" == "relayed 503 "*"admission unavailable" ]] || fail "the rostered edge's offer in reference mode: $reply"
ask 5 6 sources "$ref_id"
[[ "$reply" == "relayed 403 "*"catalog unavailable" ]] || fail "the rostered edge's source offer in reference mode: $reply"
ask 5 6 begin "$ref_id"
[ "$reply" = begun ] || fail "begin_identity in reference mode: $reply"
ask 7 8 host "$ref_id@$ref_addr"
ask 7 8 begin "$ref_id"
[ "$reply" = "failed rpc error [16]: edge $stranger_id not in admitted roster" ] || fail "a stranger in reference mode: $reply"
shell 'host_ui_set_access {"on":false}'
logged "authz lifecycle stopped"
ask 5 6 begin "$ref_id"
[ "$reply" = "failed rpc error [14]: host is not accepting connections" ] || fail "reference, access off: $reply"
shell 'host_ui_set_access {"on":true}'
shell 'host_ui_set_route {"route":"edge","on":false}'
ask 5 6 begin "$ref_id"
[ "$reply" = "failed rpc error [16]: From-anywhere access is off" ] || fail "reference, edge route off: $reply"
shell 'host_ui_set_route {"route":"edge","on":true}'
ask 5 6 begin "$ref_id"
[ "$reply" = begun ] || fail "reference, edge route back on: $reply"
drain_app
stop_app
[ "$(grep -c "Velid node up" "$app_log")" = 1 ] || fail "the reference side started more than once"
grep -q "Velid serve loop exited" "$app_log" && fail "the reference side failed"
grep -q "Actor Velid RPC" "$app_log" && fail "the reference host started the actor's side"
grep -q "velid server shutting down" "$app_log" || fail "the reference host's stop left the node up"
# With no edge named the reference host keeps to the LAN too.
printf '{"page_port": 0, "video_width": 1920, "encoder": "software", "base_mbps": 30}' \
  >"$HOME/Library/Application Support/com.ilvex.tavric-desktop/settings.json"
start_app reference-lan TAVRIC_HOST_CONTROL_MODE=reference
wait_for "serving the LAN only"
# The reference listener says where it serves, with the settings' width and encoder and its B3 rates.
logged "► serving via Velid web (sole listener) — open https://<this-host>:"
[[ "$line" == *'video_width=1920 encoder="software"'* ]] || fail "the serving line does not carry the settings: $line"
logged "► B3 settings: ZERO-COPY base 30Mbps"
drain_app
stop_app
grep -q "velid server started" "$app_log" && fail "a reference host started a node with no edge named"

for f in "$work"/*.log "$work"/*.err "$work"/home*/Library/Logs/*; do
  if grep -q "$capability" "$f"; then fail "$f holds the relayed capability"; fi
done
echo "PASS"
