# Sourced by the benches that time a step between two nodes: perf records
# each node around the step (perf record -e cpu-clock at 1000 Hz; CALLS is the
# call-graph option, -g or --call-graph dwarf,16384).
#   perf_start CALLS FILE PID [FILE PID]...   a record of each PID into its FILE
#   perf_stop                                 ends the records and waits for their files
perfs=()
perf_start() {
  local calls=$1
  shift
  perfs=()
  while [ $# -ge 2 ]; do
    mkdir -p "$(dirname "$1")"
    perf record -q -e cpu-clock -F 1000 $calls -p "$2" -o "$1" >/dev/null 2>&1 &
    perfs+=($!)
    shift 2
  done
  sleep 0.5
}
perf_stop() {
  for p in "${perfs[@]}"; do kill -INT "$p"; wait "$p" || true; done
  perfs=()
}
