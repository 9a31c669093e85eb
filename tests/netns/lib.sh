# Shared by the namespace tests: sourced after the script sets tag (the prefix
# of its namespace names), nss (their short names), work (its scratch folder)
# and pids (the background processes to end). cleanup runs on exit.

ns() { echo "$tag${1}"; }

nx() {
  local n=$1
  shift
  ip netns exec "$(ns "$n")" "$@"
}

. "$(dirname "${BASH_SOURCE[0]}")/reap.sh"

# Ends the test's processes, then reaps its namespaces: a process left in one
# fails the test.
cleanup() {
  local st=$? n names=()
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  for n in "${nss[@]}"; do names+=("$(ns "$n")"); done
  reap "${names[@]}" || [ "$st" != 0 ] || st=1
  rm -rf "$work"
  exit "$st"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  for f in "$work"/*.out "$work"/*.err; do [ -s "$f" ] && { echo "--- $(basename "$f")"; tail -"${fail_tail:-80}" "$f"; }; done
  exit 1
}

# link A IPA B IPB: a veth pair between namespaces A and B (/24 each side).
link() {
  ip -n "$(ns "$1")" link add "v$3" type veth peer name "v$1" netns "$(ns "$3")" || fail "veth $1-$3"
  ip -n "$(ns "$1")" addr add "$2/24" dev "v$3"
  ip -n "$(ns "$3")" addr add "$4/24" dev "v$1"
  ip -n "$(ns "$1")" link set "v$3" up
  ip -n "$(ns "$3")" link set "v$1" up
}

# start NAME NS CMD...: in the background, stdin from a pipe this shell holds
# open (so that commands can be sent), stdout in NAME.out, stderr in NAME.err.
start() {
  local name=$1 n=$2
  shift 2
  mkfifo "$work/$name.in"
  # Not through nx: $! must be the program itself, which ip netns exec becomes.
  ip netns exec "$(ns "$n")" "$@" < "$work/$name.in" > "$work/$name.out" 2> "$work/$name.err" &
  pids+=($!)
  eval "pid_$name=$!"
  eval "exec {fd_$name}>\"$work/$name.in\""
}

send() {
  local fd
  eval "fd=\$fd_$1"
  echo "$2" >&"$fd"
}

stop() {
  local fd pid
  eval "fd=\$fd_$1 pid=\$pid_$1"
  eval "exec $fd>&-"
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

# wait_for FILE PATTERN [SECONDS]: FILE (in the work folder) has a line matching PATTERN.
wait_for() {
  local i
  for i in $(seq $((${3:-20} * 10))); do
    grep -q -- "$2" "$work/$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# count FILE PATTERN: the lines of FILE matching PATTERN.
count() { grep -c -- "$2" "$work/$1" 2>/dev/null; }

field() { grep -o -- "\"$2\":\"[^\"]*\"" "$work/$1" | head -1 | cut -d'"' -f4; }
