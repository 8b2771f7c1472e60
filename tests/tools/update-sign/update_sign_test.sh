#!/bin/sh
# update-sign as a release is made with it: a key pair (the private key owner-only, never overwritten), a signed
# feed item for a package that verifies as the app checks it, and a changed package or another key that does not.
#   update_sign_test.sh <update-sign program>
set -eu
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "update-sign test: $*" >&2; exit 1; }

public=$("$tool" generate-keys "$work/key.pem") || fail "no key pair"
[ "$(stat -c %a "$work/key.pem")" = 600 ] || fail "the private key is readable by others"
if "$tool" generate-keys "$work/key.pem" >/dev/null 2>&1; then fail "an existing key was overwritten"; fi
other=$("$tool" generate-keys "$work/other.pem")

head -c 200000 /dev/urandom >"$work/tarnwick_1.1.0-2_amd64.deb"
printf 'Fixes & "quotes" <b>kept as text</b>\n' >"$work/notes.txt"
"$tool" sign "$work/key.pem" "$work/tarnwick_1.1.0-2_amd64.deb" --url https://updates.example/tarnwick_1.1.0-2_amd64.deb \
    --version 2 --short-version 1.1.0 --notes "$work/notes.txt" >"$work/item.xml" 2>/dev/null || fail "signing failed"
grep -q 'length="200000"' "$work/item.xml" || fail "the item announces the wrong length"
grep -q 'tw:version="2" tw:shortVersionString="1.1.0"' "$work/item.xml" || fail "the item's versions are wrong"
grep -q '<description>Fixes &amp; &quot;quotes&quot; &lt;b&gt;kept as text&lt;/b&gt;' "$work/item.xml" \
    || fail "the notes are not escaped: $(cat "$work/item.xml")"
signature=$(sed -n 's/.*tw:edSignature="\([^"]*\)".*/\1/p' "$work/item.xml")
[ -n "$signature" ] || fail "the item carries no signature"

"$tool" verify "$public" "$signature" "$work/tarnwick_1.1.0-2_amd64.deb" >/dev/null || fail "a good signature does not verify"
if "$tool" verify "$other" "$signature" "$work/tarnwick_1.1.0-2_amd64.deb" >/dev/null 2>&1; then
    fail "another key verifies the signature"
fi
printf 'x' >>"$work/tarnwick_1.1.0-2_amd64.deb"
if "$tool" verify "$public" "$signature" "$work/tarnwick_1.1.0-2_amd64.deb" >/dev/null 2>&1; then
    fail "a changed package verifies"
fi
if "$tool" sign "$work/key.pem" "$work/notes.txt" --url http://updates.example/p.deb --version 3 >/dev/null 2>&1; then
    fail "an http:// address was accepted"
fi
echo "update-sign test: passed"
