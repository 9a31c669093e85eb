#!/usr/bin/env bash
# The reconnect loop against a paired js "Mac" that restarts on a new port, in
# network namespaces that this script makes and removes again. The "public"
# addresses (11.77.x.x) exist only inside the namespaces; nothing is sent on
# the host's own interfaces.
#
#   reconnect_netns_test.sh TARNEL_NODE NODE INTEROP_DIR
#
#   lan 10.77.21.2 ── 10.77.21.1  hA  11.77.21.2 ── 11.77.21.1 rtr 11.77.22.1 ── 11.77.22.2 wan
#   (js Mac, mDNS)            (our node,                        (router)      (js Mac, no mDNS)
#                              rendezvous stub on its loopback)  10.77.23.1 ── 10.77.23.2 dht
#                                                                              (js kad-dht network)
#
# Our node (tarnel-node) has the Mac's id in "pinned.json" before it starts:
# reconnecting needs no pairing exchange, only a peer the node trusts. The
# Macs keep their keys across restarts.
#   - local path (js-mdns/mdns.mjs with @libp2p/mdns; the node local-only): the
#     sighted, disconnected Mac is dialled by the sighting (its 8 s dial
#     connects); restarted on a new port, it is found again through its new
#     sighting and the link returns to "connected(direct)"; gone for good, two
#     failed LAN dials drop its sighting with one info line.
#   - internet path (js/peer.mjs behind a router, out of multicast reach; its
#     entry posted to the rendezvous stub): the loop reads the presence
#     register and dials the entry's address; restarted on a new port and
#     posted again, it is reconnected by the loop through the register; after
#     the user's disconnect, reconnect-all brings it back.
#   - the DHT (js-kad/dht.mjs, @libp2p/kad-dht, with automatic detection off):
#     a Mac that is a node of the network, back on a new port, is looked up by
#     its peer id and dialled at the address the DHT gives. (The network has
#     private addresses: js-libp2p announces no public one it has not
#     confirmed, so its records would carry none.)
# Exit status 77 (skipped) when namespaces cannot be made here.
set -u

tnode=${1:?usage: reconnect_netns_test.sh TARNEL_NODE NODE INTEROP_DIR}
node=${2:?usage: reconnect_netns_test.sh TARNEL_NODE NODE INTEROP_DIR}
interop=${3:?usage: reconnect_netns_test.sh TARNEL_NODE NODE INTEROP_DIR}

tag=trc$$
nss=(hA lan rtr wan dht)
work=$(mktemp -d)
pids=()

. "$(dirname "$0")/lib.sh"

for d in js js-mdns; do
  [ -d "$interop/$d/node_modules" ] || { echo "reconnect netns: no $d node_modules (run scripts/setup)"; exit 77; }
done
if ! ip netns add "$(ns hA)" 2>/dev/null; then
  echo "netns: cannot create network namespaces here"
  exit 77
fi
for n in lan rtr wan dht; do ip netns add "$(ns "$n")" || fail "ip netns add"; done
for n in "${nss[@]}"; do ip -n "$(ns "$n")" link set lo up; done

link hA 10.77.21.1 lan 10.77.21.2
link hA 11.77.21.2 rtr 11.77.21.1
link rtr 11.77.22.1 wan 11.77.22.2
link rtr 10.77.23.1 dht 10.77.23.2
ip -n "$(ns hA)" route add 11.77.22.0/24 via 11.77.21.1
ip -n "$(ns hA)" route add 10.77.23.0/24 via 11.77.21.1
ip -n "$(ns wan)" route add default via 11.77.22.1
ip -n "$(ns dht)" route add default via 10.77.23.1
nx rtr sysctl -qw net.ipv4.ip_forward=1 || fail sysctl
# js sends to the mDNS group without naming an interface: it needs a route.
ip -n "$(ns lan)" route add 224.0.0.0/4 dev vhA
ip -n "$(ns hA)" route add 224.0.0.0/4 dev vlan

