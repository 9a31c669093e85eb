#!/usr/bin/env bash
# The upgrade of a relay-only link to a paired js Mac, in network namespaces
# that this script makes and removes again. The "public" addresses (11.77.x.x)
# and the shared LAN (10.77.20.x) exist only inside the namespaces; nothing is
# sent on the host's own interfaces.
#
#   upgrade_netns_test.sh TARNEL_NODE NODE INTEROP_DIR
#
#   hA 11.77.11.2 ─┐
#                  pub 11.77.{10,11,12}.1 ── rly 11.77.10.2 (js relay)
#   hM 11.77.12.2 ─┘
#   hA 10.77.20.2 ═══ hM 10.77.20.3 (one LAN segment: multicast DNS)
#
# Our node (tarnel-node, not local-only, on a clock that only moves when told)
# has the Mac on its trust list. The js Mac listens through a reservation on
# the js relay without DCUtR, so only our upgrade can make a link direct, and
# is reachable directly at the addresses identify gives (11.77.12.2 announced).
# Our node dials the Mac's circuit address: the link is relay-only (the
# relay's default limits).
#   1. A reconnect pass upgrades it from the "known" addresses identify gave:
#      the Mac sees a new direct connection, the relayed one is closed as
#      superseded, and the link event reads "connected(direct)".
#   2. Again relay-only, with the Mac's port refusing new connections: the
#      pass's upgrade fails and backs off 30 s; passes then do nothing. Once the
#      port is open and multicast DNS (held back by a filter until then) sights
#      the Mac, the sighting upgrades at once on the LAN, despite the back-off.
# Exit status 77 (skipped) when namespaces cannot be made here.
set -u

tnode=${1:?usage: upgrade_netns_test.sh TARNEL_NODE NODE INTEROP_DIR}
node=${2:?usage: upgrade_netns_test.sh TARNEL_NODE NODE INTEROP_DIR}
interop=${3:?usage: upgrade_netns_test.sh TARNEL_NODE NODE INTEROP_DIR}
jsdir=$interop/js-relay

tag=tup$$
nss=(pub rly hA hM)
work=$(mktemp -d)
pids=()

. "$(dirname "$0")/lib.sh"

[ -d "$jsdir/node_modules/@libp2p/mdns" ] || { echo "upgrade netns: no js-relay node_modules with mdns (run scripts/setup)"; exit 77; }
if ! ip netns add "$(ns pub)" 2>/dev/null; then
  echo "netns: cannot create network namespaces here"
  exit 77
fi
for n in rly hA hM; do ip netns add "$(ns "$n")" || fail "ip netns add"; done
for n in "${nss[@]}"; do ip -n "$(ns "$n")" link set lo up; done

link pub 11.77.10.1 rly 11.77.10.2
link pub 11.77.11.1 hA 11.77.11.2
link pub 11.77.12.1 hM 11.77.12.2
link hA 10.77.20.2 hM 10.77.20.3
ip -n "$(ns rly)" route add default via 11.77.10.1
ip -n "$(ns hA)" route add default via 11.77.11.1
ip -n "$(ns hM)" route add default via 11.77.12.1
# Multicast leaves by the LAN (js sends its answers by the route's interface).
ip -n "$(ns hA)" route add 224.0.0.0/4 dev vhM
ip -n "$(ns hM)" route add 224.0.0.0/4 dev vhA
nx pub sysctl -qw net.ipv4.ip_forward=1 || fail sysctl
# Multicast DNS reaches our node only once this rule goes.
nx hA iptables -A INPUT -p udp --dport 5353 -j DROP || { echo "netns: no iptables here"; exit 77; }

# wait_more FILE PATTERN BEFORE [SECONDS]: more than BEFORE lines match.
wait_more() {
  local i
  for i in $(seq $((${4:-20} * 10))); do
    [ "$(count "$1" "$2")" -gt "$3" ] && return 0
    sleep 0.1
  done
  return 1
}

echo "== a js relay, and the js Mac listening through it without DCUtR"
start relay rly "$node" "$jsdir/relay.mjs" server --listen /ip4/11.77.10.2/tcp/4100 --announce /ip4/11.77.10.2/tcp/4100
wait_for relay.out '"peerId"' || fail "the relay did not start"
rid=$(field relay.out peerId)
raddr=/ip4/11.77.10.2/tcp/4100/p2p/$rid
start mac hM "$node" "$jsdir/relay.mjs" listen --relay "$raddr" --listen /ip4/0.0.0.0/tcp/4102 \
  --announce /ip4/11.77.12.2/tcp/4102 --no-dcutr --mdns orvane-tarnel.local
