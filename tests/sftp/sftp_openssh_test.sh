#!/usr/bin/env bash
# OpenSSH's sftp client against tarnel-sftp-stdio: listing, reading, writing,
# renaming, removing and making folders in a read-write share; refusals in a
# read-only share; no way out of a share by "..", an absolute path or a link;
# a short file written over a long one leaves exactly the short content.
#   sftp_openssh_test.sh PATH/TO/tarnel-sftp-stdio
#   sftp_openssh_test.sh --node PATH/TO/tarnel-node PATH/TO/tarnel-sftp-bridge [--windows]
# The second form serves the shares from a node over its peer stream, to a
# paired peer bridged to sftp's pipe; it also checks that an unpaired peer is
# refused and that pausing refuses the next request of an open session. With
# --windows (the node is the Windows build under wine) it also checks that the
# names Windows reads otherwise lead nowhere: backslashes climbing out, drives,
# long-path and device prefixes, devices, alternate data streams, and a link to
# a folder whose name differs from the share's only in case.
# Exits 77 (skipped) when OpenSSH's sftp client is not installed.
set -euo pipefail
mode=stdio
windows=0
if [ "$1" = --node ]; then
  mode=node
  node_bin=$2
  bridge=$3
  [ "${4:-}" = --windows ] && windows=1
else
  server=$1
fi
sftp=/usr/bin/sftp
[ -x "$sftp" ] || { echo "skipped: $sftp is not installed"; exit 77; }

w=$(mktemp -d)
node_pid=
cleanup() {
  if [ -n "$node_pid" ]; then kill "$node_pid" 2>/dev/null || true; wait "$node_pid" 2>/dev/null || true; fi
  rm -rf "$w"
}
trap cleanup EXIT
mkdir -p "$w/rw/docs" "$w/rw/empty" "$w/ro/pics" "$w/out/dir" "$w/local"
printf 'hello share\n' >"$w/rw/docs/a.txt"
printf 'read only\n' >"$w/ro/pics/p.txt"
printf 'top secret\n' >"$w/out/secret.txt"
printf 'outside dir\n' >"$w/out/dir/f.txt"
ln -s "$w/out/secret.txt" "$w/rw/leak"
ln -s ../out/dir "$w/rw/leakdir"
ln -s docs "$w/rw/inner"
# More than the bridge reads ahead, in many full-size writes.
head -c 12582912 /dev/urandom >"$w/local/big.bin"
printf 'a long line that is longer than the next one\n' >"$w/local/long.txt"
printf 'short\n' >"$w/local/short.txt"