# start NAME NS CMD...: in the background, stdin from a pipe this shell holds
# open (so that commands can be sent), stdout in NAME.out, stderr in NAME.err.
# A name started again appends to its files.
start() {
  local name=$1 n=$2
  shift 2
  [ -p "$work/$name.in" ] || mkfifo "$work/$name.in"
  # Not through nx: $! must be the program itself, which ip netns exec becomes.
  ip netns exec "$(ns "$n")" "$@" < "$work/$name.in" >> "$work/$name.out" 2>> "$work/$name.err" &
  pids+=($!)
  eval "pid_$name=$!"
  eval "exec {fd_$name}>\"$work/$name.in\""
}
keygen() { "$node" "$interop/js/peer.mjs" keygen "$1" | grep -o '"peerId":"[^"]*"' | cut -d'"' -f4; }
# link_events NAME PEER STATE: how many {"event":"link"} lines of NAME tell of PEER in STATE.
link_events() { count "$1.out" "\"event\":\"link\",\"peer\":\"$2\",\"state\":\"$3\""; }
# ours NAME MAC [VAR=VALUE]... -- ARGS...: our node, with a trust list holding
# only MAC, the variables in its environment and the arguments.
ours() {
  local name=$1 mac=$2 envs=()
  shift 2
  while [ "$1" != "--" ]; do envs+=("$1"); shift; done
  shift
  mkdir -m 700 "$work/$name"
  printf '["%s"]' "$mac" > "$work/$name/pinned.json"
  chmod 600 "$work/$name/pinned.json"
  start "$name" hA env TARNEL_DEBUG=1 "${envs[@]}" "$tnode" --state "$work/$name" --no-nat --bootstrap none \
    --verbose "$@"
}
# mdns_mac PORT: the LAN Mac, listening on PORT.
mdns_mac() {
  start lanmac lan "$node" "$interop/js-mdns/mdns.mjs" --key "$work/lan.key" --listen "/ip4/10.77.21.2/tcp/$1" \
    --interval 1000 --seconds 600
}

echo "== local path: the sighted Mac is dialled by its sighting"
lanid=$(keygen "$work/lan.key")
[ -n "$lanid" ] || fail "no key for the LAN Mac"
p1=4001 p2=4002
mdns_mac $p1
wait_for lanmac.out '"event":"started"' || fail "the LAN Mac did not start"
ours l "$lanid" -- --local-only --listen /ip4/10.77.21.1/tcp/0
wait_for l.out '"peerId"' || fail "our node did not start"
# Our node queries at start and every 10 s; the sighting's dial has 8 s.
wait_for l.out "\"event\":\"link\",\"peer\":\"$lanid\",\"state\":\"connected(direct)\"" 40 ||
  fail "the sighted Mac was not connected"
wait_for l.err "mdns: paired peer=.* sighted (.*) → dial CONNECTED via /ip4/10.77.21.2/tcp/$p1 " 10 ||
  fail "the link did not come from the sighting's dial"

echo "== local path: the Mac restarted on a new port is found again through its sighting"
stop lanmac
wait_for l.out "\"event\":\"link\",\"peer\":\"$lanid\",\"state\":\"disconnected\"" 20 ||
  fail "our node did not see the Mac go"
mdns_mac $p2
for _ in $(seq 100); do [ "$(count lanmac.out '"event":"started"')" = 2 ] && break; sleep 0.1; done
[ "$(count lanmac.out '"event":"started"')" = 2 ] || fail "the LAN Mac did not start again"
for _ in $(seq 600); do [ "$(link_events l "$lanid" 'connected(direct)')" = 2 ] && break; sleep 0.1; done
[ "$(link_events l "$lanid" 'connected(direct)')" = 2 ] || fail "the restarted Mac was not reconnected"
# The link event comes before the dial's line: wait for the line too.
wait_for l.err "peer=.* → \(dial \)\?CONNECTED via /ip4/10.77.21.2/tcp/$p2 " 10 ||
  fail "no local dial reached the new port"
