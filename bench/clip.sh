#!/usr/bin/env bash
# Clipboard sends between two nodes on loopback (tarnel-node, paired by their
# trust lists), each beside a raw stream write of the same length on the same
# link (tarnel-node's bench sink) in the same run:
#   - the largest image that still goes inline (49,545,024 bytes: an encoded
#     bound of exactly 63 MiB, a frame just under 64 MiB), end to end: encode,
#     send, receive, decode, the receiver's callback, the receipt; MB/s counts
#     the frame's bytes, which is what crosses the link (base64: 4/3 of the image);
#   - the largest image sent at all (128 MiB: a larger item is refused before
#     the shadow step) sent as a shadow (outbox, offer, a small frame) and
#     then fetched on demand by the receiver; MB/s counts the image's bytes.
# Both count from the image in memory, as the program has it from the
# clipboard: tarnel-node reads the image's file first and tells how long that
# took (with --bench-sink), and that time, printed in each round with the
# ratio it would give, is left out of the send.
# Prints MB/s, the ratios to the raw figures (goal >= 0.8 each) and both
# nodes' peak memory. The inline image and its raw write take turns
# CLIP_ROUNDS times (default 3): on a shared machine one pair scatters by a
# third, so each round's ratio is printed with the CPU time both nodes spent,
# and the round of the median ratio is the inline figure. With
# CLIP_PROFILE=DIR each send (the inline image's first round) is also
# recorded on both nodes (perf record -e cpu-clock -g) into
# DIR/{inline,shadow}-{a,b}.perf, and the top of each report printed after
# the figures.
#   bench/clip.sh BUILD_DIR [SHADOW_BYTES]
set -euo pipefail
build=${1:-build}
shadow=${2:-134217728}
inline=49545024
node=$(realpath "$build/tools/tarnel-node")
w=$(mktemp -d "${TMPDIR:-/tmp}/clip-bench.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$w"
}
trap cleanup EXIT
mkdir -p "$w/dest"
head -c "$inline" /dev/urandom >"$w/inline.png"
head -c "$shadow" /dev/urandom >"$w/shadow.png"

