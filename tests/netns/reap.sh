# Sourced by the namespace tests. reap NS...: once a test has ended the
# processes it started, whatever still runs in its namespaces NS... was left
# behind: each one is named, ended (TERM, KILL 2 s later) and reap returns 1,
# so the test fails. The namespaces are deleted either way. Processes ending
# already (sent TERM by the test just before) get 5 s to go first.
reap() {
  local n p pids left=0 i
  for n in "$@"; do
    pids=$(ip netns pids "$n" 2>/dev/null)
    for i in $(seq 50); do
      [ -z "$pids" ] && break
      sleep 0.1
      pids=$(ip netns pids "$n" 2>/dev/null)
    done
    if [ -n "$pids" ]; then
      left=1
      for p in $pids; do
        echo "FAIL: left running in namespace $n: $p $(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null)"
      done
      kill $pids 2>/dev/null
      for i in $(seq 20); do
        pids=$(ip netns pids "$n" 2>/dev/null)
        [ -z "$pids" ] && break
        sleep 0.1
      done
      [ -n "$pids" ] && kill -9 $pids 2>/dev/null
    fi
    ip netns del "$n" 2>/dev/null
  done
  return $left
}
