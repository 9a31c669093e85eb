#!/usr/bin/env bash
# Pairing over a circuit relay only, in network namespaces that this script
# makes and removes again. The "public" addresses (11.77.x.x) exist only inside
# the namespaces; nothing is sent on the host's own interfaces.
#
#   pair_relay_netns_test.sh TARNEL_NODE NODE INTEROP_DIR
#
#   hA 10.77.11.2 ── natA 10.77.11.1 | 11.77.11.2 ─┐
#                                                  pub 11.77.{10,11,12}.1 ── rly 11.77.10.2 (js relay)
#   hB 10.77.12.2 ── natB 10.77.12.1 | 11.77.12.2 ─┘
#
# Both NAT routers masquerade and drop unsolicited packets from outside. Our
# node (tarnel-node, not local-only, in hA) is given the js relay in
# TARNEL_RELAY_ADDRS and advertises a circuit address once it holds a
# reservation, logging the reservation line (the relay marked ours) once. A js "Mac" in hB dials that address and pairs: the only
# connection is the relayed (limited) one, so our node holds the pairing for
# the Tunnel Code, and the six digits it shows equal the Mac's. After the
# confirmation the Mac is pinned, and the relay-only policy refuses a clipboard
# item one byte over the limit and lets the limit itself through, limited;
# a real send of a body of exactly the limit then reaches the Mac (its
# receiver runs on limited connections) with its receipt, and one byte more
# is refused with the relay-only sentence before any stream is opened.
# Heartbeats: while the pairing is held, our node answers the Mac's with
# exactly {"paused":false,"awaitingConfirm":true}; once confirmed, they pass
# both ways over the limited link (rounds driven by "heartbeats": the js relay
# ends a circuit after 2 min or 128 KiB each way).
# (js dials from fresh ports and offers only private addresses, so no DCUtR
# upgrade can make the link direct behind these NATs.)
# Exit status 77 (skipped) when namespaces cannot be made here.
set -u

tnode=${1:?usage: pair_relay_netns_test.sh TARNEL_NODE NODE INTEROP_DIR}
node=${2:?usage: pair_relay_netns_test.sh TARNEL_NODE NODE INTEROP_DIR}
interop=${3:?usage: pair_relay_netns_test.sh TARNEL_NODE NODE INTEROP_DIR}
jsdir=$interop/js-relay

tag=tpr$$
nss=(pub rly natA natB hA hB)
work=$(mktemp -d)
pids=()

. "$(dirname "$0")/lib.sh"

for d in js-relay js; do
  [ -d "$interop/$d/node_modules" ] || { echo "pair relay netns: no $d node_modules (run scripts/setup)"; exit 77; }
done
if ! ip netns add "$(ns pub)" 2>/dev/null; then
  echo "netns: cannot create network namespaces here"
  exit 77
fi
for n in rly natA natB hA hB; do ip netns add "$(ns "$n")" || fail "ip netns add"; done
for n in "${nss[@]}"; do ip -n "$(ns "$n")" link set lo up; done

link pub 11.77.10.1 rly 11.77.10.2
link pub 11.77.11.1 natA 11.77.11.2
link pub 11.77.12.1 natB 11.77.12.2
link natA 10.77.11.1 hA 10.77.11.2
link natB 10.77.12.1 hB 10.77.12.2
ip -n "$(ns rly)" route add default via 11.77.10.1
ip -n "$(ns natA)" route add default via 11.77.11.1
ip -n "$(ns natB)" route add default via 11.77.12.1
ip -n "$(ns hA)" route add default via 10.77.11.1
ip -n "$(ns hB)" route add default via 10.77.12.1
for n in pub natA natB; do nx "$n" sysctl -qw net.ipv4.ip_forward=1 || fail sysctl; done
for n in natA natB; do
  nx "$n" iptables -t nat -A POSTROUTING -o vpub -j MASQUERADE || { echo "netns: no iptables NAT here"; exit 77; }
  nx "$n" iptables -A FORWARD -i vpub -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT
  nx "$n" iptables -A FORWARD -i vpub -j DROP
  nx "$n" iptables -A INPUT -i vpub -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT
  nx "$n" iptables -A INPUT -i vpub -j DROP
done

