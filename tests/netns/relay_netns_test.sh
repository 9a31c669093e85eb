#!/usr/bin/env bash
# Circuit relay v2 and DCUtR across NAT routers, in network namespaces that
# this script makes and removes again. The "public" addresses (11.77.x.x) exist
# only inside the namespaces; nothing is sent on the host's own interfaces.
#
#   relay_netns_test.sh PEER NODE JS_RELAY_DIR
#
#   hA 10.77.1.2 ── natA 10.77.1.1 | 11.77.1.2 ─┐
#                                               pub 11.77.{0,1,2}.1 ── rly 11.77.0.2 (js relay, js public peer)
#   hB 10.77.2.2 ── natB 10.77.2.1 | 11.77.2.2 ─┘
#
# The NAT routers masquerade (Linux keeps the source port, so the mapping is
# endpoint-independent) and drop unsolicited packets from outside, as home
# routers do; conntrack lets in only what answers a mapping. Our host A (in hA)
# keeps reservations on two js relays; then, in order:
#   1. the reservations' relay addresses are advertised, the relay connections
#      protected, and the reservation on the relay whose TTL is 6 s is renewed
#      before it expires;
#   2. our host B (in hB) dials A through the relay: the connection is limited,
#      a stream without allow_limited is refused, one with it echoes; DCUtR
#      punches through both NATs (TCP simultaneous open) and the direct
#      connection echoes; A's tracer saw StartHolePunch, HolePunchAttempt and
#      a successful EndHolePunch;
#   3. a js peer in hB dials A through the relay: limited, js's echo (allowed on
#      limited connections) works, A's stream without allow_limited is refused
#      and one with it works; js offers only private addresses for DCUtR, so
#      A's tracer reports a ProtocolError (js dials from fresh ports, so it
#      could not punch a masquerading NAT anyway);
#   4. A dials a js peer that listens through a reservation (in hB): limited,
#      refused without allow_limited, echo with it;
#   5. with natA letting in anything for A's mapped port (a full-cone NAT:
#      endpoint-independent filtering) and js announcing natB's address: A's
#      direct dial fails (DirectDial, success false), the hole punch succeeds
#      when js's dial comes in through natA, and js sees the direct connection;
#   6. a public js peer dials A through the relay and A upgrades by dialling it
#      directly (DirectDial, success true).
# Exit status 77 (skipped) when namespaces cannot be made here.
set -u

peer=${1:?usage: relay_netns_test.sh PEER NODE JS_RELAY_DIR}
node=${2:?usage: relay_netns_test.sh PEER NODE JS_RELAY_DIR}
jsdir=${3:?usage: relay_netns_test.sh PEER NODE JS_RELAY_DIR}
js="$jsdir/relay.mjs"

tag=trl$$
nss=(pub rly natA natB hA hB)
work=$(mktemp -d)
pids=()

. "$(dirname "$0")/lib.sh"

