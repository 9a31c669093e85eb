#!/usr/bin/env bash
# SFTP throughput through OpenSSH's client over a pipe (sftp -D): reading and
# writing one file against a node serving the folder over its peer stream
# (tarnel-node, reached through tarnel-sftp-bridge on loopback), against
# tarnel-sftp-stdio (the same server without the network) and against
# OpenSSH's own sftp-server, on the same files in one run. Each transfer runs
# twice, the servers taking turns; the better run counts.
# With RAW_MBPS (the one-stream figure of bench/throughput.mjs in the same
# run), the node's figures are also given as ratios of it.
#   bench/sftp.sh BUILD_DIR [BYTES] [RAW_MBPS]      (default 1 GiB)
set -euo pipefail
build=${1:-build}
size=${2:-1073741824}
raw=${3:-}
sftp=/usr/bin/sftp
ossh=/usr/lib/openssh/sftp-server
if [ ! -x "$sftp" ] || [ ! -x "$ossh" ]; then
  echo "sftp: skipped (needs $sftp and $ossh)"
  exit 0
fi
ours=$(realpath "$build/tools/tarnel-sftp-stdio")
bridge=$(realpath "$build/tools/tarnel-sftp-bridge")
w=$(mktemp -d "${TMPDIR:-/tmp}/sftp-bench.XXXXXX")
node_pid=
cleanup() {
  if [ -n "$node_pid" ]; then kill "$node_pid" 2>/dev/null || true; wait "$node_pid" 2>/dev/null || true; fi
  rm -rf "$w"
}
trap cleanup EXIT
mkdir -p "$w/share" "$w/local"
# The node pairs the bridge's key and shares the folder.
mkdir -m 700 "$w/state"
printf '["%s"]' "$("$bridge" --key "$w/bridge.key" --print-id)" >"$w/state/pinned.json"
mkfifo "$w/node.in"
"$build/tools/tarnel-node" --state "$w/state" --local-only --no-mdns --listen /ip4/127.0.0.1/tcp/0 \
  --share bench="$w/share" <"$w/node.in" >"$w/node.out" 2>/dev/null &
node_pid=$!
exec 8>"$w/node.in"
for _ in $(seq 100); do [ -s "$w/node.out" ] && break; sleep 0.05; done
addr=$(head -1 "$w/node.out" | sed 's/.*"addrs":\["\([^"]*\)".*/\1/')
head -c "$size" /dev/urandom >"$w/share/src.bin"
cp "$w/share/src.bin" "$w/local/up.bin"

# xfer SERVER_COMMAND BATCH_LINE: prints the seconds the transfer took.
xfer() {
  sync
  local t0 t1
  t0=$(date +%s.%N)
  "$sftp" -q -b - -D "$1" <<<"$2" >/dev/null
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }'
}
best() { [ -z "$1" ] && echo "$2" || echo "$1 $2" | awk '{print ($1 < $2) ? $1 : $2}'; }

declare -A secs
for round in 1 2; do
  for who in node tarnel openssh; do
    if [ "$who" = node ]; then
      cmd="$bridge --key $w/bridge.key $addr"
      remote=/bench
    elif [ "$who" = tarnel ]; then
      cmd="$ours --share bench=$w/share"
      remote=/bench
    else
      cmd="$ossh -d $w/share"
      remote=$w/share
    fi
    t=$(xfer "$cmd" "get $remote/src.bin $w/local/down.bin")
    cmp -s "$w/share/src.bin" "$w/local/down.bin" || { echo "sftp: $who read a wrong copy"; exit 1; }
    rm -f "$w/local/down.bin"
    secs[$who-read]=$(best "${secs[$who-read]:-}" "$t")
    t=$(xfer "$cmd" "put $w/local/up.bin $remote/up.bin")
    [ "$(stat -c %s "$w/share/up.bin")" = "$size" ] || { echo "sftp: $who wrote a wrong size"; exit 1; }
    rm -f "$w/share/up.bin"
    secs[$who-write]=$(best "${secs[$who-write]:-}" "$t")
  done
done

mib=$((size / 1048576))
for dir in read write; do
  awk -v n="$size" -v c="${secs[node-$dir]}" -v a="${secs[tarnel-$dir]}" -v b="${secs[openssh-$dir]}" -v d="$dir" -v m="$mib" -v raw="$raw" 'BEGIN {
    tc = n / c / 1e6; ta = n / a / 1e6; tb = n / b / 1e6;
    printf "sftp %-5s %d MiB via sftp -D: node over a peer stream %.0f MB/s, tarnel-sftp-stdio %.0f MB/s, openssh sftp-server %.0f MB/s; node/openssh %.2f (goal >= 0.60)", d, m, tc, ta, tb, tc / tb
    if (raw != "") printf "; node/one raw stream %.2f (goal >= 0.90)", tc / raw
    printf "\n"
  }'
done
