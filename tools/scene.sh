# The demo's scene, sourced by tools/demo (and by any tool that runs the filter the same way): the filter daemon
# in a throwaway pair of network namespaces (documentation addresses only), with its own private bus, local update
# server, DNS responder and web servers.
#
#   client namespace: the filter daemon ("the extension"), the local update server (also the management console
#                     and the geo-IP service) on 127.0.0.1, and whatever the caller connects with
#   peer namespace:   web servers 203.0.113.40 (news.example), 203.0.113.50 (ads.example.com, which the sample
#                     filters list as Advertising), 198.51.100.66 (c2.example, an address the sample blocks list
#                     as a botnet controller) and 203.0.113.70 (minsk.example, which the geo-IP table places in
#                     Belarus, a country the console's settings block), and a DNS responder answering those names
#
# Before sourcing, set ROOT (the source tree) and BUILD (a build tree holding the programs); SCENE_DNS_EXTRA
# (an array of NAME=ADDRESS) adds names for the DNS responder to answer. Call scene_init
# first; it arranges for scene_cleanup to run at exit. Every long-running program starts in a session of its own,
# so that Ctrl+C at the terminal reaches the calling script alone, which decides what to stop.

SCENE_DAEMON=$BUILD/com_tarnwick_macos_agent_filter/com.tarnwick.macos.agent.filter
SCENE_TESTSERVER=$BUILD/tools/testservers/tarnwick-testserver
SCENE_RULES_PACK=$BUILD/tools/rules-pack/rules-pack
SCENE_UPDATE_SIGN=$BUILD/tools/update-sign/update-sign
SCENE_PEER_WEB=$BUILD/tests/support/peer_web/tw_peer_web
SCENE_BUNDLE=$BUILD/bundle/Tarnwick.app
# The peer's web servers.
SCENE_HOSTS="203.0.113.40 203.0.113.50 198.51.100.66 203.0.113.70"
# How long the scene waits for a service to be ready before it gives up (generous: the machine may be busy).
READY_TENTHS=300

say() { printf '\n== %s\n' "$*"; }
indent() { sed 's/^/   /'; }
# Gives up: what was not ready, and the end of its log.
not_ready() {
    echo "   $1 was not ready within $((READY_TENTHS / 10)) s; the end of $2:" >&2
    tail -15 "$2" 2>/dev/null | indent >&2
    exit 1
}
# Waits up to $1 tenths of a second for the command to succeed.
wait_until() {
    local tries=$1
    shift
    for _ in $(seq "$tries"); do
        if "$@" >/dev/null 2>&1; then return 0; fi
        sleep 0.1
    done
    return 1
}
in_client() { ip netns exec "$CLIENT" "$@"; }
# Starts a program in the background, in a session of its own, with its output in a log; its id goes to
# SCENE_PIDS (stopped by scene_cleanup) and to LAST_PID. (setsid runs the program in place, so the id is its own.)
start_service() {
    local log=$1
    shift
    setsid "$@" >"$log" 2>&1 </dev/null &
    LAST_PID=$!
    SCENE_PIDS+=("$LAST_PID")
}
# Whether the process runs (a process that ended but was not waited for yet does not).
running() {
    local state
    state=$(ps -o stat= -p "$1" 2>/dev/null) && [ -n "$state" ] && [ "${state:0:1}" != Z ]
}
daemon_logged() { grep -qF -- "$1" "$WORK/daemon.log"; }

scene_init() {
    local tag=$$
    CLIENT=twdemo-client-$tag
    PEER=twdemo-peer-$tag
    SCENE_VC=twdc$tag
    SCENE_VP=twdp$tag
    WORK=$(mktemp -d /tmp/tarnwick-demo.XXXXXX)
    SCENE_PIDS=()
    DAEMON_PID=
    # Everything the extension keeps, and the bus and configuration it uses, are the scene's own.
    export TARNWICK_CONTAINER_ROOT=$WORK/containers
    export TARNWICK_BUS_ADDRESS=unix:path=$WORK/bus
    export TARNWICK_CONFIG=$WORK/tarnwick.conf
    export TARNWICK_LOG_STDERR=1
    trap scene_cleanup EXIT
}

# The tray helpers that an app of the scene launched into the session bus $SESSION_ADDRESS, one id a line.
scene_helper_pids() {
    local proc exe
    [ -n "${SESSION_ADDRESS:-}" ] || return 0
    for proc in /proc/[0-9]*; do
        exe=$(readlink "$proc/exe" 2>/dev/null) || continue
        [ "${exe##*/}" = TarnwickHelper ] || continue
        if tr '\0' '\n' <"$proc/environ" 2>/dev/null | grep -qxF "DBUS_SESSION_BUS_ADDRESS=$SESSION_ADDRESS"; then
            echo "${proc#/proc/}"
        fi
    done
}

