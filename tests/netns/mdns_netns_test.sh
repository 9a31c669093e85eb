#!/usr/bin/env bash
# mDNS discovery between peers in network namespaces that this script makes
# and removes again; nothing is ever sent on the host's own interfaces, since
# every probe runs inside one of them.
#
#   mdns_netns_test.sh PROBE [NODE JS_MDNS_DIR]
#
# Two namespaces joined by a veth pair (10.77.0.1/24 and 10.77.0.2/24, IPv6
# link-local), and a third with loopback only. Checks, in order:
#   - each of two peers sees the other (IPv4 and IPv6 groups);
#   - over the IPv6 group alone;
#   - a stopped peer is seen no more;
#   - a peer that restarts its service three times is seen after each restart
#     and leaves no socket or thread behind;
#   - two peers in one namespace share port 5353 on loopback;
#   - with NODE and the js-mdns folder: a js-libp2p node (@libp2p/mdns) and
#     ours see each other.
# Exit status 77 (skipped) when namespaces cannot be made here.
set -u

probe=${1:?usage: mdns_netns_test.sh PROBE [NODE JS_MDNS_DIR]}
node=${2:-}
jsdir=${3:-}
peer=${4:-}  # p2p-peer, for the host-level check

tag=tmd$$
nsa=${tag}a nsb=${tag}b nsl=${tag}l
work=$(mktemp -d)
pids=()

