#!/usr/bin/env bash
# NAT port mapping against miniupnpd as the gateway, in network namespaces
# that this script makes and removes again.
#
#   nat_netns_test.sh NAT_PROBE [P2P_PEER]
#
#   lan (10.78.0.2) ── veth ── gw (10.78.0.1 | 11.78.0.1) ── veth ── wan (11.78.0.2)
#
# The gateway runs miniupnpd (nftables backend) on its LAN side. Its WAN
# address must be one it takes for public (it refuses documentation and
# private ranges), so the WAN link uses 11.78.0.0/24; like every address
# here it exists only on veth links between these namespaces, which have no
# route to anything else. Checks, in order:
#   - UPnP: our NAT manager in lan finds the gateway by SSDP on the LAN veth,
#     maps a TCP and a UDP port (external = internal) and reports
#     /ip4/11.78.0.1/tcp/4001 and /ip4/11.78.0.1/udp/4001/quic-v1;
#     miniupnpd's lease file shows both;
#   - with P2P_PEER: a peer in wan reaches our host through both mappings;
#   - leases of 3 s are renewed (their expiry moves on, they outlive 3 s);
#   - closing deletes both mappings and leaves no thread of the manager;
#   - NAT-PMP: with UPnP off in miniupnpd, the manager falls back to
#     NAT-PMP, maps both ports and deletes them when it closes.
# Exit status 77 (skipped) when namespaces cannot be made here, or when
# miniupnpd is not installed.
set -u

probe=${1:?usage: nat_netns_test.sh NAT_PROBE [P2P_PEER]}
peer=${2:-}
miniupnpd=/usr/sbin/miniupnpd

tag=tnt$$
nsl=${tag}l nsg=${tag}g nsw=${tag}w
work=$(mktemp -d)
pids=()

. "$(dirname "$0")/reap.sh"
# Ends the test's processes, then reaps its namespaces: a process left in one
# fails the test.
cleanup() {
  local st=$?
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  reap "$nsl" "$nsg" "$nsw" || [ "$st" != 0 ] || st=1
  rm -rf "$work"
  exit "$st"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  for f in "$work"/*.out "$work"/*.log "$work"/leases; do [ -f "$f" ] && { echo "--- $(basename "$f")"; cat "$f"; }; done
  exit 1
}

if [ ! -x "$miniupnpd" ]; then
  echo "netns: miniupnpd is not installed"
  exit 77
fi
if ! ip netns add "$nsl" 2>/dev/null; then
  echo "netns: cannot create network namespaces here"
  exit 77
fi
ip netns add "$nsg" && ip netns add "$nsw" || fail "ip netns add"
for n in "$nsl" "$nsg" "$nsw"; do ip -n "$n" link set lo up || fail "lo up"; done
ip -n "$nsg" link add gl type veth peer name ll netns "$nsl" || fail veth
ip -n "$nsg" link add gw type veth peer name ww netns "$nsw" || fail veth
ip -n "$nsg" addr add 10.78.0.1/24 dev gl
ip -n "$nsl" addr add 10.78.0.2/24 dev ll
ip -n "$nsg" addr add 11.78.0.1/24 dev gw
ip -n "$nsw" addr add 11.78.0.2/24 dev ww
for l in "$nsg gl" "$nsg gw" "$nsl ll" "$nsw ww"; do
  set -- $l
  ip -n "$1" link set "$2" up || fail "link up"
done
ip -n "$nsl" route add default via 10.78.0.1
ip netns exec "$nsg" sysctl -qw net.ipv4.ip_forward=1 || fail sysctl

# The tables and chains miniupnpd's nftables backend adds its rules to.
cat > "$work/gw.nft" <<'EOF'
table inet filter {
  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }
  chain miniupnpd { }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
}
EOF
ip netns exec "$nsg" "$probe" nft "$work/gw.nft" || fail "nftables setup"

# gateway UPNP(yes|no): miniupnpd in the gateway namespace, NAT-PMP always on.
gateway() {
  cat > "$work/miniupnpd.conf" <<EOF
ext_ifname=gw
listening_ip=gl
port=0
enable_upnp=$1
enable_natpmp=yes
secure_mode=yes
system_uptime=no
notify_interval=60
uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b
lease_file=$work/leases
allow 1024-65535 10.78.0.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
EOF
  rm -f "$work/leases"
  ip netns exec "$nsg" "$miniupnpd" -f "$work/miniupnpd.conf" -d -P "$work/miniupnpd.pid" > "$work/miniupnpd.log" 2>&1 &
  pids+=($!)
  pid_gw=$!
  for _ in $(seq 50); do grep -q "Listening for NAT-PMP" "$work/miniupnpd.log" && return 0; sleep 0.1; done
  fail "miniupnpd did not start"
}
stop_gateway() {
  kill "$pid_gw" 2>/dev/null
  wait "$pid_gw" 2>/dev/null
}
# mapper NAME ARGS...: the NAT manager in lan, in the background, output in $work/NAME.out
mapper() {
  local name=$1
  shift
  ip netns exec "$nsl" "$probe" map --listen /ip4/0.0.0.0/tcp/4001 --listen /ip4/0.0.0.0/udp/4001/quic-v1 \
    "$@" > "$work/$name.out" 2>&1 &
  pids+=($!)
  pid_mapper=$!
}
wait_grep() {  # FILE PATTERN: waits (at most 20 s) for a line matching PATTERN
  for _ in $(seq 200); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}
stop_mapper() {
  kill -TERM "$pid_mapper" 2>/dev/null
  wait "$pid_mapper" 2>/dev/null
}
lease() {  # PROTO PORT: the lease file's line for that mapping to 10.78.0.2
  grep "^$1:$2:10.78.0.2:$2:" "$work/leases" 2>/dev/null
}
closed_cleanly() {  # NAME: the manager reported no mapping and no thread left after close
  local c base
  c=$(grep '"event":"closed"' "$work/$1.out") || return 1
  base=$(grep '"event":"baseline"' "$work/$1.out" | sed 's/.*"threads":\([0-9]*\).*/\1/')
  echo "$c" | grep -q '"mapped":\[\]' && echo "$c" | grep -q "\"threads\":$base[,}]"
}

