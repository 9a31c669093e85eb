#!/usr/bin/env bash
# Memory of a started node with no peers: RSS of tarnel-node two seconds after start.
#   bench/node_idle.sh BUILD_DIR
set -euo pipefail
build=${1:-build}
state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
exec 9< <(sleep 30)
"$build/tools/tarnel-node" --state "$state/s" --local-only --listen /ip4/127.0.0.1/tcp/0 <&9 >/dev/null &
pid=$!
sleep 2
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
kill -TERM "$pid"; wait "$pid" || true
echo "idle node (local-only, no peers): RSS $((rss / 1024)).$(( (rss % 1024) * 10 / 1024 )) MiB (goal < 20 MiB)"
