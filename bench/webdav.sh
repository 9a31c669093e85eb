#!/usr/bin/env bash
# WebDAV throughput with curl, GET and PUT of one file: a node serving the
# folder over its peer stream (tarnel-node, reached through the loopback TCP
# mode of tarnel-sftp-bridge), against `rclone serve webdav` on the same
# folder over HTTPS (a test certificate: encrypted like our link, as a user
# would serve a folder to another machine) and over plain HTTP.
# The raw figure is a raw write of the same length on the same link, in the
# same direction, between the same two programs: for GET the node writes to
# the bridge's bench sink (`bench-raw ID BYTES`), for PUT the bridge writes to
# the node's (the bridge's --bench); each is timed by its writer from opening
# the stream to the sink's byte. So it is the peer stream the requests ride,
# with neither end touching a file or a socket beside it; curl's hop to the
# bridge and the file on the node are what a request costs more.
# curl's own time_total counts for each transfer (its connection, the
# bridge's stream and the request included; not the process's start). A
# timed GET goes to /dev/null, as the sink drops what it reads: curl's own
# page-cache writes are the client's machine, not the node (they cost curl
# about 1.5 s of CPU per GiB here, on the cores the node shares). Each server's
# copy is checked by one GET into a file after the rounds (its figure
# printed too); each PUT's file is compared after it.
# Each round takes turns: the node's GET, the raw GET, rclone's GETs, then the
# same for PUT. WEBDAV_ROUNDS rounds (default 3): each round's figures are
# printed, with the CPU time the node, the bridge and curl spent, and the
# round of the median ratio counts.
# With WEBDAV_PROFILE=DIR the first round's node GET and PUT and both raw
# writes are recorded (perf record -e cpu-clock -g) on the node, the bridge
# and curl into DIR/{get,put,raw-get,raw-put}-{node,bridge,curl}.perf, and the
# top of each report printed.
#   bench/webdav.sh BUILD_DIR [BYTES]      (default 1 GiB)
set -euo pipefail
build=${1:-build}
size=${2:-1073741824}
for t in curl rclone openssl; do
  command -v "$t" >/dev/null || { echo "webdav: skipped (needs $t)"; exit 0; }
done
bridge=$(realpath "$build/tools/tarnel-sftp-bridge")
w=$(mktemp -d "${TMPDIR:-/tmp}/webdav-bench.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$w"
}
trap cleanup EXIT
mkdir -p "$w/share" "$w/local"
mkdir -m 700 "$w/state"
bridge_id=$("$bridge" --key "$w/bridge.key" --print-id)
printf '["%s"]' "$bridge_id" >"$w/state/pinned.json"
mkfifo "$w/node.in" "$w/bridge.in"
"$build/tools/tarnel-node" --state "$w/state" --local-only --no-mdns --listen /ip4/127.0.0.1/tcp/0 \
  --share bench="$w/share" --bench-sink <"$w/node.in" >"$w/node.out" 2>/dev/null &
node_pid=$!
pids+=($node_pid)
exec 8>"$w/node.in"
for _ in $(seq 100); do [ -s "$w/node.out" ] && break; sleep 0.05; done
addr=$(head -1 "$w/node.out" | sed 's/.*"addrs":\["\([^"]*\)".*/\1/')
"$bridge" --key "$w/bridge.key" --proto /orvane/tarnel/1.0.0/webdav --listen 127.0.0.1:0 --bench "$addr" \
  <"$w/bridge.in" >"$w/bridge.out" 2>/dev/null &
bridge_pid=$!
pids+=($bridge_pid)
exec 9>"$w/bridge.in"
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

