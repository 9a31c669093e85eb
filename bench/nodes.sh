# Sourced by the benches that run tarnel-nodes on loopback; they set $node
# (the tarnel-node binary), $w (their work folder) and pids=() first.
#   start NAME ARGS...   a node with the state folder $w/NAME, reading commands
#                        from $w/NAME.in and writing its lines to $w/NAME.out
#   id_of NAME           the peer id of the state folder $w/NAME
start() {
  local name=$1; shift
  mkdir -m 700 -p "$w/$name"
  mkfifo "$w/$name.in"
  "$node" --state "$w/$name" --local-only --no-mdns --listen /ip4/127.0.0.1/tcp/0 "$@" \
    <"$w/$name.in" >"$w/$name.out" 2>/dev/null &
  pids+=($!)
}
id_of() { "$node" --state "$w/$1" --local-only --no-mdns --listen /ip4/127.0.0.1/tcp/0 </dev/null 2>/dev/null | head -1 | sed 's/.*"peerId":"\([^"]*\)".*/\1/'; }
