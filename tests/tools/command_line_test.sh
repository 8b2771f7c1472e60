#!/bin/sh
# Every program and tool answers --help (exit 0, its usage first on standard output) and refuses what it does not
# know: an unknown option or a bad value is named on the first line of standard error, exit 2, before anything is
# installed, built or started. Runs without a display, as a person's first try often does.
#   command_line_test.sh   (the programs' paths in the environment: see tests/tools/CMakeLists.txt)
set -u
cd "$(dirname "$0")/../.."
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# check <want status> <out|err> <pattern the first line matches (grep -E)> <command...>
check() {
    want=$1 stream=$2 pattern=$3
    shift 3
    # Bounded: a tool that ignored the option and started its real work is stopped.
    timeout -k 5 60 "$@" >"$work/out" 2>"$work/err" </dev/null
    status=$?
    first=$(head -n 1 "$work/$stream")
    if [ "$status" != "$want" ] || ! printf '%s\n' "$first" | grep -qE -- "$pattern"; then
        echo "FAILED: $*: exit $status (want $want), first line of std$stream: \"$first\" (want /$pattern/)"
        sed 's/^/    stdout: /' "$work/out" | head -5
        sed 's/^/    stderr: /' "$work/err" | head -5
        failures=$((failures + 1))
    fi
}

# <help> (usage first), <unknown option> (named), <bad value> (named), for each.
program() {
    name=$1
    shift
    check 0 out "^usage: $name" "$@" --help
    check 2 err "--bogus" "$@" --bogus
}

# The programs: --version too, and their options are read before a display is needed.
for app in "$TW_APP:Tarnwick" "$TW_HELPER:TarnwickHelper"; do
    path=${app%%:*} name=${app##*:}
    [ -n "$path" ] || continue
    program "$name" "$path"
    check 0 out "^$name [0-9]+\.[0-9]+\.[0-9]+ \(build [0-9]+\)$" "$path" --version
    check 2 err "stray" "$path" stray
done
program com.tarnwick.macos.agent.filter "$TW_DAEMON"
check 0 out '^com\.tarnwick\.macos\.agent\.filter [0-9.]+ \(build [0-9]+\)$' "$TW_DAEMON" --version
check 2 err "--queue-num: abc" "$TW_DAEMON" --queue-num abc

program rules-pack "$TW_RULES_PACK"
check 2 err "--level abc" "$TW_RULES_PACK" --level abc in.xml out.amc
check 2 err "^rules-pack: --secret" "$TW_RULES_PACK" --secret short in.xml out.amc
program rules-pack env TARNWICK_BUILD_DIR="$TW_BUILD_DIR" tools/rules-pack/rules-pack
program tarnwick-facts "$TW_FACTS"
check 2 err "--root $work/none" "$TW_FACTS" --root "$work/none"
program update-sign "$TW_UPDATE_SIGN"
check 2 err "unknown command publish" "$TW_UPDATE_SIGN" publish
check 2 err "--url http://updates.example/p.deb" "$TW_UPDATE_SIGN" sign key.pem p.deb --url http://updates.example/p.deb \
    --version 2
program tarnwick-events "$TW_EVENTS"
check 2 err "--suite needs" "$TW_EVENTS" --suite
program tarnwick-testserver "$TW_TESTSERVER"
check 2 err "--port abc" "$TW_TESTSERVER" --dir "$work/server" --port abc
if [ -n "$TW_SCREENSHOTS" ]; then
    program tw-screenshots "$TW_SCREENSHOTS"
    check 2 err "no-such-state" "$TW_SCREENSHOTS" --state no-such-state --out "$work/x.png"
    program icon-render "$TW_ICON_RENDER"
    check 2 err "abc is not a size" "$TW_ICON_RENDER" in.svg icon "$work/icons" abc
    program tw-mapdata "$TW_MAPDATA"
    check 2 err "--land needs" "$TW_MAPDATA" --land
    program tools/screenshots/run env BUILD="$TW_BUILD_DIR" tools/screenshots/run
    check 2 err "no state named no-such-state" env BUILD="$TW_BUILD_DIR" tools/screenshots/run no-such-state
    check 2 err "SCALES: x" env BUILD="$TW_BUILD_DIR" SCALES=x tools/screenshots/run
    program tools/screenshots/real-tray tools/screenshots/real-tray
fi

program tools/demo tools/demo
check 2 err "--build-dir $work/none" tools/demo --build-dir "$work/none"
program tools/soak tools/soak
check 2 err "MINUTES must be a whole number" tools/soak abc
check 2 err "--build-dir $work/none" tools/soak --build-dir "$work/none"
program tools/test tools/test
check 2 err "unknown stage bogus" env TARNWICK_TEST_STAGES="dev bogus" tools/test
check 2 err "JOBS=abc" env JOBS=abc tools/test
program tools/install-deps tools/install-deps
program tools/fuzz-smoke tools/fuzz-smoke
check 2 err "FUZZ_SECONDS=abc" env FUZZ_SECONDS=abc tools/fuzz-smoke
check 2 err "no fuzz target named fuzz_nope" tools/fuzz-smoke fuzz_nope
program dns-responder tools/dns-responder
check 2 err "notanaddress is not an address" tools/dns-responder 127.0.0.1 a=notanaddress

if [ "$failures" -gt 0 ]; then
    echo "command line test: $failures failed"
    exit 1
fi
echo "command line test: passed"