prof=${WEBDAV_PROFILE:-}
recording=""  # the name of the transfer being recorded, or empty
perfs=()
record_start() {  # record_start NAME: perf on the node and the bridge until record_stop
  recording=$1
  perf record -q -e cpu-clock -F 1000 -g -p "$node_pid" -o "$prof/$1-node.perf" >/dev/null 2>&1 &
  perfs=($!)
  perf record -q -e cpu-clock -F 1000 -g -p "$bridge_pid" -o "$prof/$1-bridge.perf" >/dev/null 2>&1 &
  perfs+=($!)
  sleep 0.5
}
record_stop() {
  for p in "${perfs[@]}"; do kill -INT "$p"; wait "$p" || true; done
  perfs=()
  recording=""
}
# cpu: the CPU time the node and the bridge have used so far, in clock ticks.
cpu() { awk '{ t += $14 + $15 } END { print t }' "/proc/$node_pid/stat" "/proc/$bridge_pid/stat"; }
hz=$(getconf CLK_TCK)
# curl_secs ARGS...: "SECONDS CURL_CPU_SECONDS" of one transfer (curl's time_total).
curl_secs() {
  local run=(curl) out
  [ -n "$recording" ] && run=(perf record -q -e cpu-clock -F 1000 -g -o "$prof/$recording-curl.perf" -- curl)
  sync
  out=$(/usr/bin/time -f '%U %S' -o "$w/curl.time" "${run[@]}" -sSkf -w '%{time_total}\n' "$@")
  echo "$out $(awk '{ print $1 + $2 }' "$w/curl.time")"
}
# raw WHO: "SECONDS 0" of a raw write of $size bytes, by the node (to the
# bridge: GET's direction) or by the bridge (to the node: PUT's).
raw() {
  local out fd before line
  case $1 in node) out=$w/node.out fd=8 ;; bridge) out=$w/bridge.out fd=9 ;; esac
  before=$(grep -c '"event":"bench-raw"' "$out" || true)
  sync
  if [ "$1" = node ]; then echo "bench-raw $bridge_id $size" >&8; else echo "bench-raw $size" >&9; fi
  for _ in $(seq 12000); do [ "$(grep -c '"event":"bench-raw"' "$out" || true)" -gt "$before" ] && break; sleep 0.01; done
  line=$(grep '"event":"bench-raw"' "$out" | tail -1)
  echo "$line" | grep -q '"ok":true' || { echo "webdav: the raw write by the $1 failed: $line" >&2; exit 1; }
  echo "$(echo "$line" | sed 's/.*"seconds":\([0-9.e+-]*\).*/\1/') 0"
}
# one ROUND DIR WHO: a transfer; appends "round dir who seconds cpu-of-both curl-cpu" to $rows.
rows=$w/rounds
one() {
  local round=$1 dir=$2 who=$3 u r c0 c1
  case $who in node) u=$node_url ;; https) u=$https_url ;; http) u=$http_url ;; esac
  [ -n "$prof" ] && [ "$round" = 1 ] && case $who in node|raw) mkdir -p "$prof"; record_start "$([ "$who" = raw ] && echo raw-)$dir" ;; esac
  c0=$(cpu)
  if [ "$who" = raw ]; then
    r=$(raw "$([ "$dir" = get ] && echo node || echo bridge)")
  elif [ "$dir" = get ]; then
    r=$(curl_secs -o /dev/null "$u/src.bin")
  else
    r=$(curl_secs -o /dev/null -T "$w/local/up.bin" "$u/up.bin")
    cmp -s "$w/local/up.bin" "$w/share/up.bin" || { echo "webdav: $who wrote a wrong copy"; exit 1; }
    rm -f "$w/share/up.bin"
  fi
  c1=$(cpu)
  [ -n "$recording" ] && record_stop
  set -- $r
  echo "$round $dir $who $1 $(( c1 - c0 )) $2" >>"$rows"
}
declare -A into_file
rounds=${WEBDAV_ROUNDS:-3}
for round in $(seq "$rounds"); do
  for dir in get put; do
    for who in node raw https http; do one "$round" "$dir" "$who"; done
  done
done

# Each server's copy, into a file.
for who in node https http; do
  case $who in node) u=$node_url ;; https) u=$https_url ;; http) u=$http_url ;; esac
  set -- $(curl_secs -o "$w/local/down.bin" "$u/src.bin")
  cmp -s "$w/share/src.bin" "$w/local/down.bin" || { echo "webdav: $who read a wrong copy"; exit 1; }
  rm -f "$w/local/down.bin"
  into_file[$who]=$1
done
mib=$((size / 1048576))
# Each round's line per direction, then the round of the median node/raw ratio.
awk -v n="$size" -v m="$mib" -v hz="$hz" -v rounds="$rounds" '
{ t[$1, $2, $3] = $4; c[$1, $2, $3] = $5 / hz; cc[$1, $2, $3] = $6 }
function mbs(s) { return n / s / 1e6 }
END {
  split("get put", dirs, " ")
  for (d = 1; d <= 2; d++) {
    dir = dirs[d]
    for (r = 1; r <= rounds; r++) {
      q[r] = t[r, dir, "raw"] / t[r, dir, "node"]
      printf "webdav %-3s round %d: node %.0f MB/s, raw write %.0f MB/s, ratio %.2f; rclone https %.0f, http %.0f MB/s; CPU of the node and the bridge %.2f s (raw %.2f s), curl %.2f s\n", toupper(dir), r, mbs(t[r, dir, "node"]), mbs(t[r, dir, "raw"]), q[r], mbs(t[r, dir, "https"]), mbs(t[r, dir, "http"]), c[r, dir, "node"], c[r, dir, "raw"], cc[r, dir, "node"]
    }
    for (i = 1; i <= rounds; i++) o[i] = i
    for (i = 1; i <= rounds; i++) for (j = i + 1; j <= rounds; j++) if (q[o[j]] < q[o[i]]) { x = o[i]; o[i] = o[j]; o[j] = x }
    k = o[int((rounds + 1) / 2)]
    printf "webdav %-3s %d MiB via curl: node over a peer stream %.0f MB/s, raw write on the same link %.0f MB/s; node/raw %.2f (goal >= 0.85), median of %d rounds (%.2f to %.2f); rclone serve webdav https %.0f MB/s, http %.0f MB/s; node/rclone-https %.2f (goal > 1)\n", toupper(dir), m, mbs(t[k, dir, "node"]), mbs(t[k, dir, "raw"]), q[k], rounds, q[o[1]], q[o[rounds]], mbs(t[k, dir, "https"]), mbs(t[k, dir, "http"]), t[k, dir, "https"] / t[k, dir, "node"]
  }
}' "$rows"
awk -v n="$size" -v a="${into_file[node]}" -v b="${into_file[https]}" -v c="${into_file[http]}" 'BEGIN {
  printf "webdav GET into a file (once, the copy checked): node %.0f MB/s, rclone https %.0f, http %.0f MB/s\n", n / a / 1e6, n / b / 1e6, n / c / 1e6
}'
if [ -n "$prof" ]; then
  for f in "$prof"/*.perf; do
    echo "== $(basename "$f" .perf): where the cycles go (self, by symbol)"
    perf report -i "$f" --no-children --sort dso,sym --stdio -g none 2>/dev/null | grep -v "^#" | grep "%" | head -n 12 || true
  done
fi