# The helpers outlive the app by design, not the scene.
scene_end_helpers() {
    local pid
    for pid in $(scene_helper_pids); do kill "$pid" 2>/dev/null || true; done
}

scene_cleanup() {
    exec 7>&- 2>/dev/null || true
    scene_end_helpers
    # The extension first, and given time to take its rules away, before what it talks to goes.
    if [ -n "$DAEMON_PID" ]; then
        kill -TERM "$DAEMON_PID" 2>/dev/null || true
        wait_until "$READY_TENTHS" eval '! running "$DAEMON_PID"' || kill -KILL "$DAEMON_PID" 2>/dev/null || true
    fi
    for p in "${SCENE_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    ip netns delete "$CLIENT" 2>/dev/null || true
    ip netns delete "$PEER" 2>/dev/null || true
    rm -rf "/etc/netns/$CLIENT" "$WORK"
}

# The two namespaces, the link between them, the peer's addresses and the client's resolver.
scene_network() {
    ip netns add "$CLIENT"
    ip netns add "$PEER"
    ip link add "$SCENE_VC" netns "$CLIENT" type veth peer name "$SCENE_VP" netns "$PEER"
    ip -n "$CLIENT" link set lo up
    ip -n "$PEER" link set lo up
    ip -n "$CLIENT" addr add 192.0.2.1/24 dev "$SCENE_VC"
    ip -n "$PEER" addr add 192.0.2.2/24 dev "$SCENE_VP"
    ip -n "$CLIENT" link set "$SCENE_VC" up
    ip -n "$PEER" link set "$SCENE_VP" up
    ip -n "$CLIENT" route add default via 192.0.2.2
    for host in $SCENE_HOSTS; do ip -n "$PEER" addr add "$host/32" dev lo; done
    mkdir -p "/etc/netns/$CLIENT"
    echo "nameserver 192.0.2.2" >"/etc/netns/$CLIENT/resolv.conf"
}

# The peer's web servers and DNS responder, each ready before the first connection: each says so once it listens,
# and the web server answers the client namespace (the first packets over a fresh link wait for neighbour
# discovery).
scene_peer_services() {
    start_service "$WORK/web.log" ip netns exec "$PEER" "$SCENE_PEER_WEB" --port 80
    start_service "$WORK/dns.log" ip netns exec "$PEER" "$ROOT/tools/dns-responder" 192.0.2.2 \
        news.example=203.0.113.40 ads.example.com=203.0.113.50 c2.example=198.51.100.66 minsk.example=203.0.113.70 \
        ${SCENE_DNS_EXTRA[@]+"${SCENE_DNS_EXTRA[@]}"}
    wait_until "$READY_TENTHS" grep -q "tw_peer_web: listening" "$WORK/web.log" ||
        not_ready "the web server" "$WORK/web.log"
    wait_until "$READY_TENTHS" grep -q "dns-responder: answering" "$WORK/dns.log" ||
        not_ready "the DNS responder" "$WORK/dns.log"
    for host in $SCENE_HOSTS; do
        wait_until "$READY_TENTHS" in_client curl -s -o /dev/null -m 5 "http://$host/" ||
            not_ready "the web server at $host" "$WORK/web.log"
    done
    wait_until "$READY_TENTHS" in_client getent hosts news.example || not_ready "the DNS responder" "$WORK/dns.log"
}

# The private bus that stands in for the system bus.
scene_bus() {
    start_service "$WORK/bus.log" dbus-daemon --config-file="$ROOT/tests/data/dbus/private-bus.conf" --nofork \
        --nopidfile --address="$TARNWICK_BUS_ADDRESS"
    wait_until "$READY_TENTHS" test -S "$WORK/bus" || not_ready "the bus" "$WORK/bus.log"
}

