#!/bin/sh
# The packaged bus activation file and policy on a private bus with a system bus's default policy, in network and
# mount namespaces of the test's own (the group "tarnwick" exists only there): a call to the filter's name starts
# the real daemon for root and for a member of the group, and another user is refused before anything starts.
#   activation_test.sh <source dir> <daemon program>
set -eu
source=$1
daemon=$2
name=Q3VN8KT2XW.com.tarnwick.macos.agent.filter.TarnwickFilter
skip() { echo "activation test: skipped: $*"; exit 77; }
fail() { echo "activation test: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || skip "needs root (the bus runs the daemon and the callers as other users)"
for tool in dbus-daemon dbus-send setpriv unshare; do
    command -v $tool >/dev/null 2>&1 || skip "$tool is missing"
done
[ -x "$daemon" ] || fail "$daemon is not built"

work=$(mktemp -d /tmp/tw-activation-XXXXXX)
chmod 755 "$work"
bus_pid=
cleanup() {
    [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null || true
    # The daemon that the bus started (found by its program and this test's container).
    for pid in $(pgrep -f "^$daemon\$" || true); do
        if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "TARNWICK_CONTAINER_ROOT=$work/containers"; then
            kill -TERM "$pid" 2>/dev/null || true
        fi
    done
    rm -rf "$work"
}
trap cleanup EXIT

# The packaged files, the activation file pointing at this build's daemon.
mkdir -p "$work/services" "$work/containers"
sed "s|^Exec=.*|Exec=$daemon|" "$source/packaging/dbus/$name.service" >"$work/services/$name.service"
grep -q '^SystemdService=' "$work/services/$name.service" || fail "the activation file names no unit"
gid=64991
while getent group $gid >/dev/null; do gid=$((gid - 1)); done
cp /etc/group "$work/group"
echo "tarnwick:x:$gid:" >>"$work/group"
sed -e "s|<include>.*</include>|<include>$source/packaging/dbus/$name.conf</include>|" \
    -e "s|<listen>.*</listen>|<listen>unix:path=$work/bus</listen><servicedir>$work/services</servicedir>|" \
    "$source/tests/data/dbus/system-policy.conf" >"$work/bus.conf"
address="unix:path=$work/bus"

unshare --mount --net sh -c "mount --bind '$work/group' /etc/group && exec dbus-daemon --config-file='$work/bus.conf' --nofork --nopidfile" \
    >"$work/bus.log" 2>&1 &
bus_pid=$!
i=0
until [ -S "$work/bus" ]; do
    i=$((i + 1))
    [ $i -le 300 ] || fail "the bus did not start within 30 s: $(cat "$work/bus.log")"
    sleep 0.1
done
chmod 777 "$work/bus"

# What the activated daemon is told: this bus, and a container of the test's own.
dbus-send --bus="$address" --type=method_call --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.UpdateActivationEnvironment \
    "dict:string:string:TARNWICK_BUS_ADDRESS,$address,TARNWICK_CONTAINER_ROOT,$work/containers" >/dev/null

# Calls the daemon's Peer.Ping as a user (root, a member of tarnwick, or someone else); prints the outcome.
call() {
    case $1 in
    root) set -- ;;
    member) set -- setpriv --reuid=65534 --regid=65534 --groups=$gid ;;
    stranger) set -- setpriv --reuid=65534 --regid=65534 --clear-groups ;;
    esac
    timeout 60 "$@" dbus-send --bus="$address" --print-reply --reply-timeout=30000 --dest=$name / \
        org.freedesktop.DBus.Peer.Ping 2>&1 || true
}
owner_program() {
    pid=$(dbus-send --bus="$address" --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.GetConnectionUnixProcessID "string:$name" 2>/dev/null | awk '/uint32/ { print $2 }')
    [ -n "$pid" ] && readlink "/proc/$pid/exe"
}
stop_daemon() {
    pid=$(dbus-send --bus="$address" --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.GetConnectionUnixProcessID "string:$name" 2>/dev/null | awk '/uint32/ { print $2 }')
    [ -n "$pid" ] || return 0
    kill -TERM "$pid"
    i=0
    while kill -0 "$pid" 2>/dev/null; do
        i=$((i + 1))
        [ $i -le 300 ] || fail "the daemon did not end within 30 s of SIGTERM"
        sleep 0.1
    done
}

# Someone else: refused by the bus, and nothing was started.
out=$(call stranger)
echo "$out" | grep -q 'org.freedesktop.DBus.Error.AccessDenied' || fail "another user was not refused: $out"
[ -z "$(owner_program)" ] || fail "a refused call started the daemon"

for who in root member; do
    out=$(call $who)
    echo "$out" | grep -q '^method return' || fail "$who's call did not reach the daemon: $out"
    [ "$(owner_program)" = "$daemon" ] || fail "the name is not owned by the daemon after $who's call"
    echo "activation test: $who's call started $daemon"
    stop_daemon
done
echo "activation test: another user was refused"