wait_for mac.out '"peerId"' 40 || fail "the Mac got no reservation"
mid=$(field mac.out peerId)
circuit=$raddr/p2p-circuit/p2p/$mid

echo "== our node, with the Mac on its trust list"
mkdir -m 700 "$work/state"
printf '["%s"]' "$mid" > "$work/state/pinned.json"
chmod 600 "$work/state/pinned.json"
start a hA env TARNEL_DEBUG=1 "$tnode" --state "$work/state" --listen /ip4/0.0.0.0/tcp/4001 --bootstrap none --no-nat \
  --fake-clock --verbose
wait_for a.out '"peerId"' || fail "our node did not start"
aid=$(field a.out peerId)

# relayed: dials the Mac's circuit and waits for the relay-only link.
relayed() {
  local before dials
  before=$(count a.out '"state":"connected(relayed-limited)"')
  dials=$(count a.out '"event":"dial",.*"ok":true')
  send a "dial $mid $circuit"
  wait_more a.out '"event":"dial",.*"ok":true' "$dials" 20 || fail "the dial through the relay failed"
  wait_more a.out "\"event\":\"link\",\"peer\":\"$mid\",\"state\":\"connected(relayed-limited)\"" "$before" 10 ||
    fail "the link to the Mac is not relay-only"
}

echo "== 1. a reconnect pass upgrades the relay-only link from the known addresses"
relayed
wait_for mac.out "\"event\":\"conn\",\"peer\":\"$aid\",\"limited\":true,\"addr\":\"[^\"]*/p2p-circuit" 5 ||
  fail "the Mac saw no relayed connection"
wait_for a.out "\"event\":\"link\",\"peer\":\"$mid\",\"state\":\"connected(direct)\",\"reason\":\"upgraded-from-limited\"" 60 ||
  fail "the link did not become direct"
grep -q "upgrade: peer=.* trigger=reconnect attempt=1 stage=internet sources=known:[0-9]* → upgraded via /ip4/[0-9.]*/tcp/4102 transport=TCP limited=false" \
  "$work/a.err" || fail "no upgrade line from the known addresses"
wait_for mac.out "\"event\":\"conn\",\"peer\":\"$aid\",\"limited\":false,\"addr\":\"/ip4/" 5 ||
  fail "the Mac saw no direct connection"
wait_for mac.out "\"event\":\"closed\",\"peer\":\"$aid\",\"limited\":true" 15 || fail "the relayed connection stayed open"
grep -q "upgrade: peer=.* closed 1 limited link(s) — usable link is up via /ip4/" "$work/a.err" ||
  fail "no line of the superseded link"
grep -q "closed-by-tarnel(superseded-by-usable-link)" "$work/a.err" || fail "the relayed link closed for another reason"

echo "== 2. the Mac refuses direct dials: the upgrade fails and backs off"
nx hM iptables -A INPUT -p tcp --dport 4102 --syn -j REJECT --reject-with tcp-reset || fail "iptables"
send a "disconnect $mid"
wait_for a.out "\"state\":\"disconnected\",\"reason\":\"last-link-closed-by-tarnel(user-disconnect)\"" 10 ||
  fail "the disconnect did not close the link"
send a "reconnect $mid"
relayed
wait_for a.err "upgrade: peer=.* trigger=reconnect attempt=1 sources=known:[0-9]* (.*) → FAILED next-try-in=30s errors=\[internet: cause=" 60 ||
  fail "no failed upgrade"
# The node's clock stands still: the back-off holds the passes off until the
# sighting (which shows as the second attempt in a row).
fails=$(count a.err "trigger=reconnect attempt=")

echo "== the port opens and multicast DNS sights the Mac: the upgrade runs at once"
nx hM iptables -D INPUT -p tcp --dport 4102 --syn -j REJECT --reject-with tcp-reset || fail "iptables"
nx hA iptables -D INPUT -p udp --dport 5353 -j DROP || fail "iptables"
wait_for a.err "upgrade: peer=.* trigger=mdns attempt=2 stage=lan sources=mdns:[0-9]* → upgraded via /ip4/[0-9.]*/tcp/4102 transport=TCP limited=false" 40 ||
  fail "the sighting did not upgrade the link"
grep -q "trigger=mdns .*FAILED" "$work/a.err" && fail "a sighting's upgrade failed"
wait_more a.out "\"event\":\"link\",\"peer\":\"$mid\",\"state\":\"connected(direct)\"" 1 10 ||
  fail "the link did not become direct again"
[ "$(count a.err "trigger=reconnect attempt=")" = "$fails" ] || fail "a pass upgraded during the back-off"

stop a
stop mac
stop relay
echo "PASS"
