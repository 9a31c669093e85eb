# Sourced by the benches that run tarnel-nodes on loopback; they set $node
# (the tarnel-node binary), $w (their work folder) and pids=() first.
#   start NAME ARGS...   a node with the state folder $w/NAME, reading commands
#                        from $w/NAME.in and writing its lines to $w/NAME.out
#   id_of NAME           the peer id of the state folder $w/NAME
#   wait_line NAME PATTERN N [STEPS]
#                        waits until node NAME has written N lines matching
#                        PATTERN, looking every 10 ms, STEPS times at most
#                        (default 60000, ten minutes); ends the bench if not
#   seconds_of NAME EVENT the "seconds" of node NAME's last EVENT line: the time
#                        the node itself measured from the command to its end
#                        (with --bench-sink), free of the polling for the line
#   pair_nodes PIN ARGS_A... -- ARGS_B...
#                        nodes a and b, each in the other's trust list (a's
#                        also holds PIN unless it is empty), started with
#                        their ARGS; their commands go to file descriptors 8
#                        and 9, their ids are $ida and $idb, their pids $pid_a
#                        and $pid_b; returns once both have written a line
start() {
  local name=$1; shift
  mkdir -m 700 -p "$w/$name"
  mkfifo "$w/$name.in"
  "$node" --state "$w/$name" --local-only --no-mdns --listen /ip4/127.0.0.1/tcp/0 "$@" \
    <"$w/$name.in" >"$w/$name.out" 2>/dev/null &
  pids+=($!)
}
id_of() { "$node" --state "$w/$1" --local-only --no-mdns --listen /ip4/127.0.0.1/tcp/0 </dev/null 2>/dev/null | head -1 | sed 's/.*"peerId":"\([^"]*\)".*/\1/'; }
wait_line() {
  local i
  for ((i = 0; i < ${4:-60000}; i++)); do
    [ "$(grep -c "$2" "$w/$1.out" || true)" -ge "$3" ] && return
    sleep 0.01
  done
  echo "$(basename "$0" .sh): no $2 from node $1" >&2
  exit 1
}
seconds_of() { grep "\"event\":\"$2\"" "$w/$1.out" | tail -1 | sed 's/.*"seconds":\([0-9.e+-]*\).*/\1/'; }
pair_nodes() {
  local pin=$1 args_a=()
  shift
  while [ "$1" != -- ]; do args_a+=("$1"); shift; done
  shift
  mkdir -m 700 "$w/a" "$w/b"
  ida=$(id_of a)
  idb=$(id_of b)
  printf '[%s"%s"]' "${pin:+\"$pin\",}" "$idb" >"$w/a/pinned.json"
  printf '["%s"]' "$ida" >"$w/b/pinned.json"
  start a "${args_a[@]}"
  pid_a=${pids[-1]}
  exec 8>"$w/a.in"
  start b "$@"
  pid_b=${pids[-1]}
  exec 9>"$w/b.in"
  for _ in $(seq 200); do [ -s "$w/a.out" ] && [ -s "$w/b.out" ] && break; sleep 0.05; done
}