grep "peer=.* → \(dial \)\?CONNECTED via /ip4/10.77.21.2/tcp/$p2 " "$work/l.err" |
  grep -q -e "reconnect: LAN dial" -e "mdns: paired" || fail "the new port was reached by neither a LAN dial nor a sighting"

echo "== local path: the Mac gone for good, two failed LAN dials drop its sighting"
stop lanmac
# The passes come every 8 s for 70 s after the start, then every 40 s.
wait_for l.err "reconnect: peer=.* LAN sighting dropped after 2 failed LAN dials (addrs=\[/ip4/10.77.21.2/tcp/$p2\]) — internet path only until mDNS sees it again" 120 ||
  fail "the sighting was not dropped"
# Both failures are LAN dials of this sighting, by the loop or a sighting.
fails=$(grep -n "peer=.* → .*FAILED" "$work/l.err" | grep -E "reconnect: LAN dial|mdns: paired" | wc -l)
[ "$fails" -ge 2 ] || fail "the sighting went after $fails failed dial lines"
[ "$(count l.err 'LAN sighting dropped')" = 1 ] || fail "the dropped-sighting line was written more than once"
stop l

echo "== internet path: the loop reads the presence register and dials the Mac"
wanid=$(keygen "$work/wan.key")
[ -n "$wanid" ] || fail "no key for the internet Mac"
q1=4101 q2=4102
start wanmac wan "$node" "$interop/js/peer.mjs" listen --key "$work/wan.key" --listen /ip4/11.77.22.2/tcp/$q1
wait_for wanmac.out '"peerId"' || fail "the internet Mac did not start"
mkdir "$work/rv"
start rv hA "$node" "$interop/rendezvous_stub.mjs" "$work/rv"
wait_for rv.out '"url"' || fail "the rendezvous stub did not start"
url=$(grep -o '"url":"[^"]*"' "$work/rv.out" | cut -d'"' -f4)
send rv "post $wanid /ip4/11.77.22.2/tcp/$q1"
wait_for rv.out '"event":"post"' || fail "the stub took no entry"
ours r "$wanid" TARNEL_RENDEZVOUS_URL="$url" -- --listen /ip4/11.77.21.2/tcp/0 --no-mdns --autodetect \
  --no-report-loop --https-ca "$work/rv/rendezvous.pem"
wait_for r.out '"peerId"' || fail "our node did not start"
wait_for r.out "\"event\":\"link\",\"peer\":\"$wanid\",\"state\":\"connected(direct)\"" 60 ||
  fail "the registered Mac was not connected"
wait_for r.err "reconnect: internet dial peer=.* via broker:1 (.*) after-lan-fail=false → CONNECTED via /ip4/11.77.22.2/tcp/$q1 " 10 ||
  fail "the link did not come from the register's address"

echo "== internet path: the Mac restarted on a new port is reconnected through the register"
stop wanmac
wait_for r.out "\"event\":\"link\",\"peer\":\"$wanid\",\"state\":\"disconnected\"" 20 ||
  fail "our node did not see the Mac go"
start wanmac wan "$node" "$interop/js/peer.mjs" listen --key "$work/wan.key" --listen /ip4/11.77.22.2/tcp/$q2
for _ in $(seq 100); do [ "$(count wanmac.out '^{"peerId"')" = 2 ] && break; sleep 0.1; done
[ "$(count wanmac.out '^{"peerId"')" = 2 ] || fail "the internet Mac did not start again"
send rv "post $wanid /ip4/11.77.22.2/tcp/$q2"
for _ in $(seq 900); do [ "$(link_events r "$wanid" 'connected(direct)')" = 2 ] && break; sleep 0.1; done
[ "$(link_events r "$wanid" 'connected(direct)')" = 2 ] || fail "the restarted Mac was not reconnected"
wait_for r.err "reconnect: internet dial peer=.* via broker:1 (.*) after-lan-fail=false → CONNECTED via /ip4/11.77.22.2/tcp/$q2 " 10 ||
  fail "the reconnection did not come from the register's new address"

