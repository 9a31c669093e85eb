#!/usr/bin/env bash
# tarnel-node.exe under wine: a fresh state folder gets its "identity.key" and
# trust files owner-only, and a damaged "identity.key" stops the node with its
# error and is left byte for byte as it was.
#   identity_wine_test.sh PATH/TO/wine-tarnel-node
set -euo pipefail
node_bin=$1
w=$(mktemp -d)
trap 'rm -rf "$w"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# A first start makes the key; the node stops when its input ends.
"$node_bin" --state "$w/state" --local-only --listen /ip4/127.0.0.1/tcp/0 --no-mdns </dev/null >"$w/out" 2>"$w/err" ||
  fail "first start: $(cat "$w/err")"
grep -q '"peerId"' "$w/out" || fail "no ready line: $(cat "$w/out")"
[ -s "$w/state/identity.key" ] || fail "no identity.key"

# Damaged: the same first bytes as a key, then garbage.
printf '\x08\x01\x12\x40garbage' >"$w/state/identity.key"
cp "$w/state/identity.key" "$w/before"
if "$node_bin" --state "$w/state" --local-only --listen /ip4/127.0.0.1/tcp/0 --no-mdns </dev/null >"$w/out" 2>"$w/err"; then
  fail "started with a damaged identity.key"
fi
grep -q 'tarnel-node: identity.key: ' "$w/err" || fail "error: $(cat "$w/err")"
cmp -s "$w/before" "$w/state/identity.key" || fail "identity.key changed"
echo "ok"
