#!/usr/bin/env bash
# Connect by code on a local network, between network namespaces that this
# script makes and removes again: ours in one, js Macs (tests/interop/
# js-mdns/mac_mdns.mjs, @libp2p/mdns) in the other, joined by a veth pair
# carrying 10.77.0.0/24 and, on our side, three public-range networks
# (11.78-80.0.0/24, which exist only on this link) so that our node has
# addresses to put in a direct link. The checks are in connect_netns.mjs.
#
#   connect_netns_test.sh TARNEL_NODE NODE INTEROP_DIR
# Exit status 77 (skipped) when namespaces cannot be made here or the js
# peers are not installed.
set -u

tnode=${1:?usage: connect_netns_test.sh TARNEL_NODE NODE INTEROP_DIR}
node=${2:?usage: connect_netns_test.sh TARNEL_NODE NODE INTEROP_DIR}
interop=${3:?usage: connect_netns_test.sh TARNEL_NODE NODE INTEROP_DIR}

for d in js js-mdns; do
  [ -d "$interop/$d/node_modules" ] || { echo "connect netns: no $d node_modules (run scripts/setup)"; exit 77; }
done

tag=tcn$$
nsa=${tag}a nsb=${tag}b

. "$(dirname "$0")/reap.sh"
# The js script ends what it starts; a process left in a namespace fails the
# test.
cleanup() {
  local st=$?
  reap "$nsa" "$nsb" || [ "$st" != 0 ] || st=1
  exit "$st"
}
trap cleanup EXIT

if ! ip netns add "$nsa" 2>/dev/null; then
  echo "netns: cannot create network namespaces here"
  exit 77
fi
ip netns add "$nsb" || { echo "FAIL: ip netns add"; exit 1; }
for n in "$nsa" "$nsb"; do
  ip netns exec "$n" sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0
  ip -n "$n" link set lo up
done
ip -n "$nsa" link add va type veth peer name vb netns "$nsb" || { echo "FAIL: veth"; exit 1; }
ip -n "$nsa" addr add 10.77.0.1/24 dev va
for net in 78 79 80; do ip -n "$nsa" addr add "11.$net.0.1/24" dev va; done
ip -n "$nsb" addr add 10.77.0.2/24 dev vb
ip -n "$nsa" link set va up
ip -n "$nsb" link set vb up
# Programs that send to the group without naming an interface (js) need a route.
ip -n "$nsa" route add 224.0.0.0/4 dev va
ip -n "$nsb" route add 224.0.0.0/4 dev vb

"$node" "$(dirname "$0")/connect_netns.mjs" "$tnode" "$nsa" "$nsb" "$interop"
