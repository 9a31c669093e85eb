#!/usr/bin/env bash
# SFTP throughput, reading and writing one file against a node serving the
# folder over its peer stream, two ways:
# - with the node's own SFTP client: a second node on loopback (tarnel-node's
#   sftp-get and sftp-put, the two paired by their trust lists), beside a raw
#   stream write of the same length on the same link in the same direction
#   (tarnel-node's bench sink). The transfers and the raw writes take turns
#   SFTP_ROUNDS times (default 3), the transfer first in odd rounds and the
#   raw write in even ones; each round's ratios are printed and the median
#   counts.
# - with OpenSSH's client over a pipe (sftp -D): the node reached through
#   tarnel-sftp-bridge on loopback, tarnel-sftp-stdio (the same server without
#   the network) and OpenSSH's own sftp-server, on the same files in one run.
#   Each transfer runs twice, the servers taking turns; the better run counts.
# With RAW_MBPS (the one-stream figure of bench/throughput.mjs in the same
# run), the bridged node's figures are also given as ratios of it. Every copy
# is compared with its source byte for byte.
# With SFTP_PROFILE=DIR the first round's own-client read and write, and the
# raw writes beside them, are recorded on both nodes (perf record -e cpu-clock
# -g) into DIR/sftp-{read,write,raw-read,raw-write}-{serve,client}.perf, and
# the top of each report is printed (SFTP_PERF_CALLS="--call-graph dwarf" for
# whole stacks of a build without frame pointers). SFTP_WINDOW and SFTP_CHUNK
# set the own client's requests outstanding and their length (0 or unset: the
# client's defaults).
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
node=$(realpath "$build/tools/tarnel-node")
ours=$(realpath "$build/tools/tarnel-sftp-stdio")
bridge=$(realpath "$build/tools/tarnel-sftp-bridge")
w=$(mktemp -d "${TMPDIR:-/tmp}/sftp-bench.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$w"
}
trap cleanup EXIT
mkdir -p "$w/share" "$w/local"
. "$(dirname "${BASH_SOURCE[0]}")/nodes.sh"
# The serving node (a) shares the folder with the bridge's key and the client
# node (b).
pair_nodes "$("$bridge" --key "$w/bridge.key" --print-id)" --share bench="$w/share" --bench-sink -- --bench-sink
serve_pid=$pid_a
client_pid=$pid_b
addr=$(head -1 "$w/a.out" | sed 's/.*"addrs":\["\([^"]*\)".*/\1/')
head -c "$size" /dev/urandom >"$w/share/src.bin"
cp "$w/share/src.bin" "$w/local/up.bin"
echo "dial $ida ${addr%/p2p/*}" >&9

# await NODE EVENT N: waits for the Nth line of EVENT from the node, then
# fails unless it is ok.
await() {
  wait_line "$1" "\"event\":\"$2\"" "$3"
  grep "\"event\":\"$2\"" "$w/$1.out" | tail -1 | grep -q '"ok":true' || { echo "sftp: $2 failed: $(tail -1 "$w/$1.out")" >&2; exit 1; }
}
await b dial 1
# cpu: the CPU time both nodes have used so far, in clock ticks.
cpu() { awk '{ t += $14 + $15 } END { print t }' "/proc/$serve_pid/stat" "/proc/$client_pid/stat"; }
# turn NODE EVENT COMMAND: runs the command on the node, prints its seconds
# and the CPU ticks of both nodes.
turn() {
  local before c0
  before=$(grep -c "\"event\":\"$2\"" "$w/$1.out" || true)
  sync
  c0=$(cpu)
  if [ "$1" = a ]; then echo "$3" >&8; else echo "$3" >&9; fi
  await "$1" "$2" $((before + 1))
  echo "$(seconds_of "$1" "$2") $(($(cpu) - c0))"
}
# profiled NAME COMMAND...: runs the command, recording both nodes into
# $prof/sftp-NAME-{serve,client}.perf in the first round under SFTP_PROFILE.
prof=${SFTP_PROFILE:-}
profiled() {
  local name=$1 perfs=() p; shift
  if [ -n "$prof" ] && [ "$round" = 1 ]; then
    mkdir -p "$prof"
    perf record -q -e cpu-clock -F 1000 ${SFTP_PERF_CALLS:--g} -p "$serve_pid" -o "$prof/sftp-$name-serve.perf" >/dev/null 2>&1 &
    perfs=($!)
    perf record -q -e cpu-clock -F 1000 ${SFTP_PERF_CALLS:--g} -p "$client_pid" -o "$prof/sftp-$name-client.perf" >/dev/null 2>&1 &
    perfs+=($!)
    sleep 0.5
  fi
  "$@"
  for p in "${perfs[@]}"; do kill -INT "$p" 2>/dev/null || true; wait "$p" || true; done
}
opts="${SFTP_WINDOW:-0} ${SFTP_CHUNK:-0}"
rounds=${SFTP_ROUNDS:-3}
rows=$w/rounds
get() {
  profiled read turn b sftp-get "sftp-get $ida /bench/src.bin $w/local/down.bin $opts" >"$w/t"
  read -r t_get c_get <"$w/t"
  cmp -s "$w/share/src.bin" "$w/local/down.bin" || { echo "sftp: the own client read a wrong copy"; exit 1; }
  rm -f "$w/local/down.bin"
}
put() {
  profiled write turn b sftp-put "sftp-put $ida $w/local/up.bin /bench/up.bin $opts" >"$w/t"
  read -r t_put c_put <"$w/t"
  cmp -s "$w/local/up.bin" "$w/share/up.bin" || { echo "sftp: the own client wrote a wrong copy"; exit 1; }
  rm -f "$w/share/up.bin"
}
raw_ab() {
  profiled raw-read turn a bench-raw "bench-raw $idb $size" >"$w/t"
  read -r t_raw_ab c_raw_ab <"$w/t"
}
raw_ba() {
  profiled raw-write turn b bench-raw "bench-raw $ida $size" >"$w/t"
  read -r t_raw_ba c_raw_ba <"$w/t"
}
# Each transfer and its raw write take turns in both orders, one round the
# transfer first and the next the raw write, so a machine getting faster or
# slower over a round favours neither.
for round in $(seq "$rounds"); do
  if [ $((round % 2)) = 1 ]; then get; raw_ab; put; raw_ba; else raw_ab; get; raw_ba; put; fi
  echo "$t_get $t_raw_ab $c_get $c_raw_ab $t_put $t_raw_ba $c_put $c_raw_ba" >>"$rows"