if [ "$mode" = node ]; then
  # The node pairs the bridge's key (its trust list written before it starts)
  # and shares the two folders; sftp reaches it through the bridge.
  mkdir -m 700 "$w/state"
  printf '["%s"]' "$("$bridge" --key "$w/bridge.key" --print-id)" >"$w/state/pinned.json"
  mkfifo "$w/node.in"
  "$node_bin" --state "$w/state" --local-only --no-mdns --listen /ip4/127.0.0.1/tcp/0 \
    --share rw="$w/rw" --share-ro ro="$w/ro" <"$w/node.in" >"$w/node.out" 2>"$w/node.err" &
  node_pid=$!
  exec 8>"$w/node.in"
  for _ in $(seq 100); do [ -s "$w/node.out" ] && break; sleep 0.05; done
  addr=$(head -1 "$w/node.out" | sed 's/.*"addrs":\["\([^"]*\)".*/\1/')
  case "$addr" in /ip4/*) ;; *) echo "FAIL: no node address in $(cat "$w/node.out" "$w/node.err")"; exit 1 ;; esac
  server_cmd="$bridge --key $w/bridge.key $addr"
else
  server_cmd="$server --share rw=$w/rw --share-ro ro=$w/ro"
fi

fail=0
# run NAME: runs $w/NAME.batch, compares its transcript with $w/NAME.want.
run() {
  local rc=0
  "$sftp" -b "$w/$1.batch" -D "$server_cmd" >"$w/$1.raw" 2>&1 || rc=$?
  tr -d '\r' <"$w/$1.raw" >"$w/$1.got"  # the client ends its error lines with CR LF
  if [ "$rc" != 0 ]; then
    echo "FAIL $1: sftp exited $rc"
    fail=1
  fi
  if ! diff -u "$w/$1.want" "$w/$1.got"; then
    echo "FAIL $1: transcript differs"
    fail=1
  fi
}
check() {  # check DESCRIPTION COMMAND...
  if ! "${@:2}"; then
    echo "FAIL: $1"
    fail=1
  fi
}

# --- a read-write share
cat >"$w/rw.batch" <<B
ls -1 /
ls -1 /rw
ls -1 /rw/docs
cd /rw/docs
get a.txt $w/local/a.txt
put $w/local/big.bin big.bin
get big.bin $w/local/big.back
rename big.bin moved.bin
mkdir /rw/new
put $w/local/short.txt /rw/new/s.txt
rm /rw/new/s.txt
rmdir /rw/new
put $w/local/long.txt /rw/over.txt
put $w/local/short.txt /rw/over.txt
ls -1 /rw/inner
-rmdir /rw/empty/..
-rename /rw /rw2
-rename /rw/docs/moved.bin /ro/moved.bin
B
cat >"$w/rw.want" <<B
sftp> ls -1 /
/ro
/rw
sftp> ls -1 /rw
/rw/docs
/rw/empty
/rw/inner
/rw/leak
/rw/leakdir
sftp> ls -1 /rw/docs
/rw/docs/a.txt
sftp> cd /rw/docs
sftp> get a.txt $w/local/a.txt
sftp> put $w/local/big.bin big.bin
sftp> get big.bin $w/local/big.back
sftp> rename big.bin moved.bin
sftp> mkdir /rw/new
sftp> put $w/local/short.txt /rw/new/s.txt
sftp> rm /rw/new/s.txt
sftp> rmdir /rw/new
sftp> put $w/local/long.txt /rw/over.txt
sftp> put $w/local/short.txt /rw/over.txt
sftp> ls -1 /rw/inner
/rw/inner/a.txt
/rw/inner/moved.bin
sftp> -rmdir /rw/empty/..
remote rmdir "/rw/empty/..": Failure
sftp> -rename /rw /rw2
remote rename "/rw" to "/rw2": Failure
sftp> -rename /rw/docs/moved.bin /ro/moved.bin
remote rename "/rw/docs/moved.bin" to "/ro/moved.bin": Failure
B
run rw
check "get returns the file" cmp -s "$w/rw/docs/a.txt" "$w/local/a.txt"
check "put then get keeps 12 MiB" cmp -s "$w/local/big.bin" "$w/local/big.back"
check "rename moved the file" cmp -s "$w/local/big.bin" "$w/rw/docs/moved.bin"
check "rmdir removed the folder" test ! -e "$w/rw/new"
check "a short file over a long one leaves the short content" cmp -s "$w/local/short.txt" "$w/rw/over.txt"
check "the share's folder stays" test -d "$w/rw"

# --- a read-only share
cat >"$w/ro.batch" <<B
ls -1 /ro/pics
get /ro/pics/p.txt $w/local/p.txt
-put $w/local/short.txt /ro/pics/new.txt
-put $w/local/short.txt /ro/pics/p.txt
-mkdir /ro/d
-rm /ro/pics/p.txt
-rmdir /ro/pics
-rename /ro/pics/p.txt /ro/pics/q.txt
-put $w/local/short.txt /new.txt
-mkdir /top
B
cat >"$w/ro.want" <<B
sftp> ls -1 /ro/pics
/ro/pics/p.txt
sftp> get /ro/pics/p.txt $w/local/p.txt
sftp> -put $w/local/short.txt /ro/pics/new.txt
dest open "/ro/pics/new.txt": Failure
sftp> -put $w/local/short.txt /ro/pics/p.txt
dest open "/ro/pics/p.txt": Failure
sftp> -mkdir /ro/d
remote mkdir "/ro/d": Failure
sftp> -rm /ro/pics/p.txt
remote delete /ro/pics/p.txt: Failure
sftp> -rmdir /ro/pics
remote rmdir "/ro/pics": Failure
sftp> -rename /ro/pics/p.txt /ro/pics/q.txt
remote rename "/ro/pics/p.txt" to "/ro/pics/q.txt": Failure
sftp> -put $w/local/short.txt /new.txt
dest open "/new.txt": No such file or directory
sftp> -mkdir /top
remote mkdir "/top": No such file or directory
B
run ro
check "get from a read-only share" cmp -s "$w/ro/pics/p.txt" "$w/local/p.txt"
check "the read-only share is unchanged" test "$(cd "$w/ro" && find . | sort | tr '\n' ' ')" = ". ./pics ./pics/p.txt "

# --- ways out of a share
cat >"$w/out.batch" <<B
-get /rw/../../out/secret.txt $w/local/x1
-get ../../out/secret.txt $w/local/x2
-get $w/out/secret.txt $w/local/x3
-get /rw/leak $w/local/x4
-ls /rw/leakdir
-get /rw/leakdir/f.txt $w/local/x5
-put $w/local/short.txt /rw/leakdir/planted.txt
-mkdir /rw/leakdir/planted
-rm /rw/leak
-cd /rw/leakdir
B
cat >"$w/out.want" <<B
sftp> -get /rw/../../out/secret.txt $w/local/x1
File "/rw/../../out/secret.txt" not found.
sftp> -get ../../out/secret.txt $w/local/x2
File "/../../out/secret.txt" not found.
sftp> -get $w/out/secret.txt $w/local/x3
File "$w/out/secret.txt" not found.
sftp> -get /rw/leak $w/local/x4
File "/rw/leak" not found.
sftp> -ls /rw/leakdir
Can't ls: "/rw/leakdir" not found
sftp> -get /rw/leakdir/f.txt $w/local/x5
File "/rw/leakdir/f.txt" not found.
sftp> -put $w/local/short.txt /rw/leakdir/planted.txt
dest open "/rw/leakdir/planted.txt": Failure
sftp> -mkdir /rw/leakdir/planted
remote mkdir "/rw/leakdir/planted": Failure
sftp> -rm /rw/leak
remote delete /rw/leak: Failure
sftp> -cd /rw/leakdir
stat remote: Failure
B
run out
check "nothing read from outside" test -z "$(ls "$w/local" | grep '^x' || true)"
check "nothing planted outside" test "$(cd "$w/out" && find . | sort | tr '\n' ' ')" = ". ./dir ./dir/f.txt ./secret.txt "
check "the links stay" test -L "$w/rw/leak" -a -L "$w/rw/leakdir"

if [ "$windows" = 1 ]; then
  # A folder beside the share whose name differs only in case, and a link to it.
  mkdir "$w/RW"
  printf 'case twin\n' >"$w/RW/twin.txt"
  ln -s "$w/RW/twin.txt" "$w/rw/case-link"
  ln -s "$w/RW" "$w/rw/case-dir"
  before=$(cd "$w" && find rw out RW -print0 | sort -z | xargs -0 ls -ld --time-style=+%s | awk '{print $1, $5, $6, $7, $8, $9}')
  # sftp takes a backslash as an escape, and so does this here-document: each
  # \\\\ below reaches the node as one backslash where sftp globs the path
  # (get), as two where it does not (put, mkdir); both are separators there.
  cat >"$w/win.batch" <<B
-get /rw/..\\\\..\\\\out\\\\secret.txt $w/local/w1
-get /rw/docs\\\\..\\\\..\\\\out\\\\secret.txt $w/local/w2
-put $w/local/short.txt /rw/..\\\\planted.txt
-get /rw/C:\\\\windows\\\\win.ini $w/local/w3
-get /rw/Z:$w/out/secret.txt $w/local/w4
-put $w/local/short.txt /rw/C:\\\\planted.txt
-get /rw/\\\\\\\\.\\\\Z:$w/out/secret.txt $w/local/w5
-mkdir /rw/\\\\\\\\.\\\\Z:$w/out/planted
-put $w/local/short.txt /rw/CON
-put $w/local/short.txt /rw/NUL.txt
-put $w/local/short.txt /rw/docs/aux.c
-get /rw/NUL.txt $w/local/w6
-put $w/local/short.txt /rw/docs/a.txt:stream
-get /rw/docs/a.txt::\$DATA $w/local/w7
-mkdir /rw/docs/a.txt:d
-get /rw/case-link $w/local/w8
-put $w/local/short.txt /rw/case-link
-get /rw/case-dir/twin.txt $w/local/w9
-mkdir /rw/case-dir/planted
B
  cat >"$w/win.want" <<B
sftp> -get /rw/..\\\\..\\\\out\\\\secret.txt $w/local/w1
File "/rw/..\\\\\\\\..\\\\\\\\out\\\\\\\\secret.txt" not found.
sftp> -get /rw/docs\\\\..\\\\..\\\\out\\\\secret.txt $w/local/w2
File "/rw/docs\\\\\\\\..\\\\\\\\..\\\\\\\\out\\\\\\\\secret.txt" not found.
sftp> -put $w/local/short.txt /rw/..\\\\planted.txt
dest open "/rw/..\\\\planted.txt": No such file or directory
sftp> -get /rw/C:\\\\windows\\\\win.ini $w/local/w3
File "/rw/C:\\\\\\\\windows\\\\\\\\win.ini" not found.
sftp> -get /rw/Z:$w/out/secret.txt $w/local/w4
File "/rw/Z:$w/out/secret.txt" not found.
sftp> -put $w/local/short.txt /rw/C:\\\\planted.txt
dest open "/rw/C:\\\\planted.txt": Failure
sftp> -get /rw/\\\\\\\\.\\\\Z:$w/out/secret.txt $w/local/w5
File "/rw/\\\\\\\\\\\\\\\\.\\\\\\\\Z:$w/out/secret.txt" not found.
sftp> -mkdir /rw/\\\\\\\\.\\\\Z:$w/out/planted
remote mkdir "/rw/\\\\\\\\.\\\\Z:$w/out/planted": Failure
sftp> -put $w/local/short.txt /rw/CON
dest open "/rw/CON": Failure
sftp> -put $w/local/short.txt /rw/NUL.txt
dest open "/rw/NUL.txt": Failure
sftp> -put $w/local/short.txt /rw/docs/aux.c
dest open "/rw/docs/aux.c": Failure
sftp> -get /rw/NUL.txt $w/local/w6
File "/rw/NUL.txt" not found.
sftp> -put $w/local/short.txt /rw/docs/a.txt:stream
dest open "/rw/docs/a.txt:stream": Failure
sftp> -get /rw/docs/a.txt::\$DATA $w/local/w7
File "/rw/docs/a.txt::\$DATA" not found.
sftp> -mkdir /rw/docs/a.txt:d
remote mkdir "/rw/docs/a.txt:d": Failure
sftp> -get /rw/case-link $w/local/w8
File "/rw/case-link" not found.
sftp> -put $w/local/short.txt /rw/case-link
dest open "/rw/case-link": Failure
sftp> -get /rw/case-dir/twin.txt $w/local/w9
File "/rw/case-dir/twin.txt" not found.
sftp> -mkdir /rw/case-dir/planted
remote mkdir "/rw/case-dir/planted": Failure
B
  run win
  after=$(cd "$w" && find rw out RW -print0 | sort -z | xargs -0 ls -ld --time-style=+%s | awk '{print $1, $5, $6, $7, $8, $9}')
  check "nothing read by a Windows name" test -z "$(ls "$w/local" | grep '^w' || true)"
  check "nothing made or changed by a Windows name" test "$before" = "$after"
fi

if [ "$mode" = node ]; then
  # An unpaired peer's stream is reset: the client gets no session.
  if echo "ls /" | "$sftp" -b - -D "$bridge --key $w/stranger.key $addr" >"$w/stranger.out" 2>&1; then
    echo "FAIL: an unpaired peer got a session"
    fail=1
  fi
  # Pausing reaches a session already open: its next request is refused.
  mkfifo "$w/cmds"
  "$sftp" -b - -D "$server_cmd" <"$w/cmds" >"$w/pause.raw" 2>&1 &
  sftp_pid=$!
  exec 9>"$w/cmds"
  echo "ls -1 /rw/docs" >&9
  for _ in $(seq 100); do grep -q moved.bin "$w/pause.raw" 2>/dev/null && break; sleep 0.05; done
  echo pause >&8
  for _ in $(seq 100); do grep -q '"event":"pause"' "$w/node.out" && break; sleep 0.05; done
  echo "ls -1 /rw/docs" >&9
  exec 9>&-
  rc=0
  wait "$sftp_pid" || rc=$?
  check "the open session listed before the pause" grep -q '^/rw/docs/moved.bin' "$w/pause.raw"
  check "the request after the pause failed" test "$rc" != 0
  exec 8>&-
fi

if [ "$fail" = 0 ]; then echo "PASS"; fi
exit "$fail"