# Starts a local HTTPS server (update server, management console and geo-IP service) with the scene's data: the
# packed sample rules under /privacy/mac/, the demo console's answers (tools/testservers/demo/: the global lists
# of the tests' fixtures, and a computer's settings that block Belarus and North Korea, outside training mode), the
# geo table, and any further arguments (more --files PREFIX=DIR). Writes the installation configuration that points
# at it.
#   scene_server <client|host> <name> <configuration file> [server arguments...]
scene_server() {
    local where=$1 name=$2 config=$3
    shift 3
    local namespace=()
    [ "$where" = host ] || namespace=(ip netns exec "$CLIENT")
    mkdir -p "$WORK/$name"
    start_service "$WORK/$name.log" "${namespace[@]}" "$SCENE_TESTSERVER" --dir "$WORK/$name" \
        --files "/privacy/mac/=$WORK/rules" --routes "$ROOT/tools/testservers/demo/console-routes.json" \
        --geo "$ROOT/tools/testservers/demo/geo.json" --config-out "$config" "$@"
    # It says so once it listens and has written the configuration.
    wait_until "$READY_TENTHS" grep -q "tarnwick-testserver: listening on" "$WORK/$name.log" ||
        not_ready "the local server ($name)" "$WORK/$name.log"
}

# The sample rules packed as the update server serves them, and the server on the client's loopback (the
# extension's own requests never pass its filter).
scene_update_server() {
    mkdir -p "$WORK/rules"
    for name in filters blocks allow; do
        "$SCENE_RULES_PACK" "$ROOT/tests/data/rules/tarnwick_$name.xml" "$WORK/rules/tarnwick_$name.amc" >/dev/null
    done
    scene_server client server "$TARNWICK_CONFIG"
}

# The filter switched on in its configuration (as the desktop app does it), and the extension in the client
# namespace, filtering once its settings are applied.
scene_daemon() {
    FILTER_CONFIG=$TARNWICK_CONTAINER_ROOT/extension/Q3VN8KT2XW.com.tarnwick.macos.agent.filter/FilterConfiguration.json
    mkdir -p "$(dirname "$FILTER_CONFIG")"
    echo '{"enabled": true, "filterSockets": true, "filterPackets": true}' >"$FILTER_CONFIG"
    # `ip netns exec` mounts a fresh /sys without the cgroup v2 hierarchy a booted machine has: the extension is
    # given it (inside the private mount namespace of `ip netns exec`), so it finds processes from its BPF record.
    # A small shell waits for the extension and keeps its exit status, so that an end nobody asked for is told as
    # what it was.
    rm -f "$WORK/daemon.pid" "$WORK/daemon.status"
    start_service "$WORK/daemon.log" ip netns exec "$CLIENT" sh -c '
        mount -t cgroup2 cgroup2 /sys/fs/cgroup 2>/dev/null
        "$0" &
        echo $! >"$1.pid"
        wait $!
        echo $? >"$1.status"' "$SCENE_DAEMON" "$WORK/daemon"
    wait_until "$READY_TENTHS" test -s "$WORK/daemon.pid" || not_ready "the extension" "$WORK/daemon.log"
    DAEMON_PID=$(cat "$WORK/daemon.pid")
    wait_until "$READY_TENTHS" daemon_logged "Agent: Filter settings applied successfully" ||
        not_ready "the extension's filter" "$WORK/daemon.log"
}

# Stops the extension (SIGTERM), waiting for it to finish (bounded). Sets DAEMON_END to what happened: "stopped"
# (it ended after the signal), "ended <how>" (it had ended before: "with status N" or "by signal S"), or "stuck"
# (it did not end in time and was killed).
scene_stop_daemon() {
    local status
    if ! running "$DAEMON_PID"; then
        wait_until 50 test -s "$WORK/daemon.status" || true
        status=$(cat "$WORK/daemon.status" 2>/dev/null || echo "")
        if [ -z "$status" ]; then
            DAEMON_END="ended"
        elif [ "$status" -gt 128 ]; then
            DAEMON_END="ended by signal $(kill -l "$status" 2>/dev/null || echo $((status - 128)))"
        else
            DAEMON_END="ended with status $status"
        fi
    else
        kill -TERM "$DAEMON_PID" 2>/dev/null || true
        if wait_until "$READY_TENTHS" eval '! running "$DAEMON_PID"'; then
            DAEMON_END=stopped
        else
            kill -KILL "$DAEMON_PID" 2>/dev/null || true
            DAEMON_END=stuck
        fi
    fi
    DAEMON_PID=
}

