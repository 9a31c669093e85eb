#!/usr/bin/env bash
# A network change seen by the kernel, in network namespaces that this script
# makes and removes again. The "public" addresses (11.78.x.x) exist only inside
# the namespaces; nothing is sent on the host's own interfaces.
#
#   netchange_netns_test.sh TARNEL_NODE NODE INTEROP_DIR
#
#   lan 11.78.1.3 (js @libp2p/mdns) ── h 11.78.1.2  (vlan)
#                                      h 11.78.2.2  (vfar) ── far 11.78.2.3
#
# Our node (tarnel-node, not local-only, automatic detection on) runs in h
# with the rendezvous stand-in on h's loopback; its 45 s report loop is off,
# so every report the stand-in sees is the republishing's. Adding a third
# address (ip addr) and a while later removing it again must each make it
# republish once: the stand-in sees one POST under our peer namespace naming
# exactly the addresses then present (none left over from a cache), the js
# mDNS peer sees us with them, and our log has the "network-change" header.
# Exit status 77 (skipped) when namespaces cannot be made here.
set -u

tnode=${1:?usage: netchange_netns_test.sh TARNEL_NODE NODE INTEROP_DIR}
node=${2:?usage: netchange_netns_test.sh TARNEL_NODE NODE INTEROP_DIR}
interop=${3:?usage: netchange_netns_test.sh TARNEL_NODE NODE INTEROP_DIR}

tag=tnc$$
nss=(h lan far)
work=$(mktemp -d)
pids=()

. "$(dirname "$0")/lib.sh"

[ -d "$interop/js-mdns/node_modules" ] || { echo "netchange netns: no js-mdns node_modules (run scripts/setup)"; exit 77; }
command -v openssl >/dev/null || { echo "netchange netns: no openssl"; exit 77; }
if ! ip netns add "$(ns h)" 2>/dev/null; then
  echo "netns: cannot create network namespaces here"
  exit 77
fi
for n in lan far; do ip netns add "$(ns "$n")" || fail "ip netns add"; done
for n in "${nss[@]}"; do
  nx "$n" sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0 || fail sysctl
  ip -n "$(ns "$n")" link set lo up
done

link h 11.78.1.2 lan 11.78.1.3
link h 11.78.2.2 far 11.78.2.3
# js sends to the mDNS group without naming an interface: it needs a route.
ip -n "$(ns lan)" route add 224.0.0.0/4 dev vh

# start NAME NS CMD...: in the background, stdin from a pipe this shell holds
# open (tarnel-node serves until its input ends), stdout in NAME.out, stderr
# in NAME.err.
start() {
  local name=$1 n=$2
  shift 2
  mkfifo "$work/$name.in"
  # Not through nx: $! must be the program itself, which ip netns exec becomes.
  ip netns exec "$(ns "$n")" "$@" < "$work/$name.in" > "$work/$name.out" 2> "$work/$name.err" &
  pids+=($!)
  eval "exec {fd_$name}>\"$work/$name.in\""
}
# wait_for FILE PATTERN [SECONDS [FROM]]: a line of FILE (in the work folder)
# after its first FROM lines matches PATTERN.
wait_for() {
  local i
  for i in $(seq $((${3:-20} * 10))); do
    tail -n +$((${4:-0} + 1)) "$work/$1" 2>/dev/null | grep -q -- "$2" && return 0
    sleep 0.1
  done
  return 1
}
lines() { wc -l < "$work/$1"; }
# posts FROM: our node's POSTs after the first FROM lines of rv.out.
posts() { tail -n +$(($1 + 1)) "$work/rv.out" | grep '"event":"post"' | grep -F "\"peer\":\"$aid\""; }
# The addresses a POST names, one a line, sorted.
addrs_of() { grep -o '"addrs":\[[^]]*\]' | grep -o '/ip4/[^"]*' | sort; }
want() {
  for ip in "$@"; do echo "/ip4/$ip/tcp/4001/p2p/$aid"; done | sort
}

echo "== the rendezvous stand-in and our node in h, a js mDNS peer in lan"
start rv h "$node" "$interop/rendezvous_serve.mjs" "$work"
wait_for rv.out '"event":"started"' || fail "the rendezvous stand-in did not start"
url=$(field rv.out url)
cert=$(field rv.out cert)
start a h env TARNEL_DEBUG=1 TARNEL_RENDEZVOUS_URL="$url" "$tnode" --state "$work/state" --listen /ip4/0.0.0.0/tcp/4001 \
  --no-nat --bootstrap none --autodetect --no-report-loop --https-ca "$cert" --verbose
wait_for a.out '"peerId"' || fail "our node did not start"
aid=$(field a.out peerId)
start mac lan "$node" "$interop/js-mdns/mdns.mjs" --listen /ip4/11.78.1.3/tcp/4300 --interval 500 --seconds 120 --answers
wait_for mac.out '"event":"started"' || fail "the js mDNS peer did not start"
wait_for mac.out "\"peerId\":\"$aid\"" 20 || fail "the js mDNS peer does not see us"

# change WHAT IPS...: after ip addr WHAT, one republish naming exactly IPS.
change() {
  local what=$1 rv_at a_at mac_at
  shift
  rv_at=$(lines rv.out) a_at=$(lines a.err) mac_at=$(lines mac.out)
  ip -n "$(ns h)" addr "$what" 11.78.3.2/24 dev vfar || fail "ip addr $what"
  wait_for a.err "netchange: addresses changed — republishing discovery" 15 "$a_at" ||
    fail "ip addr $what: no republishing"
  wait_for a.err "session: .*reason=network-change" 10 "$a_at" || fail "ip addr $what: no network-change header"
  wait_for rv.out "\"peer\":\"$aid\"" 10 "$rv_at" || fail "ip addr $what: no report"
  # Anything else would come late: give it a moment, then count.
  sleep 1
  [ "$(posts "$rv_at" | wc -l)" = 1 ] || fail "ip addr $what: not one report: $(posts "$rv_at")"
  posts "$rv_at" | grep -q '"peerKey":true' || fail "ip addr $what: not under our peer namespace"
  [ "$(posts "$rv_at" | addrs_of)" = "$(want "$@")" ] || fail "ip addr $what: report names $(posts "$rv_at")"
  [ "$(grep -c "netchange: addresses changed" <(tail -n +$((a_at + 1)) "$work/a.err"))" = 1 ] ||
    fail "ip addr $what: republished more than once"
  # The js peer sees us with the addresses now present.
  local re="\"event\":\"answer\",\"peerId\":\"$aid\".*11\.78\.3\.2"
  if [ "$what" = add ]; then
    wait_for mac.out "$re" 15 "$mac_at" || fail "ip addr add: the js mDNS peer does not see the new address"
  else
    local i ok=
    for i in $(seq 150); do
      if tail -n +$((mac_at + 1)) "$work/mac.out" | grep "\"event\":\"answer\",\"peerId\":\"$aid\"" | tail -1 |
        grep -qv '11\.78\.3\.2'; then
        ok=1
        break
      fi
      sleep 0.1
    done
    [ -n "$ok" ] || fail "ip addr del: the js mDNS peer still sees the removed address"
  fi
}

echo "== a third address comes"
change add 11.78.1.2 11.78.2.2 11.78.3.2
echo "== and goes again"
change del 11.78.1.2 11.78.2.2
echo "PASS"