# reply NAME EVENT: the last {"event":EVENT} line on NAME's stdout.
reply() { grep -- "\"event\":\"$2\"" "$work/$1.out" | tail -1; }
# ask NAME EVENT LINE: sends LINE and waits for one more EVENT line.
ask() {
  local before
  before=$(grep -c -- "\"event\":\"$2\"" "$work/$1.out")
  send "$1" "$3"
  for _ in $(seq 100); do
    [ "$(grep -c -- "\"event\":\"$2\"" "$work/$1.out")" -gt "$before" ] && return 0
    sleep 0.1
  done
  fail "no answer to \"$3\""
}

echo "== a js relay, and our node behind natA with the relay in TARNEL_RELAY_ADDRS"
start relay rly "$node" "$jsdir/relay.mjs" server --listen /ip4/11.77.10.2/tcp/4100 --announce /ip4/11.77.10.2/tcp/4100
wait_for relay.out '"peerId"' || fail "the relay did not start"
rid=$(field relay.out peerId)
raddr=/ip4/11.77.10.2/tcp/4100/p2p/$rid
code=K7M3-Q9TX-2HDA
start a hA env TARNEL_RELAY_ADDRS="$raddr" "$tnode" --state "$work/state" --listen /ip4/0.0.0.0/tcp/4001 \
  --no-mdns --no-nat --bootstrap none --code "$code" --pairing-open --verbose
wait_for a.out '"peerId"' || fail "our node did not start"
aid=$(field a.out peerId)
# The automatic relay starts after the node's boot delay (15 s).
wait_for a.err 'addrs: publishing .*circuit=1' 45 || fail "our node advertised no relay address"
# The reservation line names the relay as ours (the last 8 of its id).
resline="relay: reservation relays=\[${rid: -8}(ours)\] circuit-addrs="
wait_for a.err "$resline" 10 || fail "no reservation line naming our relay: $(grep 'relay: reservation' "$work/a.err")"
circuit=$raddr/p2p-circuit/p2p/$aid

echo "== the js Mac behind natB pairs through the relay"
start mac hB "$node" "$jsdir/pair_relay.mjs" initiate "$circuit" "$code" --listen /ip4/0.0.0.0/tcp/4102 \
  --announce /ip4/11.77.12.2/tcp/4102
wait_for mac.out '"ok"' 40 || fail "the Mac's pairing did not finish"
grep -q '"ok":true' "$work/mac.out" || fail "the Mac's pairing failed"
grep -q '"limited":true' "$work/mac.out" || fail "the Mac's connection is not limited"
grep -q '"addr":"[^"]*/p2p-circuit' "$work/mac.out" || fail "the Mac's connection is not a relay circuit"
macid=$(field mac.out peerId)
macconfirm=$(field mac.out confirm)
wait_for a.out "\"event\":\"pending\",\"peer\":\"$macid\"" 10 || fail "our node did not hold the pairing"
grep -q "pair: responder .*→ HELD for Tunnel Code confirmation (internet pairing)" "$work/a.err" ||
  fail "no HELD log line"
