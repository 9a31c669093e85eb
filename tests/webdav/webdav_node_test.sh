#!/usr/bin/env bash
# The node's WebDAV protocol through a paired peer's stream, with real
# clients on a loopback port that the bridge carries one stream per
# connection: litmus (basic, copymove, props, http, locks), rclone in its owncloud
# mode keeping modification times, and curl for the "X-OC-Mtime" and
# PROPPATCH forms, the write-failure reports, the refusals (unpaired,
# paused, stream cap, another device holding the session) and pausing or
# changing the shares under an open connection.
#   webdav_node_test.sh PATH/TO/tarnel-node PATH/TO/tarnel-sftp-bridge [NODE_JS BRIDGE.mjs]
# With Node.js and the js bridge given, the clients go through the js-libp2p
# bridge, else through ours. Exits 77 (skipped) when litmus or curl is missing.
set -euo pipefail
node_bin=$1
bridge=$2
js=${3:-}
js_bridge=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
command -v litmus >/dev/null || { echo "skipped: litmus is not installed"; exit 77; }
command -v curl >/dev/null || { echo "skipped: curl is not installed"; exit 77; }

w=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$w"
}
trap cleanup EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
expect() {  # expect WHAT WANT GOT
  [ "$2" = "$3" ] || fail "$1: want $2, got $3"
}

mkdir -p "$w/rw/sub" "$w/ro/pics" "$w/state"
chmod 700 "$w/state"
printf 'read only\n' >"$w/ro/pics/p.txt"
printf 'hello\n' >"$w/rw/sub/f.txt"
id_of() { "$bridge" --key "$1" --print-id; }
a=$(id_of "$w/a.key") b=$(id_of "$w/b.key") stranger=$(id_of "$w/c.key")
printf '["%s","%s"]' "$a" "$b" >"$w/state/pinned.json"

mkfifo "$w/node.in"
# Pairing is open so that an unpaired device gets as far as the WebDAV handler.
TARNEL_DEBUG=1 "$node_bin" --state "$w/state" --local-only --no-mdns --pairing-open --listen /ip4/127.0.0.1/tcp/0 \
  --share Docs="$w/rw" --share-ro Pics="$w/ro" <"$w/node.in" >"$w/node.out" 2>"$w/node.err" &