. "$(dirname "${BASH_SOURCE[0]}")/nodes.sh"
pair_nodes "" --bench-sink -- --bench-sink
addr=$(head -1 "$w/b.out" | sed 's/.*"addrs":\["\([^"]*\)".*/\1/')
addr=${addr%/p2p/*}
echo "dial $idb $addr" >&8
wait_line a '"event":"dial"' 1 12000

# timed FD NAME EVENT LINE: sends LINE, waits for one more EVENT line; prints the seconds.
timed() {
  local before
  before=$(grep -c "\"event\":\"$3\"" "$w/$2.out" || true)
  echo "$4" >&"$1"
  wait_line "$2" "\"event\":\"$3\"" $((before + 1)) 12000
  grep "\"event\":\"$3\"" "$w/$2.out" | tail -1 | grep -q '"ok":true' || { echo "clip: $4 failed: $(grep "\"event\":\"$3\"" "$w/$2.out" | tail -1)" >&2; exit 1; }
  seconds_of "$2" "$3"
}
peak() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }
# read_s: the seconds the last send-clip spent reading its file (the image is
# the program's in memory, taken from the clipboard: the figures count from
# there, the file read printed beside them).
read_s() { grep '"event":"send-clip"' "$w/a.out" | tail -1 | sed -n 's/.*"readSeconds":\([0-9.e+-]*\).*/\1/p'; }
prof=${CLIP_PROFILE:-}
. "$(dirname "${BASH_SOURCE[0]}")/perf.sh"
# prof_start PHASE / prof_stop: perf on both nodes around one send.
prof_start() { [ -z "$prof" ] || perf_start "${CLIP_PERF_CALLS:--g}" "$prof/$1-a.perf" "$pid_a" "$prof/$1-b.perf" "$pid_b"; }
prof_stop() { [ -z "$prof" ] || perf_stop; }

# {"kind":"image","data":"<base64>","from":NAME,"cid":"<12 hex>"}
name=$(hostname)
name=${name%.local}
frame=$(( (inline + 2) / 3 * 4 + 57 + ${#name} ))
sha=$(sha256sum "$w/inline.png" | cut -d' ' -f1)
# cpu: the CPU time both nodes have used so far, in clock ticks.
cpu() { awk '{ t += $14 + $15 } END { print t }' "/proc/$pid_a/stat" "/proc/$pid_b/stat"; }
hz=$(getconf CLK_TCK)
rounds=${CLIP_ROUNDS:-3}
for round in $(seq "$rounds"); do
  [ "$round" = 1 ] && prof_start inline
  c0=$(cpu)
  t_clip=$(timed 8 a send-clip "send-clip $idb image $w/inline.png")
  c1=$(cpu)
  [ "$round" = 1 ] && prof_stop
  grep '"event":"send-clip"' "$w/a.out" | tail -1 | grep -q '"delivery":1,"shadowed":false' || { echo "clip: the inline image was not delivered inline"; exit 1; }
  wait_line b '"event":"clipboard"' "$round" 12000
  grep '"event":"clipboard"' "$w/b.out" | tail -1 | grep -q "\"data\":{\"len\":$inline,\"sha256\":\"$sha\"}" || { echo "clip: the image arrived changed"; exit 1; }
  c2=$(cpu)
  t_raw1=$(timed 8 a bench-raw "bench-raw $idb $frame")
  c3=$(cpu)
  echo "$t_clip $t_raw1 $((c1 - c0)) $((c3 - c2)) $(read_s)" >>"$w/rounds"
done
# Each round's line; the round of the median ratio gives t_clip, t_raw1 and
# the file read's time (t_clip less it is the send from the image in memory).
awk -v f="$frame" -v hz="$hz" '{
  q = $2 / ($1 - $5)
  printf "clip inline  round %d: %.0f MB/s of frame; raw write %.0f MB/s; ratio %.2f; reading the file first %.3f s (ratio with it %.2f); CPU of both nodes %.2f s, the raw write %.2f s\n", NR, f / ($1 - $5) / 1e6, f / $2 / 1e6, q, $5, $2 / $1, $3 / hz, $4 / hz
}' "$w/rounds"
read -r t_clip t_raw1 t_read1 lo hi < <(awk '{ a[NR] = $1; r[NR] = $2; d[NR] = $5; q[NR] = $2 / ($1 - $5) } END {
  for (i = 1; i <= NR; i++) o[i] = i
  for (i = 1; i <= NR; i++) for (j = i + 1; j <= NR; j++) if (q[o[j]] < q[o[i]]) { t = o[i]; o[i] = o[j]; o[j] = t }
  k = o[int((NR + 1) / 2)]
  printf "%s %s %s %.2f %.2f\n", a[k], r[k], d[k], q[o[1]], q[o[NR]]
}' "$w/rounds")
echo "clip inline  the median of $rounds rounds below ($lo to $hi)"
pa1=$(peak "$pid_a"); pb1=$(peak "$pid_b")

# The shadow and its raw write take turns CLIP_ROUNDS times (default 3): on a
# shared machine one pair scatters widely, so each round is printed and the
# round of the median ratio is the shadow figure (the first round profiled).
for round in $(seq "${CLIP_ROUNDS:-3}"); do
[ "$round" != 1 ] || prof_start shadow
t_shadow=$(timed 8 a send-clip "send-clip $idb image $w/shadow.png")
grep '"event":"send-clip"' "$w/a.out" | tail -1 | grep -q '"delivery":1,"shadowed":true' || { echo "clip: the large image was not sent as a shadow"; exit 1; }
wait_line b '"event":"clipboard"' $((rounds + round)) 12000
ref=$(grep '"event":"clipboard"' "$w/b.out" | tail -1)
offer=$(echo "$ref" | sed 's/.*"files":\[{"name":"[^"]*","isDir":false,"id":"\([^"]*\)".*/\1/')
fname=$(echo "$ref" | sed 's/.*"files":\[{"name":"\([^"]*\)".*/\1/')
t_read2=$(read_s)
t_fetch=$(timed 9 b fetch "fetch $ida $offer x.png 0 $w/dest")
[ "$round" != 1 ] || prof_stop
cmp -s "$w/shadow.png" "$w/dest/x.png" || { echo "clip: the fetched image ($fname) differs"; exit 1; }
rm -f "$w/dest/x.png"
t_raw2=$(timed 8 a bench-raw "bench-raw $idb $shadow")
echo "$t_shadow $t_fetch $t_raw2 $t_read2" >>"$w/shadow-rounds"
done
# Each round's line; the round of the median ratio gives t_shadow, t_fetch,
# t_raw2 and the file read's time (the send counts from the image in memory).
awk -v s="$shadow" '{
  printf "clip shadow  round %d: send %.2f s + fetch %.2f s: %.0f MB/s; raw write %.0f MB/s; ratio %.2f; reading the file first %.3f s (ratio with it %.2f)\n", NR, $1 - $4, $2, s / ($1 - $4 + $2) / 1e6, s / $3 / 1e6, $3 / ($1 - $4 + $2), $4, $3 / ($1 + $2)
}' "$w/shadow-rounds"
read -r t_shadow t_fetch t_raw2 t_read2 lo hi < <(awk '{ q[NR] = $3 / ($1 - $4 + $2); l[NR] = $0 } END {
  for (i = 1; i <= NR; i++) o[i] = i
  for (i = 1; i <= NR; i++) for (j = i + 1; j <= NR; j++) if (q[o[j]] < q[o[i]]) { t = o[i]; o[i] = o[j]; o[j] = t }
  printf "%s %.2f %.2f\n", l[o[int((NR + 1) / 2)]], q[o[1]], q[o[NR]]
}' "$w/shadow-rounds")
echo "clip shadow  the median of ${CLIP_ROUNDS:-3} rounds below ($lo to $hi)"
pa2=$(peak "$pid_a"); pb2=$(peak "$pid_b")

awk -v f="$frame" -v tc="$(awk -v a="$t_clip" -v b="$t_read1" 'BEGIN { print a - b }')" -v r1="$t_raw1" -v s="$shadow" \
    -v ts="$(awk -v a="$t_shadow" -v b="$t_read2" 'BEGIN { print a - b }')" -v tf="$t_fetch" -v r2="$t_raw2" \
    -v pa1="$pa1" -v pb1="$pb1" -v pa2="$pa2" -v pb2="$pb2" 'BEGIN {
  c = f / tc / 1e6; r = f / r1 / 1e6;
  printf "clip inline  %.1f MiB image, %.1f MiB frame, from the image in memory to the receipt: %.0f MB/s of frame; raw write of the frame %.0f MB/s; ratio %.2f (goal >= 0.8)\n", 49545024 / 1048576, f / 1048576, c, r, c / r;
  printf "             peak RSS: sender %.0f MiB, receiver %.0f MiB\n", pa1 / 1024, pb1 / 1024;
  t = ts + tf; sh = s / t / 1e6; r = s / r2 / 1e6;
  printf "clip shadow  %.0f MiB image from memory, shadow send %.2f s + fetch %.2f s: %.0f MB/s; raw write %.0f MB/s; ratio %.2f (goal >= 0.8)\n", s / 1048576, ts, tf, sh, r, sh / r;
  printf "             peak RSS: sender %.0f MiB, receiver %.0f MiB\n", pa2 / 1024, pb2 / 1024;
}'

if [ -n "$prof" ]; then
  for f in "$prof"/*.perf; do
    echo "== $(basename "$f" .perf): where the cycles go (self, by symbol)"
    perf report -i "$f" --no-children --sort sym --stdio 2>/dev/null | grep -v '^#' | grep '%' | head -n 12
  done
fi
