#!/usr/bin/env bash
# File fetch between two nodes on loopback (tarnel-node, paired by their
# trust lists): one file, beside a raw stream write of the same length on the
# same link in the same direction (tarnel-node's bench sink), then a folder
# of many files that goes as a zip made for the fetch. Prints MB/s of each,
# the file's ratio to the raw write and the serving node's peak memory.
# The file and the raw write take turns FETCH_ROUNDS times (default 3), the
# fetch first in odd rounds and the raw write in even ones: on a shared
# machine one pair scatters by a tenth or more, so each round's ratio is
# printed and the median counts; beside it the CPU time both nodes spent on
# each, the figure that scatters least (where the two nodes share cores, the
# ratio cannot beat the raw write's CPU time over the fetch's).
# With FETCH_PROFILE=DIR the first round's fetch is recorded on both nodes
# (perf record -e cpu-clock) into DIR/fetch-{serve,get}.perf and the top of
# each report printed.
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
# FILES 0: the file alone.
[ "$count" = 0 ] || (cd "$w/src/folder" && head -c "$size" /dev/urandom | split -b $((size / count)) -a 6 -d --additional-suffix=.bin - f)

. "$(dirname "${BASH_SOURCE[0]}")/nodes.sh"
pair_nodes "" --offer "$w/src/file.bin" --offer "$w/src/folder" --bench-sink -- --bench-sink
serve_pid=$pid_a
get_pid=$pid_b
for _ in $(seq 200); do [ "$(grep -c offer "$w/a.out" || true)" = 2 ] && break; sleep 0.05; done
addr=$(head -1 "$w/a.out" | sed 's/.*"addrs":\["\([^"]*\)".*/\1/')
addr=${addr%/p2p/*}
file_id=$(grep '"isDir":false' "$w/a.out" | sed 's/.*"id":"\([^"]*\)".*/\1/')
dir_id=$(grep '"isDir":true' "$w/a.out" | sed 's/.*"id":"\([^"]*\)".*/\1/')
echo "dial $ida $addr" >&9
wait_line b '"event":"dial"' 1

# fetch ID NAME DIR: prints the seconds it took.
fetch() {
  local before
  before=$(grep -c '"event":"fetch"' "$w/b.out" || true)
  sync
  echo "fetch $ida $1 $2 $3 $w/dest" >&9
  wait_line b '"event":"fetch"' $((before + 1))
  grep '"event":"fetch"' "$w/b.out" | tail -1 | grep -q '"ok":true' || { echo "fetch: $2 failed: $(tail -1 "$w/b.out")"; exit 1; }
  seconds_of b fetch
}
prof=${FETCH_PROFILE:-}
. "$(dirname "${BASH_SOURCE[0]}")/perf.sh"
rounds=${FETCH_ROUNDS:-3}
# cpu: the CPU time both nodes have used so far, in clock ticks.
cpu() { awk '{ t += $14 + $15 } END { print t }' "/proc/$serve_pid/stat" "/proc/$get_pid/stat"; }
hz=$(getconf CLK_TCK)
rows=$w/rounds
fetch_file() {
  [ -z "$prof" ] || [ "$round" != 1 ] ||
    perf_start "${FETCH_PERF_CALLS:--g}" "$prof/fetch-serve.perf" "$serve_pid" "$prof/fetch-get.perf" "$get_pid"
  c0=$(cpu)
  t_file=$(fetch "$file_id" file.bin 0)
  c1=$(cpu)
  perf_stop
  cmp -s "$w/src/file.bin" "$w/dest/file.bin" || { echo "fetch: a wrong copy of the file"; exit 1; }
  rm -f "$w/dest/file.bin"
}
# The raw figure: the serving node writes as many bytes to the fetching one.
raw() {
  before=$(grep -c '"event":"bench-raw"' "$w/a.out" || true)
  sync
  c2=$(cpu)
  echo "bench-raw $idb $size" >&8
  wait_line a '"event":"bench-raw"' $((before + 1)) 12000
  c3=$(cpu)
  grep '"event":"bench-raw"' "$w/a.out" | tail -1 | grep -q '"ok":true' || { echo "fetch: the raw write failed"; exit 1; }
  t_raw=$(seconds_of a bench-raw)
}
# The two take turns in both orders, one round the fetch first and the next
# the raw write, so a machine getting faster or slower over a round favours
# neither; each starts with nothing left to write back to the disk.
for round in $(seq "$rounds"); do
  if [ $((round % 2)) = 1 ]; then fetch_file; raw; else raw; fetch_file; fi
  echo "$t_file $t_raw $((c1 - c0)) $((c3 - c2))" >>"$rows"
done
t_dir=0
if [ "$count" != 0 ]; then
  t_dir=$(fetch "$dir_id" folder 1)
  [ "$(ls "$w/dest/folder" | wc -l)" -ge "$count" ] || { echo "fetch: the folder came incomplete"; exit 1; }
fi
peak=$(awk '/VmHWM/ {print $2}' "/proc/$serve_pid/status")
mib=$((size / 1048576))
# Each round's line, then the round of the median ratio as the figure.
awk -v n="$size" -v m="$mib" -v hz="$hz" '{
  a[NR] = $1; r[NR] = $2; cf[NR] = $3; cr[NR] = $4; q[NR] = $2 / $1
  printf "fetch file   round %d: %.0f MB/s; raw write %.0f MB/s; ratio %.2f; CPU of both nodes %.2f s, the raw write %.2f s\n", NR, n / $1 / 1e6, n / $2 / 1e6, $2 / $1, $3 / hz, $4 / hz
} END {
  for (i = 1; i <= NR; i++) o[i] = i
  for (i = 1; i <= NR; i++) for (j = i + 1; j <= NR; j++) if (q[o[j]] < q[o[i]]) { t = o[i]; o[i] = o[j]; o[j] = t }
  k = o[int((NR + 1) / 2)]
  printf "fetch file   %d MiB node to node: %.0f MB/s; raw write on the same link %.0f MB/s; ratio %.2f (goal >= 0.9), median of %d rounds (%.2f to %.2f); CPU of both nodes %.2fx the raw write'"'"'s\n", m, n / a[k] / 1e6, n / r[k] / 1e6, q[k], NR, q[o[1]], q[o[NR]], cf[k] / cr[k]
}' "$rows"
awk -v n="$size" -v b="$t_dir" -v m="$mib" -v c="$count" -v p="$peak" 'BEGIN {
  if (c > 0) printf "fetch folder %d MiB in %d files as a zip: %.0f MB/s; serving node peak RSS %.0f MiB (goal: independent of the folder size)\n", m, c, n / b / 1e6, p / 1024;
}'
if [ -n "$prof" ]; then
  for f in "$prof"/*.perf; do
    echo "== $(basename "$f" .perf): where the cycles go (self, by symbol)"
    perf report -i "$f" --no-children --sort dso,sym --stdio -g none 2>/dev/null | grep -v '^#' | grep '%' | head -n 12
  done
fi