fail() {
  echo "FAIL: $*"
  for f in "$work"/*.out; do [ -f "$f" ] && { echo "--- $(basename "$f")"; cat "$f"; }; done
  exit 1
}

[ -d "$jsdir/node_modules" ] || { echo "relay netns: no js-relay node_modules (run scripts/setup)"; exit 77; }
if ! ip netns add "$(ns pub)" 2>/dev/null; then
  echo "netns: cannot create network namespaces here"
  exit 77
fi
for n in rly natA natB hA hB; do ip netns add "$(ns "$n")" || fail "ip netns add"; done
for n in "${nss[@]}"; do ip -n "$(ns "$n")" link set lo up; done

link pub 11.77.0.1 rly 11.77.0.2
link pub 11.77.1.1 natA 11.77.1.2
link pub 11.77.2.1 natB 11.77.2.2
link natA 10.77.1.1 hA 10.77.1.2
link natB 10.77.2.1 hB 10.77.2.2
ip -n "$(ns rly)" route add default via 11.77.0.1
ip -n "$(ns natA)" route add default via 11.77.1.1
ip -n "$(ns natB)" route add default via 11.77.2.1
ip -n "$(ns hA)" route add default via 10.77.1.1
ip -n "$(ns hB)" route add default via 10.77.2.1
for n in pub natA natB; do nx "$n" sysctl -qw net.ipv4.ip_forward=1 || fail sysctl; done
for n in natA natB; do
  nx "$n" iptables -t nat -A POSTROUTING -o vpub -j MASQUERADE || { echo "netns: no iptables NAT here"; exit 77; }
  nx "$n" iptables -A FORWARD -i vpub -m conntrack --ctstate ESTABLISHED,RELATED,DNAT -j ACCEPT
  nx "$n" iptables -A FORWARD -i vpub -j DROP
  nx "$n" iptables -A INPUT -i vpub -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT
  nx "$n" iptables -A INPUT -i vpub -j DROP
done

# start NAME NS CMD...: in the background, stdin from a pipe this shell holds
# open (fd 8 for the first, so that commands can be sent), output in NAME.out.
start() {
  local name=$1 n=$2
  shift 2
  mkfifo "$work/$name.in"
  # Not through nx: $! must be the program itself, which ip netns exec becomes.
  ip netns exec "$(ns "$n")" "$@" < "$work/$name.in" > "$work/$name.out" 2>&1 &
  pids+=($!)
  eval "pid_$name=$!"
  eval "exec {fd_$name}>\"$work/$name.in\""
}
# wait_for NAME PATTERN [SECONDS]: NAME.out has a line matching PATTERN.
wait_for() {
  local i
  for i in $(seq $((${3:-20} * 10))); do
    grep -q -- "$2" "$work/$1.out" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
count() { grep -c -- "$2" "$work/$1.out" 2>/dev/null; }
field() { grep -o -- "\"$2\":\"[^\"]*\"" "$work/$1.out" | head -1 | cut -d'"' -f4; }
has() { grep -- "$2" "$work/$1.out" | grep -q -- "$3"; }

echo "== two js relays and our host A with a reservation on each"
# Reservations on the second relay last 6 s. (That relay is used for nothing
# else: js drops a reservation renewed twice when the first renewal's timer
# runs out, and the circuits through it with it.)
start relay rly "$node" "$js" server --listen /ip4/11.77.0.2/tcp/4000 --announce /ip4/11.77.0.2/tcp/4000
start relay2 rly "$node" "$js" server --listen /ip4/11.77.0.2/tcp/4010 --announce /ip4/11.77.0.2/tcp/4010 --ttl 6000
wait_for relay '"peerId"' && wait_for relay2 '"peerId"' || fail "the relays did not start"
rid=$(field relay peerId) rid2=$(field relay2 peerId)
raddr=/ip4/11.77.0.2/tcp/4000/p2p/$rid
start a hA "$peer" relay listen --relay "$raddr" --relay "/ip4/11.77.0.2/tcp/4010/p2p/$rid2" --listen /ip4/0.0.0.0/tcp/4001 \
  --direct-dial-timeout-ms 3000
wait_for a "\"event\":\"reservation\",\"relay\":\"$rid\"" && wait_for a "\"event\":\"reservation\",\"relay\":\"$rid2\"" ||
  fail "no reservations"
aid=$(field a peerId)
has a '"event":"reservation"' '"protected":true' || fail "the relay connection is not protected"
wait_for a "\"event\":\"relay-addrs\".*$rid/p2p-circuit" || fail "no relay address advertised"
circuit=$raddr/p2p-circuit/p2p/$aid

echo "== 1. a reservation is renewed before it expires"
expiries() { grep "\"event\":\"reservation\",\"relay\":\"$rid2\"" "$work/a.out" | sed 's/.*"expire":\([0-9]*\).*/\1/'; }
first=$(expiries | head -1)
for _ in $(seq 80); do [ "$(expiries | tail -1)" -gt "$first" ] && break; sleep 0.1; done
[ "$(expiries | tail -1)" -gt "$first" ] || fail "no renewal within 8 s"
[ "$(date +%s)" -lt "$first" ] || fail "renewed only after the expiry"

echo "== 2. our B dials A through the relay; DCUtR punches both NATs"
nx hB "$peer" relay dial "$circuit" --listen /ip4/0.0.0.0/tcp/4002 --wait-direct 15 > "$work/b.out" 2>&1 ||
  fail "B's dial through the relay failed"
has b '"limited"' '"limited":true' || fail "the relayed connection is not limited"
has b '"limited"' '"refusedLimited":true' || fail "a stream without allow_limited was not refused"
has b '"limited"' '"echoLimited":true' || fail "echo over the limited connection failed"
has b '"limited"' '"direct":"/ip4/11.77.1.2/tcp/4001"' || fail "no direct connection to A's NAT address"
has b '"limited"' '"echoDirect":true' || fail "echo over the direct connection failed"
for t in StartHolePunch HolePunchAttempt; do has a '"event":"holepunch"' "\"type\":\"$t\"" || fail "A's tracer saw no $t"; done
has a '"type":"EndHolePunch"' '"success":true' || fail "A's tracer saw no successful EndHolePunch"

echo "== 3. a js peer behind natB dials A through the relay"
bid=$(field b peerId)
start js3 hB "$node" "$js" dial "$circuit" --listen /ip4/0.0.0.0/tcp/4003 --wait-direct 10
for _ in $(seq 150); do
  jsid=$(grep '"relayed":true,.*"event":"conn"' "$work/a.out" | grep -v "\"peer\":\"$bid\"" | head -1 | cut -d'"' -f4)
  [ -n "$jsid" ] && break
  sleep 0.1
done
[ -n "$jsid" ] || fail "A saw no relayed connection from js"
send a "echo $jsid 1000"
wait_for a '"event":"echo"' || fail "no answer to echo"
has a '"event":"echo"' '"limitedConn":true' || fail "A's stream without allow_limited was not refused"
send a "echo $jsid 1000 limited"
wait_for a '"event":"echo","ok":true' || fail "A's echo over the limited connection failed"
wait "$pid_js3" || fail "the js dial failed"
has js3 '"limited"' '"limited":true' || fail "js did not see a limited connection"
has js3 '"limited"' '"echo":true' || fail "js's echo over the limited connection failed"
has a '"type":"ProtocolError"' "$jsid" || fail "A's tracer saw no ProtocolError for js's private-only addresses"

echo "== 4. A dials a js peer that listens through a reservation"
start js4 hB "$node" "$js" listen --relay "$raddr" --listen /ip4/0.0.0.0/tcp/4004
wait_for js4 '"addrs"' 35 || fail "the js listener got no relay address"
js4id=$(field js4 peerId)
nx hA "$peer" relay dial "$raddr/p2p-circuit/p2p/$js4id" --no-hole-punch > "$work/a4.out" 2>&1 || fail "A's dial to js failed"
has a4 '"limited"' '"limited":true' || fail "the connection to js is not limited"
has a4 '"limited"' '"refusedLimited":true' || fail "a stream without allow_limited to js was not refused"
has a4 '"limited"' '"echoLimited":true' || fail "echo with js over the limited connection failed"
stop js4

echo "== 5. natA lets in anything for A's port (full cone): hole punch with js"
nx natA iptables -t nat -A PREROUTING -i vpub -p tcp --dport 4001 -j DNAT --to-destination 10.77.1.2:4001
start js5 hB "$node" "$js" dial "$circuit" --listen /ip4/0.0.0.0/tcp/4005 --announce /ip4/11.77.2.2/tcp/4005 --wait-direct 20
wait "$pid_js5" || fail "the js dial failed"
has js5 '"limited"' '"direct":"/ip4/11.77.1.2/tcp/4001' || fail "js got no direct connection"
has js5 '"limited"' '"echoDirect":true' || fail "js's echo over the direct connection failed"
js5id=$(field js5 peerId)
grep '"type":"DirectDial"' "$work/a.out" | grep "$js5id" | grep -q '"success":false' || fail "no failed DirectDial to js behind natB"
wait_for a "\"type\":\"EndHolePunch\",\"remote\":\"$js5id\",\"success\":true" 5 || fail "no successful hole punch with js"
nx natA iptables -t nat -D PREROUTING -i vpub -p tcp --dport 4001 -j DNAT --to-destination 10.77.1.2:4001

echo "== 6. a public js peer: A upgrades by dialling it"
nx rly "$node" "$js" dial "$circuit" --listen /ip4/11.77.0.2/tcp/4006 --announce /ip4/11.77.0.2/tcp/4006 --wait-direct 10 \
  > "$work/js6.out" 2>&1 || fail "the public js dial failed"
has js6 '"limited"' '"direct":"/ip4/11.77.1.2/tcp/4001' || fail "js got no direct connection from A"
js6id=$(field js6 peerId)
grep '"type":"DirectDial"' "$work/a.out" | grep "$js6id" | grep -q '"success":true' || fail "no successful DirectDial"

stop a
stop relay
stop relay2
echo "PASS"