echo "== UPnP: discovery and mapping"
gateway yes
mapper upnp --lease-ms 3000 --seconds 50
wait_grep "$work/upnp.out" '"event":"mapped".*udp' || fail "no mapped addresses"
grep '"event":"mapped"' "$work/upnp.out" | tail -1 | grep -q '"gateway":"UPnP (IGD)"' || fail "not mapped over UPnP"
grep '"event":"mapped"' "$work/upnp.out" | tail -1 |
  grep -q '"addrs":\["/ip4/11.78.0.1/tcp/4001","/ip4/11.78.0.1/udp/4001/quic-v1"\]' ||
  fail "wrong external addresses"
lease TCP 4001 > /dev/null && lease UDP 4001 > /dev/null || fail "miniupnpd holds no lease for the ports"

if [ -n "$peer" ]; then
  echo "== a peer outside reaches us through the mappings"
  id=$(head -1 "$work/upnp.out" | sed 's/.*"peerId":"\([^"]*\)".*/\1/')
  ip netns exec "$nsw" "$peer" dial "/ip4/11.78.0.1/tcp/4001/p2p/$id" > "$work/dial-tcp.out" 2>&1 ||
    fail "no connection through the TCP mapping"
  ip netns exec "$nsw" "$peer" dial "/ip4/11.78.0.1/udp/4001/quic-v1/p2p/$id" > "$work/dial-quic.out" 2>&1 ||
    fail "no connection through the UDP mapping"
fi

echo "== leases are renewed"
first=$(lease TCP 4001 | cut -d: -f5)
sleep 5
second=$(lease TCP 4001 | cut -d: -f5)
[ -n "$second" ] || fail "the 3 s lease ran out"
[ "$second" -gt "$first" ] || fail "lease expiry did not move on ($first, then $second)"

echo "== closing deletes the mappings"
stop_mapper
closed_cleanly upnp || fail "unclean close"
for _ in $(seq 30); do lease TCP 4001 > /dev/null || lease UDP 4001 > /dev/null || break; sleep 0.1; done
! lease TCP 4001 > /dev/null && ! lease UDP 4001 > /dev/null || fail "mappings left on the gateway"
stop_gateway

echo "== NAT-PMP when there is no UPnP"
gateway no
mapper pmp --seconds 50
wait_grep "$work/pmp.out" '"event":"mapped".*udp' || fail "no mapped addresses over NAT-PMP"
grep '"event":"mapped"' "$work/pmp.out" | tail -1 | grep -q '"gateway":"NAT-PMP"' || fail "not mapped over NAT-PMP"
grep '"event":"mapped"' "$work/pmp.out" | tail -1 |
  grep -q '"addrs":\["/ip4/11.78.0.1/tcp/4001","/ip4/11.78.0.1/udp/4001/quic-v1"\]' ||
  fail "wrong external addresses over NAT-PMP"
lease TCP 4001 > /dev/null && lease UDP 4001 > /dev/null || fail "miniupnpd holds no NAT-PMP lease for the ports"
stop_mapper
closed_cleanly pmp || fail "unclean close after NAT-PMP"
for _ in $(seq 30); do lease TCP 4001 > /dev/null || lease UDP 4001 > /dev/null || break; sleep 0.1; done
! lease TCP 4001 > /dev/null && ! lease UDP 4001 > /dev/null || fail "NAT-PMP mappings left on the gateway"
stop_gateway

echo "PASS"