pids+=($!)
exec 8>"$w/node.in"
for _ in $(seq 100); do [ -s "$w/node.out" ] && break; sleep 0.05; done
addr=$(head -1 "$w/node.out" | sed 's/.*"addrs":\["\([^"]*\)".*/\1/')
case "$addr" in /ip4/*) ;; *) echo "FAIL: no node address in $(cat "$w/node.out" "$w/node.err")"; exit 1 ;; esac
log=$w/state/tarnel-win.log
# node_cmd LINE EVENT: sends a command and waits for its answer.
node_cmd() {
  local before
  before=$(grep -c "\"event\":\"$2\"" "$w/node.out" || true)
  echo "$1" >&8
  for _ in $(seq 100); do
    [ "$(grep -c "\"event\":\"$2\"" "$w/node.out" || true)" -gt "$before" ] && return 0
    sleep 0.05
  done
  fail "no answer to $1"
}

# bridge NAME KEY: a bridge listening on a free loopback port; sets port_NAME.
bridge() {
  local out=$w/bridge-$1.out
  if [ -n "$js_bridge" ]; then
    "$js" "$js_bridge" --key "$2" --proto /orvane/tarnel/1.0.0/webdav --listen 127.0.0.1:0 "$addr" \
      >"$out" 2>"$w/bridge-$1.err" &
  else
    "$bridge" --key "$2" --proto /orvane/tarnel/1.0.0/webdav --listen 127.0.0.1:0 "$addr" \
      >"$out" 2>"$w/bridge-$1.err" &
  fi
  pids+=($!)
  for _ in $(seq 200); do grep -q '^listening ' "$out" 2>/dev/null && break; sleep 0.05; done
  local hp
  hp=$(sed -n 's/^listening //p' "$out")
  [ -n "$hp" ] || { cat "$w/bridge-$1.err"; echo "FAIL: bridge $1 did not start"; exit 1; }
  eval "port_$1=${hp##*:}"
}
bridge a "$w/a.key"
bridge b "$w/b.key"
bridge c "$w/c.key"
base=http://127.0.0.1:$port_a
c() { curl -sS --max-time 60 "$@"; }
status() { c -o /dev/null -w '%{http_code}' "$@" || true; }
header() {  # header NAME FILE: the header's value in a dumped reply head
  tr -d '\r' <"$2" | sed -n "s/^$1: //Ip"
}
events() { grep -c "\"event\":\"share-write-failure\"" "$w/node.out" || true; }
wait_events() {  # wait_events N
  for _ in $(seq 100); do [ "$(events)" -ge "$1" ] && return 0; sleep 0.05; done
}

# --- modification times from "X-OC-Mtime"
printf 'timed\n' >"$w/up.txt"
expect "PUT with a time" 201 "$(status -D "$w/h" -T "$w/up.txt" -H 'X-OC-Mtime:  1700000000.75 ' "$base/Docs/t.txt")"
expect "time header" accepted "$(header X-OC-Mtime "$w/h")"
expect "time kept" 1700000000 "$(stat -c %Y "$w/rw/t.txt")"
for v in 0 4102444801 soon; do
  expect "PUT with $v" 201 "$(status -D "$w/h" -T "$w/up.txt" -H "X-OC-Mtime: $v" "$base/Docs/t-$v.txt")"
  expect "no time header for $v" "" "$(header X-OC-Mtime "$w/h")"
  [ "$(stat -c %Y "$w/rw/t-$v.txt")" -gt 1700000000 ] || fail "time $v applied"
done
expect "PUT into a read-only share" 403 "$(status -D "$w/h" -T "$w/up.txt" -H 'X-OC-Mtime: 1700000000' "$base/Pics/t.txt")"
expect "time header on a refused PUT" accepted "$(header X-OC-Mtime "$w/h")"

# --- PROPPATCH of DAV:lastmodified
pp='<?xml version="1.0"?><d:propertyupdate xmlns:d="DAV:"><d:set><d:prop><d:lastmodified>1600000000</d:lastmodified></d:prop></d:set></d:propertyupdate>'
c -X PROPPATCH -D "$w/h" -o "$w/body" --data-binary "$pp" "$base/Docs/sub/f%2Etxt"
want='<?xml version="1.0" encoding="utf-8"?><d:multistatus xmlns:d="DAV:"><d:response><d:href>/Docs/sub/f%2Etxt</d:href><d:propstat><d:prop><d:lastmodified/></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>'
expect "PROPPATCH reply" "$want" "$(cat "$w/body")"
expect "PROPPATCH status" 207 "$(awk 'NR==1 { print $2 }' "$w/h")"
expect "PROPPATCH time" 1600000000 "$(stat -c %Y "$w/rw/sub/f.txt")"
for target in Pics/pics/p.txt Docs/; do
  c -X PROPPATCH -o "$w/body" --data-binary "$pp" "$base/$target"
  grep -q '403 Forbidden' "$w/body" || fail "PROPPATCH of $target not left to the handler: $(cat "$w/body")"
done
[ "$(stat -c %Y "$w/ro/pics/p.txt")" != 1600000000 ] || fail "time set in a read-only share"
# A body longer than the part looked at still reaches the handler whole.
big=$(head -c 70000 /dev/zero | tr '\0' x)
c -X PROPPATCH -o "$w/body" -w '%{http_code}' \
  --data-binary "<d:propertyupdate xmlns:d=\"DAV:\"><d:set><d:prop><z:big xmlns:z=\"urn:z\">$big</z:big></d:prop></d:set></d:propertyupdate>" \
  "$base/Docs/sub/f.txt" >"$w/code"
expect "long PROPPATCH" 207 "$(cat "$w/code")"
grep -q 'big' "$w/body" || fail "long PROPPATCH body cut: $(head -c 300 "$w/body")"

# --- write-failure reports
# Ten identical failures: one line (the path on disk left out), ten reports.
n0=$(events)
for i in $(seq 10); do status -T "$w/up.txt" "$base/Docs/none/ten.txt" >/dev/null; done
wait_events $((n0 + 10))
expect "ten reports" $((n0 + 10)) "$(events)"
expect "one line" 1 "$(grep -c 'webdav: PUT Docs/none/ten.txt → FAILED: stat: no such file or directory (peer=' "$log" || true)"
n0=$(events)
expect "DELETE a share" 403 "$(status -X DELETE "$base/Docs/")"
expect "PUT in ro" 403 "$(status -T "$w/up.txt" "$base/Pics/x.txt")"
expect "MKCOL at the top" 403 "$(status -X MKCOL "$base/NoShare/")"
expect "PUT under a missing folder" 409 "$(status -T "$w/up.txt" "$base/Docs/none/x.txt")"
expect "GET missing" 404 "$(status "$base/Docs/none.txt")"
expect "PROPFIND missing" 404 "$(status -X PROPFIND -H 'Depth: 0' "$base/Docs/none.txt")"
wait_events $((n0 + 4))
reports=$(grep '"event":"share-write-failure"' "$w/node.out" | tail -n +$((n0 + 1)) |
  sed 's/.*"share":"\([^"]*\)","rel":"\([^"]*\)","method":"\([^"]*\)","reason":"\([^"]*\)".*/\3 \1 \2 \4/')