# The desktop app's side, in this (the host's) namespace, where the client namespace's loopback is out of reach:
# a second local server with the same rules, console and geo answers, and the update feed. Its installation
# configuration is $WORK/app.conf; the app's bundle tree (scene_app_bundle) names its feed.
scene_app_server() {
    local version
    version=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["CFBundleVersion"])' \
        "$SCENE_BUNDLE/Contents/Info.json")
    local short
    short=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["CFBundleShortVersionString"])' \
        "$SCENE_BUNDLE/Contents/Info.json")
    mkdir -p "$WORK/feed"
    # The newest release the feed announces is the one running: "Check for Updates…" finds the app up to date.
    cat >"$WORK/feed/appcast.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0" xmlns:tw="https://tarnwick.com/xml/update/1">
  <channel>
    <title>Tarnwick</title>
    <item>
      <title>Tarnwick $short</title>
      <description>The release this demo runs.</description>
      <enclosure url="https://127.0.0.1/linux/tarnwick_$short-${version}_amd64.deb" length="1"
                 type="application/vnd.debian.binary-package" tw:version="$version" tw:shortVersionString="$short"/>
    </item>
  </channel>
</rss>
EOF
    scene_server host app-server "$WORK/app.conf" --files "/linux/=$WORK/feed"
    SCENE_FEED_URL=$(cat "$WORK/app-server/url")/linux/appcast.xml
}

# A bundle tree of the scene's own (the built one's programs, linked or copied), whose update feed is the app
# server's and whose update key is the scene's: the app reads both from the information dictionary of the bundle
# it runs from.
scene_app_bundle() {
    local tree=$WORK/bundle/Tarnwick.app file
    mkdir -p "$WORK/bundle"
    (cd "$SCENE_BUNDLE" && find . -type d) | while read -r dir; do mkdir -p "$tree/$dir"; done
    (cd "$SCENE_BUNDLE" && find . -type f) | while read -r file; do
        ln -f "$SCENE_BUNDLE/$file" "$tree/$file" 2>/dev/null || cp -p "$SCENE_BUNDLE/$file" "$tree/$file"
    done
    rm -f "$tree/Contents/Info.json"
    # A key of the scene's own: a build without one does not check for updates at all.
    local key
    key=$("$SCENE_UPDATE_SIGN" generate-keys "$WORK/update-key.pem")
    python3 - "$SCENE_BUNDLE/Contents/Info.json" "$tree/Contents/Info.json" "$SCENE_FEED_URL" "$key" <<'PY'
import json, sys
info = json.load(open(sys.argv[1]))
info["SUFeedURL"] = sys.argv[3]
info["SUPublicEDKey"] = sys.argv[4]
with open(sys.argv[2], "w") as out:
    json.dump(info, out, indent=2, ensure_ascii=False)
    out.write("\n")
PY
    SCENE_APP=$tree/Contents/MacOS/Tarnwick
}

# A session bus of the scene's own (SESSION_ADDRESS: the app's one-copy check and its helper stay out of the
# user's session), and a display for the app (APP_DISPLAY): the caller's when there is one, else a virtual X
# server.
scene_session_and_display() {
    SESSION_ADDRESS=unix:path=$WORK/session
    start_service "$WORK/session.log" dbus-daemon --session --nofork --nopidfile --address="$SESSION_ADDRESS"
    wait_until "$READY_TENTHS" test -S "$WORK/session" || not_ready "the session bus" "$WORK/session.log"
    if [ -n "${DISPLAY:-}" ] && xwininfo -root >/dev/null 2>&1; then
        APP_DISPLAY=$DISPLAY
    else
        start_service "$WORK/xvfb.log" sh -c 'exec Xvfb -displayfd 8 -screen 0 1280x900x24 -nolisten tcp 8>"$0"' \
            "$WORK/xvfb.display"
        wait_until "$READY_TENTHS" test -s "$WORK/xvfb.display" || not_ready "the virtual X server" "$WORK/xvfb.log"
        APP_DISPLAY=:$(head -1 "$WORK/xvfb.display")
    fi
}

app_window() { DISPLAY=$APP_DISPLAY xdotool search --onlyvisible --name '^Tarnwick$' 2>/dev/null | head -1; }
app_shown() { [ -n "$(app_window)" ]; }

# Starts the app of the scene's bundle tree (scene_app_bundle) on the scene's session and display, with the app
# server's configuration, and waits for its window. APP_PID is its id.
scene_start_app() {
    start_service "$WORK/tarnwick.log" env DISPLAY="$APP_DISPLAY" DBUS_SESSION_BUS_ADDRESS="$SESSION_ADDRESS" \
        QT_QPA_PLATFORM=xcb TARNWICK_CONFIG="$WORK/app.conf" XDG_CACHE_HOME="$WORK/app-cache" \
        XDG_CONFIG_HOME="$WORK/app-config" "$SCENE_APP"
    APP_PID=$LAST_PID
    wait_until "$READY_TENTHS" app_shown || not_ready "the app's window" "$WORK/tarnwick.log"
}
