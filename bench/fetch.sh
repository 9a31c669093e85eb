#!/usr/bin/env bash
# File fetch between two nodes on loopback (tarnel-node, paired by their
# trust lists): one file, then a folder of many files that goes as a zip made
# for the fetch. Prints MB/s of each and the serving node's peak memory, to
# set beside the raw stream figure of the same run (bench/throughput.mjs).
#   bench/fetch.sh BUILD_DIR [BYTES] [FILES]    (default 1 GiB, 10,000 files)
set -euo pipefail
build=${1:-build}
size=${2:-1073741824}
count=${3:-10000}
node=$(realpath "$build/tools/tarnel-node")
w=$(mktemp -d "${TMPDIR:-/tmp}/fetch-bench.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$w"
}
trap cleanup EXIT
mkdir -p "$w/src/folder" "$w/dest"
head -c "$size" /dev/urandom >"$w/src/file.bin"
(cd "$w/src/folder" && head -c "$size" /dev/urandom | split -b $((size / count)) -a 6 -d --additional-suffix=.bin - f)

# start NAME ARGS...: a node reading $w/NAME.in, writing $w/NAME.out.
start() {
  local name=$1; shift
  mkdir -m 700 -p "$w/$name"
  mkfifo "$w/$name.in"
  "$node" --state "$w/$name" --local-only --no-mdns --listen /ip4/127.0.0.1/tcp/0 "$@" \
    <"$w/$name.in" >"$w/$name.out" 2>/dev/null &
  pids+=($!)
}
id_of() { "$node" --state "$w/$1" --local-only --no-mdns --listen /ip4/127.0.0.1/tcp/0 </dev/null 2>/dev/null | head -1 | sed 's/.*"peerId":"\([^"]*\)".*/\1/'; }
mkdir -m 700 "$w/a" "$w/b"
ida=$(id_of a)
idb=$(id_of b)
printf '["%s"]' "$idb" >"$w/a/pinned.json"
printf '["%s"]' "$ida" >"$w/b/pinned.json"
start a --offer "$w/src/file.bin" --offer "$w/src/folder"
serve_pid=${pids[0]}
exec 8>"$w/a.in"
start b
exec 9>"$w/b.in"
for _ in $(seq 200); do [ "$(grep -c offer "$w/a.out" || true)" = 2 ] && [ -s "$w/b.out" ] && break; sleep 0.05; done
addr=$(head -1 "$w/a.out" | sed 's/.*"addrs":\["\([^"]*\)".*/\1/')
addr=${addr%/p2p/*}
file_id=$(grep '"isDir":false' "$w/a.out" | sed 's/.*"id":"\([^"]*\)".*/\1/')
dir_id=$(grep '"isDir":true' "$w/a.out" | sed 's/.*"id":"\([^"]*\)".*/\1/')
echo "dial $ida $addr" >&9
wait_line() { for _ in $(seq 12000); do [ "$(grep -c "$1" "$w/b.out" || true)" -ge "$2" ] && return; sleep 0.05; done; echo "fetch: no $1"; exit 1; }
wait_line '"event":"dial"' 1

# fetch ID NAME DIR: prints the seconds it took.
fetch() {
  local before t0 t1
  before=$(grep -c '"event":"fetch"' "$w/b.out" || true)
  sync
  t0=$(date +%s.%N)
  echo "fetch $ida $1 $2 $3 $w/dest" >&9
  wait_line '"event":"fetch"' $((before + 1))
  t1=$(date +%s.%N)
  grep '"event":"fetch"' "$w/b.out" | tail -1 | grep -q '"ok":true' || { echo "fetch: $2 failed: $(tail -1 "$w/b.out")"; exit 1; }
  awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }'
}
t_file=$(fetch "$file_id" file.bin 0)
cmp -s "$w/src/file.bin" "$w/dest/file.bin" || { echo "fetch: a wrong copy of the file"; exit 1; }
rm -f "$w/dest/file.bin"
t_dir=$(fetch "$dir_id" folder 1)
[ "$(ls "$w/dest/folder" | wc -l)" -ge "$count" ] || { echo "fetch: the folder came incomplete"; exit 1; }
peak=$(awk '/VmHWM/ {print $2}' "/proc/$serve_pid/status")
mib=$((size / 1048576))
awk -v n="$size" -v a="$t_file" -v b="$t_dir" -v m="$mib" -v c="$count" -v p="$peak" 'BEGIN {
  printf "fetch file   %d MiB node to node: %.0f MB/s (goal >= 0.9 of the raw stream figure above)\n", m, n / a / 1e6;
  printf "fetch folder %d MiB in %d files as a zip: %.0f MB/s; serving node peak RSS %.0f MiB (goal: independent of the folder size)\n", m, c, n / b / 1e6, p / 1024;
}'