. "$(dirname "$0")/reap.sh"
# Ends the test's processes, then reaps its namespaces: a process left in one
# fails the test.
cleanup() {
  local st=$?
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  reap "$nsa" "$nsb" "$nsl" || [ "$st" != 0 ] || st=1
  rm -rf "$work"
  exit "$st"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  for f in "$work"/*.out; do [ -f "$f" ] && { echo "--- $(basename "$f")"; cat "$f"; }; done
  exit 1
}

if ! ip netns add "$nsa" 2>/dev/null; then
  echo "netns: cannot create network namespaces here"
  exit 77
fi
ip netns add "$nsb" && ip netns add "$nsl" || fail "ip netns add"

for n in "$nsa" "$nsb" "$nsl"; do
  # Link-local IPv6 addresses usable at once, without duplicate detection.
  ip netns exec "$n" sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0 || fail sysctl
  ip -n "$n" link set lo up || fail "lo up"
done
ip -n "$nsa" link add va type veth peer name vb netns "$nsb" || fail "veth"
ip -n "$nsa" addr add 10.77.0.1/24 dev va
ip -n "$nsb" addr add 10.77.0.2/24 dev vb
ip -n "$nsa" link set va up
ip -n "$nsb" link set vb up
# Programs that send to the group without naming an interface (js) need a route.
ip -n "$nsa" route add 224.0.0.0/4 dev va
ip -n "$nsb" route add 224.0.0.0/4 dev vb
ip -n "$nsl" link set lo multicast on

ida=$("$probe" id 1) idb=$("$probe" id 2) idc=$("$probe" id 3)
addra=/ip4/10.77.0.1/tcp/4001 addrb=/ip4/10.77.0.2/tcp/4001
common=(--interval-ms 500)

# start NAME NS ARGS...: a probe in the background, output in $work/NAME.out
start() {
  local name=$1 ns=$2
  shift 2
  ip netns exec "$ns" "$probe" run "${common[@]}" "$@" > "$work/$name.out" 2>&1 &
  pids+=($!)
  eval "pid_$name=$!"
}
# run NAME NS ARGS...: a probe in the foreground; its exit status
run() {
  local name=$1 ns=$2
  shift 2
  ip netns exec "$ns" "$probe" run "${common[@]}" "$@" > "$work/$name.out" 2>&1
}
# saw FILE PEER [ADDR]: FILE has a sighting of PEER (with ADDR)
saw() {
  grep '"event":"peer"' "$1" | grep -q "\"peerId\":\"$2\"" || return 1
  [ -z "${3:-}" ] || grep '"event":"peer"' "$1" | grep "\"peerId\":\"$2\"" | grep -q "\"$3\""
}
# wait_saw FILE PEER [ADDR]: waits (at most 20 s) for that sighting
wait_saw() {
  for _ in $(seq 200); do saw "$@" && return 0; sleep 0.1; done
  return 1
}
stop() {
  local pid
  eval "pid=\$pid_$1"
  kill -TERM "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

echo "== both ways over the veth pair"
start a "$nsa" --seed 1 --addr "$addra" --seconds 60
run b "$nsb" --seed 2 --addr "$addrb" --exit-on "$ida" --seconds 20 || fail "b did not see a"
saw "$work/b.out" "$ida" "$addra" || fail "b saw a without its address"
wait_saw "$work/a.out" "$idb" "$addrb" || fail "a did not see b"
grep -q '"service":"orvane-tarnel.local"' "$work/a.out" || fail "service name"

echo "== a stopped peer is seen no more"
stop a
grep -q '"event":"closed"' "$work/a.out" || fail "a did not close"
if run b2 "$nsb" --seed 2 --addr "$addrb" --exit-on "$ida" --seconds 4; then fail "b2 saw a after it stopped"; fi

echo "== IPv6 group only"
start a6 "$nsa" --seed 1 --addr /ip6/fd77::1/tcp/4001 --no-ipv4 --seconds 60
run b6 "$nsb" --seed 2 --addr /ip6/fd77::2/tcp/4001 --no-ipv4 --exit-on "$ida" --seconds 20 || fail "no sighting over IPv6"
saw "$work/b6.out" "$ida" /ip6/fd77::1/tcp/4001 || fail "IPv6 sighting without its address"
stop a6

echo "== restarts"
start br "$nsb" --seed 2 --addr "$addrb" --seconds 60
run ar "$nsa" --seed 1 --addr "$addra" --exit-on "$idb" --restarts 3 --seconds 40 || fail "a lost b over restarts"
[ "$(grep -c '"event":"started"' "$work/ar.out")" = 4 ] || fail "expected 4 starts"
[ "$(grep '"event":"started"' "$work/ar.out" | sed 's/.*"instance":"\([a-z0-9]*\)".*/\1/' | sort -u | wc -l)" = 4 ] ||
  fail "each start should have a new instance name"
base=$(grep '"event":"baseline"' "$work/ar.out" | sed 's/.*"fds":\([0-9]*\),"threads":\([0-9]*\).*/\1 \2/')
grep '"event":"closed"' "$work/ar.out" | sed 's/.*"fds":\([0-9]*\),"threads":\([0-9]*\).*/\1 \2/' | while read -r got; do
  [ "$got" = "$base" ] || { echo "resources after close: $got, before start: $base"; exit 1; }
done || fail "restart leaked sockets or threads"
wait_saw "$work/br.out" "$ida" "$addra" || fail "b did not see the restarted a"
stop br

echo "== two peers share port 5353 on loopback"
start l1 "$nsl" --seed 1 --addr /ip4/127.0.0.1/tcp/4001 --iface lo --no-ipv6 --seconds 60
run l2 "$nsl" --seed 3 --addr /ip4/127.0.0.1/tcp/4002 --iface lo --no-ipv6 --exit-on "$ida" --seconds 20 ||
  fail "no sighting on a shared port"
wait_saw "$work/l1.out" "$idc" /ip4/127.0.0.1/tcp/4002 || fail "l1 did not see l2"
stop l1

if [ -n "$node" ] && [ -n "$jsdir" ] && [ -d "$jsdir/node_modules" ]; then
  echo "== js-libp2p and ours"
  ip netns exec "$nsb" "$node" "$jsdir/mdns.mjs" --listen /ip4/10.77.0.2/tcp/0 --service orvane-tarnel.local \
    --interval 500 --seconds 60 > "$work/js.out" 2>&1 &
  pids+=($!)
  pid_js=$!
  for _ in $(seq 200); do grep -q '"event":"started"' "$work/js.out" && break; sleep 0.1; done
  idjs=$(grep '"event":"started"' "$work/js.out" | sed 's/.*"peerId":"\([^"]*\)".*/\1/')
  [ -n "$idjs" ] || fail "the js node did not start"
  run aj "$nsa" --seed 1 --addr "$addra" --exit-on "$idjs" --seconds 60 &
  pid_aj=$!
  wait_saw "$work/js.out" "$ida" "$addra" || fail "js did not see ours"
  wait "$pid_aj" || fail "ours did not see js"
  grep '"event":"peer"' "$work/aj.out" | grep "\"peerId\":\"$idjs\"" | grep -q '/ip4/10.77.0.2/tcp/' ||
    fail "js sighting without its address"
  stop js

  if [ -n "$peer" ]; then
    echo "== our host finds js-libp2p by mDNS and connects"
    ip netns exec "$nsb" "$node" "$jsdir/mdns.mjs" --listen /ip4/10.77.0.2/tcp/0 --service orvane-tarnel.local \
      --interval 500 --seconds 60 > "$work/js2.out" 2>&1 &
    pid_js2=$!
    for _ in $(seq 200); do grep -q '"event":"started"' "$work/js2.out" && break; sleep 0.1; done
    idjs=$(grep '"event":"started"' "$work/js2.out" | sed 's/.*"peerId":"\([^"]*\)".*/\1/')
    [ -n "$idjs" ] || fail "the js node did not start"
    # It serves until its input ends: give it a pipe that this shell holds open.
    mkfifo "$work/hold" && exec 8<>"$work/hold"
    ip netns exec "$nsa" "$peer" listen --listen /ip4/10.77.0.1/tcp/0 --mdns orvane-tarnel \
      <&8 > "$work/host.out" 2>&1 &
    pid_host=$!
    for _ in $(seq 300); do grep -q '"event":"mdns-connect"' "$work/host.out" && break; sleep 0.1; done
    grep '"event":"mdns-connect"' "$work/host.out" | grep "\"peer\":\"$idjs\"" | grep -q '"ok":true' ||
      fail "our host did not connect to the js peer it found: $(cat "$work/host.out")"
    idhost=$(head -1 "$work/host.out" | sed 's/.*"peerId":"\([^"]*\)".*/\1/')
    for _ in $(seq 300); do grep -q "\"peerId\":\"$idhost\"" "$work/js2.out" && break; sleep 0.1; done
    grep -q "\"peerId\":\"$idhost\"" "$work/js2.out" || fail "js did not find our host"
    kill "$pid_host" "$pid_js2" 2>/dev/null || true
    wait "$pid_host" "$pid_js2" 2>/dev/null || true
  fi
else
  echo "== js-libp2p and ours: skipped (no node or no js-mdns node_modules)"
fi

echo "PASS"
