#!/usr/bin/env bash
# WebDAV throughput with curl, GET and PUT of one file: a node serving the
# folder over its peer stream (tarnel-node, reached through the loopback TCP
# mode of tarnel-sftp-bridge), against `rclone serve webdav` on the same
# folder over HTTPS (a test certificate: encrypted like our link, as a user
# would serve a folder to another machine) and over plain HTTP, with the raw
# figure of one peer stream (p2p-peer bench-dial) in the same run, so a miss is
# told from a ceiling. Each transfer runs twice, the servers taking turns; the
# better run counts.
#   bench/webdav.sh BUILD_DIR [BYTES]      (default 1 GiB)
set -euo pipefail
build=${1:-build}
size=${2:-1073741824}
for t in curl rclone openssl; do
  command -v "$t" >/dev/null || { echo "webdav: skipped (needs $t)"; exit 0; }
done
bridge=$(realpath "$build/tools/tarnel-sftp-bridge")
peer=$(realpath "$build/tools/p2p-peer")
w=$(mktemp -d "${TMPDIR:-/tmp}/webdav-bench.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$w"
}
trap cleanup EXIT
mkdir -p "$w/share" "$w/local"
mkdir -m 700 "$w/state"
printf '["%s"]' "$("$bridge" --key "$w/bridge.key" --print-id)" >"$w/state/pinned.json"
mkfifo "$w/node.in"
"$build/tools/tarnel-node" --state "$w/state" --local-only --no-mdns --listen /ip4/127.0.0.1/tcp/0 \
  --share bench="$w/share" <"$w/node.in" >"$w/node.out" 2>/dev/null &
pids+=($!)
exec 8>"$w/node.in"
for _ in $(seq 100); do [ -s "$w/node.out" ] && break; sleep 0.05; done
addr=$(head -1 "$w/node.out" | sed 's/.*"addrs":\["\([^"]*\)".*/\1/')
"$bridge" --key "$w/bridge.key" --proto /orvane/tarnel/1.0.0/webdav --listen 127.0.0.1:0 "$addr" \
  >"$w/bridge.out" 2>/dev/null &
pids+=($!)
for _ in $(seq 200); do grep -q '^listening ' "$w/bridge.out" 2>/dev/null && break; sleep 0.05; done
node_url=http://$(sed -n 's/^listening //p' "$w/bridge.out")/bench

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$w/key.pem" -out "$w/cert.pem" -days 1 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null
https_port=$(free_port)
rclone serve webdav "$w/share" --addr "127.0.0.1:$https_port" --cert "$w/cert.pem" --key "$w/key.pem" \
  --config /dev/null -q &
pids+=($!)
http_port=$(free_port)
rclone serve webdav "$w/share" --addr "127.0.0.1:$http_port" --config /dev/null -q &
pids+=($!)
https_url=https://127.0.0.1:$https_port
http_url=http://127.0.0.1:$http_port
for u in "$https_url" "$http_url" "$node_url"; do
  for _ in $(seq 100); do curl -sk -o /dev/null -X OPTIONS "$u/" && break; sleep 0.1; done
done

head -c "$size" /dev/urandom >"$w/share/src.bin"
cp "$w/share/src.bin" "$w/local/up.bin"

# The raw figure: one stream of the same host library over loopback TCP.
mkfifo "$w/peer.in"
"$peer" listen --listen /ip4/127.0.0.1/tcp/0 <"$w/peer.in" >"$w/peer.out" 2>/dev/null &
pids+=($!)
exec 7>"$w/peer.in"  # it runs while its input is open
for _ in $(seq 100); do [ -s "$w/peer.out" ] && break; sleep 0.05; done
peer_addr=$(head -1 "$w/peer.out" | grep -o '"/ip4/127.0.0.1/tcp/[^"]*"' | head -1 | tr -d '"')

secs() {  # secs COMMAND...: the seconds it took
  local t0 t1
  sync
  t0=$(date +%s.%N)
  "$@" >/dev/null
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }'
}
best() { [ -z "$1" ] && echo "$2" || echo "$1 $2" | awk '{print ($1 < $2) ? $1 : $2}'; }

declare -A t
raw=0
for round in 1 2; do
  r=$("$peer" bench-dial "$peer_addr" --bytes "$size" | sed 's/.*"mbps":\([0-9.]*\).*/\1/')
  raw=$(echo "$raw $r" | awk '{print ($1 > $2) ? $1 : $2}')
  for who in node https http; do
    case $who in node) u=$node_url ;; https) u=$https_url ;; http) u=$http_url ;; esac
    s=$(secs curl -sSkf -o "$w/local/down.bin" "$u/src.bin")
    cmp -s "$w/share/src.bin" "$w/local/down.bin" || { echo "webdav: $who read a wrong copy"; exit 1; }
    rm -f "$w/local/down.bin"
    t[$who-get]=$(best "${t[$who-get]:-}" "$s")
    s=$(secs curl -sSkf -T "$w/local/up.bin" "$u/up.bin")
    [ "$(stat -c %s "$w/share/up.bin")" = "$size" ] || { echo "webdav: $who wrote a wrong size"; exit 1; }
    rm -f "$w/share/up.bin"
    t[$who-put]=$(best "${t[$who-put]:-}" "$s")
  done
done

mib=$((size / 1048576))
for dir in get put; do
  awk -v n="$size" -v a="${t[node-$dir]}" -v b="${t[https-$dir]}" -v c="${t[http-$dir]}" -v raw="$raw" \
    -v d="$dir" -v m="$mib" 'BEGIN {
    ta = n / a / 1e6; tb = n / b / 1e6; tc = n / c / 1e6;
    printf "webdav %-3s %d MiB via curl: node over a peer stream %.0f MB/s, rclone serve webdav https %.0f MB/s, http %.0f MB/s, one raw stream %.0f MB/s; node/rclone-https %.2f (goal > 1), node/raw %.2f (goal >= 0.85)\n", toupper(d), m, ta, tb, tc, raw, ta / tb, ta / raw
  }'
done
