#!/usr/bin/env bash
# The AutoNAT v1 client against js-libp2p's AutoNAT server (@libp2p/autonat),
# in network namespaces that this script makes and removes again.
#
#   autonat_netns_test.sh NAT_PROBE NODE JS_AUTONAT_DIR
#
#   pub (11.78.1.2) ── veth ── wan (11.78.1.1 | 11.78.2.1) ── veth ── gw (11.78.2.2 | 10.78.0.1) ── veth ── lan (10.78.0.2)
#
# The js server runs in wan. js-libp2p refuses to dial back private and
# documentation addresses, so the "public" side uses 11.78.0.0/16; like every
# address here it exists only on veth links between these namespaces, which
# have no route to anything else. gw masquerades lan behind 11.78.2.2.
# Checks, in order:
#   - directly reachable: our host in pub dials the js node and asks it to
#     dial back; the answers are OK, the verdict turns Public on the event
#     bus with the confidence climbing to 3, and our address is reported
#     reachable;
#   - behind the NAT: our host in lan dials the js node; it learns its
#     address as js sees it (11.78.2.2), offers its listen port there, the
#     answers are E_DIAL_ERROR, the verdict turns Private and that address is
#     reported unreachable;
#   - behind the same NAT with miniupnpd on gw: the NAT manager maps the
#     port and the js node's dial-back through the mapping makes us Public;
#   - closing the client leaves none of its threads running.
# Exit status 77 (skipped) when namespaces cannot be made here or the js
# peer is not installed.
set -u

probe=${1:?usage: autonat_netns_test.sh NAT_PROBE NODE JS_AUTONAT_DIR}
node=${2:-}
jsdir=${3:-}

if [ ! -x "$node" ] || [ ! -d "$jsdir/node_modules" ]; then
  echo "netns: no Node.js or no tests/interop/js-autonat/node_modules (run scripts/setup)"
  exit 77
fi

tag=tan$$
nsp=${tag}p nsw=${tag}w nsg=${tag}g nsl=${tag}l
work=$(mktemp -d)
pids=()

. "$(dirname "$0")/reap.sh"
# Ends the test's processes, then reaps its namespaces: a process left in one
# fails the test.
cleanup() {
  local st=$?
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  reap "$nsp" "$nsw" "$nsg" "$nsl" || [ "$st" != 0 ] || st=1
  rm -rf "$work"
  exit "$st"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  for f in "$work"/*.out; do [ -f "$f" ] && { echo "--- $(basename "$f")"; cat "$f"; }; done
  exit 1
}

if ! ip netns add "$nsp" 2>/dev/null; then
  echo "netns: cannot create network namespaces here"
  exit 77
fi
for n in "$nsw" "$nsg" "$nsl"; do ip netns add "$n" || fail "ip netns add"; done
for n in "$nsp" "$nsw" "$nsg" "$nsl"; do ip -n "$n" link set lo up || fail "lo up"; done
ip -n "$nsw" link add wp type veth peer name pw netns "$nsp" || fail veth
ip -n "$nsw" link add wg type veth peer name gw netns "$nsg" || fail veth
ip -n "$nsg" link add gl type veth peer name lg netns "$nsl" || fail veth
ip -n "$nsw" addr add 11.78.1.1/24 dev wp
ip -n "$nsp" addr add 11.78.1.2/24 dev pw
ip -n "$nsw" addr add 11.78.2.1/24 dev wg
ip -n "$nsg" addr add 11.78.2.2/24 dev gw
ip -n "$nsg" addr add 10.78.0.1/24 dev gl
ip -n "$nsl" addr add 10.78.0.2/24 dev lg
for l in "$nsw wp" "$nsw wg" "$nsp pw" "$nsg gw" "$nsg gl" "$nsl lg"; do
  set -- $l
  ip -n "$1" link set "$2" up || fail "link up"
done
ip -n "$nsp" route add default via 11.78.1.1
ip -n "$nsg" route add default via 11.78.2.1
ip -n "$nsl" route add default via 10.78.0.1
ip netns exec "$nsw" sysctl -qw net.ipv4.ip_forward=1 || fail sysctl
ip netns exec "$nsg" sysctl -qw net.ipv4.ip_forward=1 || fail sysctl
ip netns exec "$nsg" iptables -t nat -A POSTROUTING -o gw -j MASQUERADE || fail "masquerade"

fast=(--boot-ms 200 --retry-ms 300 --throttle-ms 0)

wait_grep() {  # FILE PATTERN: waits (at most 20 s) for a line matching PATTERN
  for _ in $(seq 200); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}
field() {  # FILE EVENT KEY: KEY's text value in the first EVENT line of FILE
  grep "\"event\":\"$2\"" "$1" | head -1 | sed "s/.*\"$3\":\"\\([^\"]*\\)\".*/\\1/"
}
# js NAME NS ARGS...: the js AutoNAT server in the background, output in $work/NAME.out
js() {
  local name=$1 ns=$2
  shift 2
  ip netns exec "$ns" "$node" "$jsdir/autonat.mjs" --listen /ip4/0.0.0.0/tcp/4010 --seconds 60 "$@" \
    > "$work/$name.out" 2>&1 &
  pids+=($!)
  pid_js=$!
  wait_grep "$work/$name.out" '"event":"started"' || fail "the js node did not start"
}
stop_js() {
  kill -TERM "$pid_js" 2>/dev/null
  wait "$pid_js" 2>/dev/null
}
closed_cleanly() {  # NAME: the client left no thread of its own after close
  local base
  base=$(grep '"event":"baseline"' "$work/$1.out" | sed 's/.*"threads":\([0-9]*\).*/\1/')
  grep '"event":"closed"' "$work/$1.out" | grep -q "\"threads\":$base[,}]"
}