echo "== internet path: reconnect-all lifts the user's disconnect and the Mac comes back"
send r "disconnect $wanid"
wait_for r.out "\"event\":\"link\",\"peer\":\"$wanid\",\"state\":\"disconnected\",\"reason\":\"last-link-closed-by-tarnel(user-disconnect)\"" 20 ||
  fail "the user's disconnect did not close the link"
send r reconnect-all
wait_for r.out '"event":"reconnect-all"' 20 || fail "no answer to reconnect-all"
for _ in $(seq 600); do [ "$(link_events r "$wanid" 'connected(direct)')" = 3 ] && break; sleep 0.1; done
[ "$(link_events r "$wanid" 'connected(direct)')" = 3 ] || fail "reconnect-all did not bring the Mac back"

stop r
stop wanmac
stop rv

echo "== internet path: the Mac back in the DHT on a new port is found there by its peer id"
dhtid=$(keygen "$work/dht.key")
[ -n "$dhtid" ] || fail "no key for the DHT Mac"
start kad dht "$node" "$interop/js-kad/dht.mjs" network --nodes 4 --listen /ip4/10.77.23.2/tcp/0
wait_for kad.out '"nodes"' 60 || fail "the DHT network did not start"
boot=($(grep '"nodes"' "$work/kad.out" | grep -o '/ip4/10\.77\.23\.2/tcp/[0-9]*/p2p/[A-Za-z0-9]*' | head -2))
[ "${#boot[@]}" = 2 ] || fail "no bootstrap addresses in the DHT network's line"
send kad "join $work/dht.key"
wait_for kad.out "\"event\":\"join\",\"peerId\":\"$dhtid\"" 60 || fail "the Mac did not join the DHT network"
ours d "$dhtid" -- --listen /ip4/11.77.21.2/tcp/0 --no-mdns --bootstrap "${boot[0]}" --bootstrap "${boot[1]}"
# The DHT's own queries may reach the Mac first (it is one of the network's
# servers); once it is back on a new port, only the loop looks for it.
wait_for d.out "\"event\":\"link\",\"peer\":\"$dhtid\",\"state\":\"connected(direct)\"" 90 ||
  fail "the Mac in the DHT was not connected"
k1=$(grep "\"event\":\"join\"" "$work/kad.out" | tail -1 | grep -o '/tcp/[0-9]*' | head -1)
send kad "leave $dhtid"
wait_for kad.out '"event":"leave","ok":true' 20 || fail "the Mac did not leave the DHT network"
wait_for d.out "\"event\":\"link\",\"peer\":\"$dhtid\",\"state\":\"disconnected\"" 20 ||
  fail "our node did not see the Mac go"
send kad "join $work/dht.key"
for _ in $(seq 600); do [ "$(count kad.out '"event":"join"')" = 2 ] && break; sleep 0.1; done
k2=$(grep "\"event\":\"join\"" "$work/kad.out" | tail -1 | grep -o '/tcp/[0-9]*' | head -1)
[ -n "$k2" ] && [ "$k2" != "$k1" ] || fail "the Mac did not join again on a new port ($k1, $k2)"
wait_for d.err "reconnect: internet dial peer=.* via dht:[0-9]* (.*) after-lan-fail=false → CONNECTED via /ip4/10.77.23.2$k2 " 90 ||
  fail "the loop did not reach the Mac at the DHT's new address"
[ "$(link_events d "$dhtid" 'connected(direct)')" = 2 ] || fail "no link event for the loop's link"
stop d
stop kad
echo "PASS"
