#!/usr/bin/env bash
# scripts/setup-windows-locked while another run holds the lock of the same
# cache (a folder of this test's own): it waits, building nothing, and once
# that run has finished its prefix and let go, it finds the prefix and ends.
# apt-get is a stand-in that only records a call, so nothing is fetched.
#   setup_windows_lock_test.sh SOURCE_DIR
set -u
src=${1:?usage: setup_windows_lock_test.sh SOURCE_DIR}
command -v flock >/dev/null || { echo "no flock"; exit 77; }
work=$(mktemp -d)
holder=""
# The stand-in first run ends when its fifo is written to.
trap '[ -n "$holder" ] && echo done >"$work/release"; wait; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; [ -f "$work/run.out" ] && cat "$work/run.out"; exit 1; }

mkdir -p "$work/bin" "$work/cache"
printf '#!/bin/sh\necho "$@" >>"%s/apt-calls"\nexit 1\n' "$work" >"$work/bin/apt-get"
chmod +x "$work/bin/apt-get"
export TARNEL_CACHE_DIR=$work/cache PATH=$work/bin:$PATH
prefix=$(bash "$src/scripts/setup-windows" --prefix)
[ "$(dirname "$prefix")" = "$work/cache" ] || fail "prefix outside the test's cache: $prefix"

# The first run: holds the lock until its fifo is written to.
mkfifo "$work/release"
flock "$work/cache/setup-windows.lock" sh -c "read _ <'$work/release'" &
holder=$!
for _ in $(seq 50); do
  flock -n "$work/cache/setup-windows.lock" true || break
  sleep 0.1
done
flock -n "$work/cache/setup-windows.lock" true && fail "the stand-in run never took the lock"

bash "$src/scripts/setup-windows-locked" >"$work/run.out" 2>&1 &
run=$!
sleep 1.5
kill -0 "$run" 2>/dev/null || fail "the second run did not wait for the first"
grep -q "waiting for another run" "$work/run.out" || fail "the second run does not say it waits"
[ -e "$work/apt-calls" ] && fail "the second run started building: $(cat "$work/apt-calls")"

# The first run finishes its prefix and ends.
mkdir -p "$prefix" && touch "$prefix/.complete"
echo done >"$work/release"
wait "$holder"
holder=""
st=0
wait "$run" || st=$?
[ "$st" = 0 ] || fail "the second run ended with status $st"
grep -q "dependencies present in $prefix" "$work/run.out" || fail "the second run did not find the prefix"
[ -e "$work/apt-calls" ] && fail "the second run built: $(cat "$work/apt-calls")"
echo PASS