echo "== directly reachable: Public"
js jspub "$nsw"
jsid=$(field "$work/jspub.out" started peerId)
ip netns exec "$nsp" "$probe" autonat --listen /ip4/0.0.0.0/tcp/4001 "${fast[@]}" --exit-on Public:3 --seconds 40 \
  --connect "/ip4/11.78.1.1/tcp/4010/p2p/$jsid" > "$work/pub.out" 2>&1 ||
  fail "not Public with confidence 3 in time"
grep '"event":"reachability"' "$work/pub.out" | head -1 | grep -q '"reachability":"Public"' ||
  fail "no Public reachability event"
grep '"event":"probe"' "$work/pub.out" | grep -q '"status":"OK","text":"","addr":"/ip4/11.78.1.2/tcp/4001"' ||
  fail "no OK answer naming our address"
grep '"event":"addrs"' "$work/pub.out" | tail -1 | grep -q '"reachable":\["/ip4/11.78.1.2/tcp/4001"\]' ||
  fail "our address not reported reachable"
closed_cleanly pub || fail "threads left after close"
stop_js

echo "== behind a NAT: Private"
js jsnat "$nsw"
jsid=$(field "$work/jsnat.out" started peerId)
ip netns exec "$nsl" "$probe" autonat --listen /ip4/0.0.0.0/tcp/4001 "${fast[@]}" --exit-on Private:1 --seconds 40 \
  --connect "/ip4/11.78.2.1/tcp/4010/p2p/$jsid" > "$work/nat.out" 2>&1 ||
  fail "not Private in time"
grep '"event":"reachability"' "$work/nat.out" | head -1 | grep -q '"reachability":"Private"' ||
  fail "no Private reachability event"
grep '"event":"probe"' "$work/nat.out" | grep '"addrs":\["/ip4/11.78.2.2/tcp/4001"\]' | grep -q '"status":"E_DIAL_ERROR"' ||
  fail "the observed address was not offered, or not refused as undialable"
grep '"event":"addrs"' "$work/nat.out" | tail -1 | grep -q '"unreachable":\["/ip4/11.78.2.2/tcp/4001"\]' ||
  fail "the address behind the NAT not reported unreachable"
closed_cleanly nat || fail "threads left after close"
stop_js

if [ -x /usr/sbin/miniupnpd ]; then
  echo "== behind the NAT with a UPnP port mapping: Public"
  cat > "$work/gw.nft" <<'EOF2'
table inet filter {
  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }
  chain miniupnpd { }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
}
EOF2
  ip netns exec "$nsg" "$probe" nft "$work/gw.nft" || fail "nftables setup"
  cat > "$work/miniupnpd.conf" <<EOF2
ext_ifname=gw
listening_ip=gl
port=0
enable_upnp=yes
enable_natpmp=no
secure_mode=yes
system_uptime=no
uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b
allow 1024-65535 10.78.0.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
EOF2
  ip netns exec "$nsg" /usr/sbin/miniupnpd -f "$work/miniupnpd.conf" -d -P "$work/miniupnpd.pid" \
    > "$work/miniupnpd.log" 2>&1 &
  pids+=($!)
  wait_grep "$work/miniupnpd.log" "HTTP listening" || fail "miniupnpd did not start"
  js jsmap "$nsw"
  jsid=$(field "$work/jsmap.out" started peerId)
  ip netns exec "$nsl" "$probe" autonat --nat --listen /ip4/0.0.0.0/tcp/4001 "${fast[@]}" --exit-on Public:0 \
    --seconds 40 --connect "/ip4/11.78.2.1/tcp/4010/p2p/$jsid" > "$work/map.out" 2>&1 ||
    fail "not Public with the port mapped"
  grep -q '"event":"mapped".*"addrs":\["/ip4/11.78.2.2/tcp/4001"\]' "$work/map.out" || fail "the port was not mapped"
  grep '"event":"probe"' "$work/map.out" | grep -q '"status":"OK","text":"","addr":"/ip4/11.78.2.2/tcp/4001"' ||
    fail "no OK answer for the mapped address"
  closed_cleanly map || fail "threads left after close"
  stop_js
else
  echo "== behind the NAT with a UPnP port mapping: skipped (no miniupnpd)"
fi

echo "PASS"