expect "reports" "DELETE Docs  blocked_by_os|PUT Pics x.txt read_only|MKCOL  __missing__ read_only|PUT Docs none/x.txt other" \
  "$(paste -sd'|' <<<"$reports")"
grep -q "\"peer\":\"$a\"" "$w/node.out" || fail "report without the peer"
grep -q 'FAILED: .*none.txt' "$log" && fail "a missing file read was logged"
# --- pausing and changing the shares reach an open connection
# get_on FD PATH: one request on an open connection; prints its status.
get_on() {
  printf 'GET %s HTTP/1.1\r\nHost: x\r\n\r\n' "$2" >&"$1"
  local line len=0 code
  IFS= read -r -t 20 line <&"$1" || { echo none; return; }
  code=$(awk '{ print $2 }' <<<"$line")
  while IFS= read -r -t 20 line <&"$1"; do
    line=${line%$'\r'}
    [ -z "$line" ] && break
    case "${line,,}" in content-length:*) len=${line#*: } ;; esac
  done
  [ "$len" -gt 0 ] && head -c "$len" <&"$1" >/dev/null
  echo "$code"
}
exec 3<>"/dev/tcp/127.0.0.1/$port_a"
expect "open connection" 200 "$(get_on 3 /Docs/sub/f.txt)"
node_cmd pause pause
expect "paused connection" 403 "$(get_on 3 /Docs/sub/f.txt)"
node_cmd resume resume
expect "resumed connection" 200 "$(get_on 3 /Docs/sub/f.txt)"
node_cmd "set-shares ro:Docs=$w/rw" set-shares
grep -q '"event":"set-shares","shares":1' "$w/node.out" || fail "set-shares answer"
expect "still readable" 200 "$(get_on 3 /Docs/sub/f.txt)"
printf 'PUT /Docs/sub/new.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi' >&3
IFS= read -r -t 20 line <&3 || line=
expect "PUT after the share became read-only" 403 "$(awk '{ print $2 }' <<<"$line")"
while IFS= read -r -t 20 line <&3; do line=${line%$'\r'}; [ -z "$line" ] && break; done
expect "share gone from the listing" 404 "$(get_on 3 /Pics/pics/p.txt)"

# --- refusals, each a reset with its line
# A second device while this connection holds the session.
expect "second device" 000 "$(status "http://127.0.0.1:$port_b/Docs/")"
exec 3<&-
node_cmd "set-shares rw:Docs=$w/rw ro:Pics=$w/ro" set-shares
expect "unpaired" 000 "$(status "http://127.0.0.1:$port_c/Docs/")"
node_cmd pause pause
expect "paused" 000 "$(status "$base/Docs/")"
node_cmd resume resume
# The stream cap: sixteen open connections, the next refused.
for i in $(seq 16); do
  exec {fd}<>"/dev/tcp/127.0.0.1/$port_a"
  conns+=("$fd")
  expect "connection $i" 200 "$(get_on "$fd" /Docs/sub/f.txt)"
