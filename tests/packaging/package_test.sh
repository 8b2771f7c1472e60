#!/bin/sh
# The Debian package as built from this build tree: its files against the expected list (the helper's only when
# the helper is built), its control fields, its desktop files, its maintainer scripts, and its systemd unit.
#   package_test.sh <build dir> <source dir>
set -eu
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package test: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$(ls "$work"/tarnwick_*.deb)
[ -f "$deb" ] || fail "no package was made"

# Files and links (directories left out), as paths.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { path = $6; for (i = 7; i <= NF; i++) path = path " " $i; sub(/^\./, "", path); print path }' \
    | sort >"$work/actual"
cp "$source/tests/packaging/expected-contents.txt" "$work/expected.unsorted"
if [ -x "$build/bundle/Tarnwick.app/Contents/Library/LoginItems/TarnwickHelper.app/Contents/MacOS/TarnwickHelper" ]; then
    cat "$source/tests/packaging/expected-helper.txt" >>"$work/expected.unsorted"
fi
sort "$work/expected.unsorted" >"$work/expected"
diff -u "$work/expected" "$work/actual" || fail "the package's files differ from the expected list (- expected, + found)"

# Nothing for every user's session: the helper's login item is written per user by the app.
if grep -q '^/etc/xdg/autostart' "$work/actual"; then fail "the package starts something in every session"; fi

# Control fields.
info=$(dpkg-deb -f "$deb" Package Section Depends Recommends)
for want in "Package: tarnwick" "Section: net" "Recommends: packagekit"; do
    echo "$info" | grep -qx "$want" || fail "control field missing: $want"
done
for dep in dbus iptables adduser qt6-qpa-plugins qml6-module-qtquick-controls qml6-module-qtquick-layouts \
    qml6-module-qtquick-dialogs fonts-dejavu-core libqt6quick6 libsdbus-c++1 libnetfilter-queue1; do
    echo "$info" | grep '^Depends:' | grep -q "\(: \|, \)$dep\( \|,\|$\)" || fail "Depends lacks $dep"
done
dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
    [ -x "$work/control/$script" ] || fail "$script is missing or not executable"
    sh -n "$work/control/$script" || fail "$script is not valid sh"
done

# Desktop files, and the unit and activation file naming each other.
dpkg-deb -x "$deb" "$work/root"
for desktop in "$work"/root/usr/share/applications/*.desktop; do
    desktop-file-validate "$desktop" || fail "$(basename "$desktop") is not a valid desktop file"
done
if [ -f "$work/root/usr/share/applications/com.tarnwick.macos.agent.helper.desktop" ]; then
    grep -qx 'NoDisplay=true' "$work/root/usr/share/applications/com.tarnwick.macos.agent.helper.desktop" \
        || fail "the helper shows in menus"
fi
service="$work/root/usr/share/dbus-1/system-services/Q3VN8KT2XW.com.tarnwick.macos.agent.filter.TarnwickFilter.service"
unit="$work/root/lib/systemd/system/com.tarnwick.macos.agent.filter.service"
grep -qx 'SystemdService=com.tarnwick.macos.agent.filter.service' "$service" || fail "activation does not name the unit"
exec_line=$(sed -n 's/^Exec=//p' "$service")
grep -qx "ExecStart=$exec_line" "$unit" || fail "the unit and the activation file start different programs"
[ -x "$work/root$exec_line" ] || fail "the daemon $exec_line is not in the package"
grep -qx 'Type=dbus' "$unit" || fail "the unit is not Type=dbus"
grep -qx 'BusName=Q3VN8KT2XW.com.tarnwick.macos.agent.filter.TarnwickFilter' "$unit" || fail "the unit waits for no bus name"
if command -v systemd-analyze >/dev/null 2>&1; then
    systemd-analyze verify --root="$work/root" "$unit" 2>"$work/verify" || true
    # The root holds only our unit: the units it names (dbus.socket, targets) are missing there, not faulty.
    if grep -v 'is not executable\|Failed to prepare filename\|control group\|Running in chroot\|Unit .* not found' \
        "$work/verify" | grep -q .; then
        cat "$work/verify" >&2
        fail "systemd-analyze found fault with the unit"
    fi
fi

# Manual pages for both launchers, which man reads without a warning (as lintian checks them).
for launcher in "$work"/root/usr/bin/*; do
    page="$work/root/usr/share/man/man1/$(basename "$launcher").1.gz"
    [ -f "$page" ] || fail "$(basename "$launcher") has no manual page"
    said=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null) || fail "man cannot read $page"
    [ -z "$said" ] || fail "$(basename "$page"): $said"
done

# A package whose app has no update feed or key says so while it is made; one with both does not.
info="$work/root/usr/lib/tarnwick/Tarnwick.app/Contents/Info.json"
# CMake wraps its warnings: read the log as one line.
tr -s ' \n' ' ' <"$work/cpack.log" >"$work/cpack.flat"
if grep -q '"SUFeedURL": ""' "$info" || grep -q '"SUPublicEDKey": ""' "$info"; then
    grep -q 'this package does not check for updates' "$work/cpack.flat" || fail "a package without an update key was made without a warning"
elif grep -q 'this package does not check for updates' "$work/cpack.flat"; then
    fail "the package warned although its app has an update feed and key"
fi

echo "package test: $(wc -l <"$work/actual") files as expected"