[ "$(reply a pending | grep -o '"confirm":"[0-9]*"' | cut -d'"' -f4)" = "$macconfirm" ] ||
  fail "our confirmation digits differ from the Mac's ($macconfirm)"
grep -q "$macid" "$work/state/pinned.json" 2>/dev/null && fail "the Mac is pinned before the confirmation"

echo "== while held, our node answers the Mac's heartbeat as held"
ask mac reply send
reply mac reply | grep -qF '{"event":"reply","reply":{"paused":false,"awaitingConfirm":true}}' ||
  fail "not the held answer: $(reply mac reply)"
grep -q '"event":"heartbeat"' "$work/a.out" && fail "our node recorded a heartbeat of a held pairing"

echo "== the confirmation pins the Mac"
ask a confirm "confirm $macid"
reply a confirm | grep -q '"ok":true' || fail "the confirmation failed: $(reply a confirm)"
grep -q "$macid" "$work/state/pinned.json" 2>/dev/null || fail "pinned.json does not hold the Mac"

echo "== heartbeats both ways over the limited link"
ask a heartbeats heartbeats
wait_for a.out "\"event\":\"heartbeat\",\"peer\":\"$macid\",\"paused\":false,\"version\":\"26.1\",\"product\":\"orvane\"" 15 ||
  fail "our node recorded no heartbeat of the Mac"
wait_for mac.out '"event":"heartbeat","heartbeat":{"paused":false,.*"product":"tarnel"' 15 ||
  fail "the Mac heard no heartbeat of ours"
ask mac reply send
reply mac reply | grep -q '"reply":{"paused":false,.*"product":"tarnel"' || fail "no heartbeat answer: $(reply mac reply)"
[ "$(grep -c '"event":"heartbeat"' "$work/a.out")" -ge 2 ] || fail "our node did not record the Mac's own heartbeat"

echo "== the relay-only policy on that link"
ask a limited "limited $macid clipboard 98305"
over=$(reply a limited)
if echo "$over" | grep -q '"mode":"usable"'; then
  fail "the link to the Mac became direct (mode usable): the test needs a relay-only link"
fi
echo "$over" | grep -q '"mode":"limited-only"' || fail "mode is not limited-only: $over"
echo "$over" | grep -q '"allowed":false' || fail "98305 bytes of clipboard were allowed: $over"
sentence="Only a relay link is available to Test Mac right now, and it can't carry this much. Put both devices on the same network, or wait for a direct link."
echo "$over" | grep -qF "\"error\":\"$sentence\"" || fail "not the refusal sentence: $over"
ask a limited "limited $macid clipboard 98304"
at=$(reply a limited)
echo "$at" | grep -q '"mode":"limited-only","allowed":true,"limited":true' || fail "98304 bytes not allowed limited: $at"

[ "$(grep -c "$resline" "$work/a.err")" = 1 ] || fail "the reservation line was logged more than once"

echo "== a real send: the limit itself is carried to the Mac, one byte more refused"
# {"kind":"text","text":"…","from":NAME,"cid":"<12 hex>"}: the text fills the body to the size.
name=$(field mac.out name)
overhead=$(( ${#name} + 56 ))
for size in 98304 98305; do
  head -c $((size - overhead)) /dev/zero | tr '\0' a > "$work/clip-$size.txt"
done
ask a send-clip "send-clip $macid text $work/clip-98304.txt"
reply a send-clip | grep -qF '{"event":"send-clip","ok":true,"delivery":1,"shadowed":false}' ||
  fail "the limit was not delivered: $(reply a send-clip)"
wait_for mac.out '"event":"clip","frame":98304,' 10 || fail "the Mac did not get a body of 98304 bytes"
grep -q '"event":"clip","frame":98304,.*"text":{"len":'$((98304 - overhead))',' "$work/mac.out" ||
  fail "the Mac's text is not the one sent"
ask a send-clip "send-clip $macid text $work/clip-98305.txt"
reply a send-clip | grep -qF "{\"event\":\"send-clip\",\"ok\":false,\"delivery\":0,\"error\":\"$sentence\"}" ||
  fail "98305 bytes not refused with the sentence: $(reply a send-clip)"
[ "$(grep -c '"event":"clip"' "$work/mac.out")" -eq 1 ] || fail "the refused item reached the Mac"
grep -q "clip: send kind=text size=<1M id=[0-9a-f]* from=[^ ]* to=[^ ]* → REFUSED relay-only link" "$work/a.err" ||
  fail "no relay-only refusal line"

echo "== hole punching with the paired Mac: natA lets in anything for our port (full cone)"
# Our hole punching acts on inbound relayed connections: the Mac redials us
# through the relay, we offer natA's address, the Mac dials it on SYNC.
hp="holepunch: peer=${macid: -8}"
# Before the confirmation the Mac was not paired: its lines (the pairing
# connection was relayed too) were debug lines, not in this info-only log.
grep -q "$hp" "$work/a.err" && fail "hole-punching lines of an unpaired peer at info level: $(grep "$hp" "$work/a.err")"
nx natA iptables -t nat -A PREROUTING -i vpub -p tcp --dport 4001 -j DNAT --to-destination 10.77.11.2:4001
nx natA iptables -I FORWARD 1 -i vpub -m conntrack --ctstate DNAT -j ACCEPT
send mac redial
wait_for mac.out '"event":"redial"' 60 || fail "the Mac's redial did not finish"
reply mac redial | grep -q '"direct":true' || fail "no direct link after hole punching: $(reply mac redial)"
for ev in "event=start addrs=\[.*\] rtt=" "event=attempt n=1" "event=direct-dial ok=" "event=success elapsed="; do
  wait_for a.err "$hp $ev" 10 || fail "no \"$hp $ev\" line: $(grep holepunch "$work/a.err")"
done

stop mac
stop a
stop relay
echo "PASS"