done
expect "seventeenth stream" 000 "$(status "$base/Docs/")"
for fd in "${conns[@]}"; do exec {fd}<&-; done
sleep 0.5
for _ in $(seq 50); do [ "$(status -X OPTIONS "$base/")" = 200 ] && break; sleep 0.1; done
expect "served again" 200 "$(status -X OPTIONS "$base/")"
for want in "share: webdav REFUSED peer=.* reason=another-device-holds-the-connection (muted 30s)" \
  "share: webdav REFUSED peer=.* paused=false paired=false (or stream cap; muted 30s)" \
  "share: webdav REFUSED peer=.* paused=true paired=true (or stream cap; muted 30s)" \
  "webdav: from .* → REFUSED (session cap)" \
  "share: serve handlers registered (pair, sftp, webdav)"; do
  grep -q -- "$want" "$log" || fail "no line: $want"
done
[ "$(grep -c "REFUSED (paused=false pinned=true or stream cap)" "$log" || true)" -ge 1 ] ||
  fail "no stream cap line"

# --- litmus
allowed=$(grep -v '^#' "$here/litmus_expected_failures.txt" | awk 'NF { print $1 " " $2 }')
for suite in basic copymove props http locks; do
  out=$w/litmus-$suite.txt
  (cd "$w" && TESTS=$suite timeout 300 litmus -k "$base/Docs/" >"$out" 2>&1) || true
  if ! grep -q "^<- summary for \`$suite'" "$out"; then
    cat "$out"; fail "litmus $suite did not finish"; continue
  fi
  grep "^<- summary" "$out"
  for t in $(grep -oE '[0-9]+\. [a-z0-9_]+\.+ FAIL' "$out" | awk '{ print $2 }' | sed 's/\.*$//' | sort -u); do
    if grep -qx "$suite $t" <<<"$allowed"; then
      echo "expected failure: $suite $t"
    else
      grep -E "[0-9]+\. $t\.+ FAIL" "$out" || true
      fail "litmus $suite $t"
    fi
  done
done

# --- rclone, owncloud mode: a tree in and out with its times
if command -v rclone >/dev/null; then
  mkdir -p "$w/tree/a/b" "$w/down"
  printf 'one\n' >"$w/tree/one.txt"; printf 'two\n' >"$w/tree/a/b/two.txt"
  head -c 300000 /dev/urandom >"$w/tree/a/blob.bin"
  touch -d @1500000000 "$w/tree/one.txt"; touch -d @1400000000 "$w/tree/a/b/two.txt"
  touch -d @1300000000 "$w/tree/a/blob.bin"
  : >"$w/rclone.conf"
  rc() { timeout 120 rclone --config "$w/rclone.conf" --webdav-url "$base/Docs/" --webdav-vendor owncloud "$@" \
    2>>"$w/rclone.err"; }
  rc copy "$w/tree" :webdav:up || fail "rclone copy in"
  diff -r "$w/tree" "$w/rw/up" >/dev/null || fail "rclone upload differs"
  for f in one.txt a/b/two.txt a/blob.bin; do
    expect "time of $f on the share" "$(stat -c %Y "$w/tree/$f")" "$(stat -c %Y "$w/rw/up/$f")"
  done
  expect "rclone lsl" "$(cd "$w/tree" && find . -type f | sort | while read -r f; do
      printf '%s %s\n' "$(date -u -d @"$(stat -c %Y "$f")" '+%Y-%m-%d %H:%M:%S')" "${f#./}"; done | paste -sd'|')" \
    "$(rc lsl :webdav:up | awk '{ print $2, substr($3, 1, 8), $4 }' | sort -k3 | paste -sd'|')"
  rc copy :webdav:up "$w/down" || fail "rclone copy out"
  diff -r "$w/tree" "$w/down" >/dev/null || fail "rclone download differs"
  for f in one.txt a/b/two.txt a/blob.bin; do
    expect "time of $f back" "$(stat -c %Y "$w/tree/$f")" "$(stat -c %Y "$w/down/$f")"
  done
fi

if [ "$fails" -gt 0 ]; then
  echo "--- node stderr"; tail -30 "$w/node.err"
  echo "--- log"; tail -30 "$log"
  for f in "$w"/bridge-*.err; do echo "--- $f"; tail -5 "$f"; done
  echo "$fails failed"; exit 1
fi
echo "webdav through a node: all passed"