done
hz=$(getconf CLK_TCK)
mib=$((size / 1048576))
# Each round's line, then per direction the round of the median ratio.
awk -v n="$size" -v m="$mib" -v hz="$hz" '{
  for (d = 0; d < 2; d++) {
    t[d, NR] = $(1 + 4 * d); r[d, NR] = $(2 + 4 * d); ct[d, NR] = $(3 + 4 * d); cr[d, NR] = $(4 + 4 * d)
    q[d, NR] = r[d, NR] / t[d, NR]
  }
  printf "sftp own client round %d: read %.0f MB/s, raw %.0f MB/s, ratio %.2f; write %.0f MB/s, raw %.0f MB/s, ratio %.2f; CPU of both nodes read %.2f s, write %.2f s, raw %.2f s and %.2f s\n", NR, n / $1 / 1e6, n / $2 / 1e6, $2 / $1, n / $5 / 1e6, n / $6 / 1e6, $6 / $5, $3 / hz, $7 / hz, $4 / hz, $8 / hz
} END {
  for (d = 0; d < 2; d++) {
    for (i = 1; i <= NR; i++) o[i] = i
    for (i = 1; i <= NR; i++) for (j = i + 1; j <= NR; j++) if (q[d, o[j]] < q[d, o[i]]) { x = o[i]; o[i] = o[j]; o[j] = x }
    k = o[int((NR + 1) / 2)]
    printf "sftp %-5s %d MiB node to node, the node'"'"'s own client: %.0f MB/s; raw write on the same link %.0f MB/s; ratio %.2f (goal >= 0.90), median of %d rounds (%.2f to %.2f); CPU of both nodes %.2fx the raw write'"'"'s\n", d ? "write" : "read", m, n / t[d, k] / 1e6, n / r[d, k] / 1e6, q[d, k], NR, q[d, o[1]], q[d, o[NR]], ct[d, k] / cr[d, k]
  }
}' "$rows"
if [ -n "$prof" ]; then
  for f in "$prof"/sftp-*.perf; do
    echo "== $(basename "$f" .perf): where the cycles go (self, by symbol)"
    perf report -i "$f" --no-children --sort dso,sym --stdio -g none 2>/dev/null | grep -v '^#' | grep '%' | head -n 12
  done
fi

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
    cmp -s "$w/local/up.bin" "$w/share/up.bin" || { echo "sftp: $who wrote a wrong copy"; exit 1; }
    rm -f "$w/share/up.bin"
    secs[$who-write]=$(best "${secs[$who-write]:-}" "$t")
  done
done

for dir in read write; do
  awk -v n="$size" -v c="${secs[node-$dir]}" -v a="${secs[tarnel-$dir]}" -v b="${secs[openssh-$dir]}" -v d="$dir" -v m="$mib" -v raw="$raw" 'BEGIN {
    tc = n / c / 1e6; ta = n / a / 1e6; tb = n / b / 1e6;
    printf "sftp %-5s %d MiB via sftp -D: node over a peer stream %.0f MB/s, tarnel-sftp-stdio %.0f MB/s, openssh sftp-server %.0f MB/s; node/openssh %.2f (goal >= 0.60)", d, m, tc, ta, tb, tc / tb
    if (raw != "") printf "; node/one raw stream %.2f", tc / raw
    printf "\n"
  }'
done
