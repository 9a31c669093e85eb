#!/usr/bin/env bash
# Real WebDAV clients against tarnel-webdav-serve on loopback: the litmus
# suites basic, copymove, props, http and locks (failures allowed only where
# litmus_expected_failures.txt beside this script lists them), then curl for
# the exact HTTP forms: locks on one connection, byte ranges, chunked and 100-continue uploads, an
# oversized header, the empty upload and its copy, the share rules; pipelined
# requests and a client gone mid-body over a raw socket; rclone, where
# installed, moving a small tree up and back.
#   webdav_clients_test.sh PATH/TO/tarnel-webdav-serve
# Exits 77 (skipped) when litmus or curl is not installed.
set -euo pipefail
server=$1
here=$(cd "$(dirname "$0")" && pwd)
command -v litmus >/dev/null || { echo "skipped: litmus is not installed"; exit 77; }
command -v curl >/dev/null || { echo "skipped: curl is not installed"; exit 77; }

w=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$w"
}
trap cleanup EXIT
mkdir -p "$w/rw" "$w/ro/pics" "$w/other"
printf 'read only\n' >"$w/ro/pics/p.txt"
head -c 1000 /dev/urandom >"$w/ro/blob.bin"

"$server" --listen 127.0.0.1:0 --share Docs="$w/rw" --share-ro Pics="$w/ro" --share Other="$w/other" \
  >"$w/server.out" 2>"$w/server.err" &
pid=$!
for _ in $(seq 100); do
  grep -q '^listening ' "$w/server.out" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || { cat "$w/server.err"; exit 1; }
  sleep 0.1
done
addr=$(sed -n 's/^listening //p' "$w/server.out")
[ -n "$addr" ] || { echo "server did not start"; exit 1; }
port=${addr##*:}
base=http://$addr
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

# --- litmus ---
allowed=$(grep -v '^#' "$here/litmus_expected_failures.txt" | awk 'NF { print $1 " " $2 }')
for suite in basic copymove props http locks; do
  out=$w/litmus-$suite.txt
  (cd "$w" && TESTS=$suite timeout 300 litmus -k "$base/Docs/" >"$out" 2>&1) || true
  if ! grep -q "^<- summary for \`$suite'" "$out"; then
    cat "$out"; fail "litmus $suite did not finish"; continue
  fi
  grep "^<- summary" "$out"
  for t in $(grep -oE '[0-9]+\. [a-z0-9_]+\.+ FAIL' "$out" | awk '{ print $2 }' | sed 's/\.*$//' | sort -u); do
    if grep -qx "$suite $t" <<<"$allowed"; then
      echo "expected failure: $suite $t"
    else
      grep -E "[0-9]+\. $t\.+ FAIL" "$out" || true
      fail "litmus $suite $t"
    fi
  done
done

# --- curl ---
c() { curl -sS --max-time 60 "$@"; }
status() { c -o /dev/null -w '%{http_code}' "$@"; }
expect() {  # expect WHAT WANT GOT
  [ "$2" = "$3" ] || fail "$1: want $2, got $3"
}

expect "OPTIONS class" "DAV: 1, 2" "$(c -i -X OPTIONS "$base/" | tr -d '\r' | grep -i '^DAV:')"

# Byte ranges of a 1000-byte file in a read-only share.
c -r 10-19 -o "$w/part" -D "$w/h" "$base/Pics/blob.bin"
expect "range status" 206 "$(awk 'NR==1 { print $2 }' "$w/h")"
expect "range header" "Content-Range: bytes 10-19/1000" "$(tr -d '\r' <"$w/h" | grep -i '^Content-Range:')"
cmp -s "$w/part" <(tail -c +11 "$w/ro/blob.bin" | head -c 10) || fail "range bytes"
c -r -5 -o "$w/part" "$base/Pics/blob.bin"
cmp -s "$w/part" <(tail -c 5 "$w/ro/blob.bin") || fail "suffix range bytes"
c -r 2000- -o /dev/null -D "$w/h" "$base/Pics/blob.bin"
expect "unsatisfiable range" 416 "$(awk 'NR==1 { print $2 }' "$w/h")"
expect "unsatisfiable range header" "Content-Range: bytes */1000" "$(tr -d '\r' <"$w/h" | grep -i '^Content-Range:')"
expect "HEAD length" "Content-Length: 1000" "$(c -I "$base/Pics/blob.bin" | tr -d '\r' | grep -i '^Content-Length:')"

# A chunked upload from a pipe, large enough to cross several pieces.
head -c 3000000 /dev/urandom >"$w/big"
expect "chunked PUT" 201 "$(cat "$w/big" | status -T - -H 'Transfer-Encoding: chunked' "$base/Docs/big.bin")"
cmp -s "$w/big" "$w/rw/big.bin" || fail "chunked upload content"
expect "GET back" 200 "$(c -o "$w/back" -w '%{http_code}' "$base/Docs/big.bin")"
cmp -s "$w/big" "$w/back" || fail "download content"

# 100-continue: an accepted upload gets its interim reply; a refused one
# gets its refusal and sends no body.
printf 'continued\n' >"$w/small"
c -v -T "$w/small" -H 'Expect: 100-continue' -o /dev/null "$base/Docs/cont.txt" 2>"$w/v" || true
grep -q '< HTTP/1.1 100 Continue' "$w/v" || fail "no 100 Continue"
grep -q '< HTTP/1.1 201 Created' "$w/v" || fail "continued upload not created"
cmp -s "$w/small" "$w/rw/cont.txt" || fail "continued upload content"
c -v -T "$w/big" -H 'Expect: 100-continue' -o /dev/null "$base/Pics/no.bin" 2>"$w/v" || true
grep -q '< HTTP/1.1 403 Forbidden' "$w/v" || fail "upload into a read-only share not refused"
! grep -q '< HTTP/1.1 100 Continue' "$w/v" || fail "100 Continue for a refused upload"
[ ! -e "$w/ro/no.bin" ] || fail "file made in a read-only share"

# An oversized header is refused.
expect "oversized header" 431 "$(status -H "X-Big: $(head -c 40000 /dev/zero | tr '\0' a)" "$base/Docs/")"

# An empty upload makes an empty file, and a copy of it a second one.
expect "empty PUT" 201 "$(status -X PUT --data-binary '' "$base/Docs/empty.txt")"
[ -f "$w/rw/empty.txt" ] && [ ! -s "$w/rw/empty.txt" ] || fail "empty PUT left no empty file"
expect "COPY empty" 201 "$(status -X COPY -H "Destination: $base/Docs/empty2.txt" "$base/Docs/empty.txt")"
[ -f "$w/rw/empty2.txt" ] && [ ! -s "$w/rw/empty2.txt" ] || fail "COPY of an empty file made no file"

# Share rules: a copy out of a read-only share works, a move between shares
# doesn't (and loses nothing), a share's own folder stays.
expect "COPY ro→rw" 201 "$(status -X COPY -H "Destination: $base/Docs/pics" "$base/Pics/pics/")"
cmp -s "$w/ro/pics/p.txt" "$w/rw/pics/p.txt" || fail "folder copy content"
printf 'keep\n' >"$w/other/keep.txt"
expect "MOVE across shares" 403 "$(status -X MOVE -H "Destination: $base/Other/keep.txt" "$base/Docs/cont.txt")"
[ -f "$w/rw/cont.txt" ] && [ -f "$w/other/keep.txt" ] || fail "refused MOVE lost a file"
mkdir -p "$w/rw/tree/sub" && printf 'leaf\n' >"$w/rw/tree/sub/leaf.txt"
for m in COPY MOVE; do
  expect "$m into itself" 403 "$(status -X $m -H "Destination: $base/Docs/tree/sub/in" "$base/Docs/tree/")"
  expect "$m over its parent" 403 "$(status -X $m -H "Destination: $base/Docs/tree" "$base/Docs/tree/sub/")"
done
[ -f "$w/rw/tree/sub/leaf.txt" ] && [ ! -e "$w/rw/tree/sub/in" ] || fail "overlapping COPY or MOVE changed the tree"
expect "DELETE a share" 403 "$(status -X DELETE "$base/Docs/")"
[ -d "$w/rw" ] && [ -f "$w/rw/big.bin" ] || fail "share folder removed"
expect "MKCOL at the top" 403 "$(status -X MKCOL "$base/NewShare/")"
expect "MKCOL in ro" 403 "$(status -X MKCOL "$base/Pics/new/")"
expect "PROPFIND missing" 404 "$(status -X PROPFIND -H 'Depth: 0' "$base/Docs/none")"
expect "PROPFIND infinity" 403 "$(status -X PROPFIND -H 'Depth: infinity' "$base/Docs/")"
c -X PROPFIND -H 'Depth: 1' -o "$w/pf" "$base/"
for s in Docs Pics Other; do grep -q "<D:href>/$s/</D:href>" "$w/pf" || fail "root listing lacks $s"; done

# Locks live with their connection. curl on one connection: a LOCK, then a
# PUT without its token is refused 423 and the file stays.
lockinfo='<?xml version="1.0"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype><D:owner>curl</D:owner></D:lockinfo>'
printf 'locked\n' >"$w/rw/locked.txt"
got=$(c -o /dev/null -w '%{http_code} %{num_connects}\n' -X LOCK -H 'Depth: 0' --data-binary "$lockinfo" "$base/Docs/locked.txt" \
  --next -o /dev/null -w '%{http_code} %{num_connects}\n' -T "$w/small" "$base/Docs/locked.txt" | paste -sd' ')
expect "LOCK then PUT on one connection" "200 1 423 0" "$got"
expect "locked file kept" "locked" "$(cat "$w/rw/locked.txt")"
# That connection is gone, and its lock with it.
expect "PUT once the locking connection closed" 204 "$(status -T "$w/small" "$base/Docs/locked.txt")"

# The rest on a raw connection held open: dav METHOD PATH HEADERS [BODY]
# leaves the status in $st, the headers in $w/rh, the body in $rb.
exec 4<>"/dev/tcp/127.0.0.1/$port"
dav() {
  local body=${4-} line len=0
  printf '%s %s HTTP/1.1\r\nHost: x\r\n%sContent-Length: %d\r\n\r\n%s' "$1" "$2" "$3" "${#body}" "$body" >&4
  IFS= read -r -t 30 line <&4 || { st=none; return; }
  st=$(awk '{ print $2 }' <<<"$line")
  : >"$w/rh"
  while IFS= read -r -t 30 line <&4; do
    line=${line%$'\r'}
    [ -z "$line" ] && break
    printf '%s\n' "$line" >>"$w/rh"
    case ${line,,} in content-length:*) len=${line#*: } ;; esac
  done
  rb=
  if [ "$len" -gt 0 ]; then IFS= read -r -N "$len" -t 30 rb <&4 || true; fi
}
token() { sed -n 's/^Lock-Token: <\(.*\)>$/\1/Ip' "$w/rh"; }
dav LOCK /Docs/locked.txt $'Timeout: Second-600\r\n' "$lockinfo"
expect "LOCK" 200 "$st"
tok=$(token)
[ -n "$tok" ] || fail "LOCK gave no token"
grep -q '<D:timeout>Second-600</D:timeout>' <<<"$rb" || fail "LOCK reply lacks its timeout: $rb"
dav PUT /Docs/locked.txt '' 'no token'
expect "PUT without the token" 423 "$st"
dav PUT /Docs/locked.txt "If: (<$tok>)"$'\r\n' 'with token'
expect "PUT with the token" 204 "$st"
expect "written under the lock" "with token" "$(cat "$w/rw/locked.txt")"
dav PROPFIND /Docs/locked.txt $'Depth: 0\r\n'
grep -q "<D:locktoken><D:href>$tok</D:href></D:locktoken>" <<<"$rb" || fail "lockdiscovery lacks the lock: $rb"
dav UNLOCK /Docs/locked.txt "Lock-Token: <$tok>"$'\r\n'
expect "UNLOCK" 204 "$st"
dav PUT /Docs/locked.txt '' 'unlocked'
expect "PUT after UNLOCK" 204 "$st"
# A depth-infinity lock on a folder guards what is inside it.
mkdir -p "$w/rw/lockdir/sub" && printf 'in\n' >"$w/rw/lockdir/sub/in.txt"
dav LOCK /Docs/lockdir/ '' "$lockinfo"
expect "LOCK a folder" 200 "$st"
tok=$(token)
dav PUT /Docs/lockdir/sub/in.txt '' 'x'
expect "PUT inside a locked folder" 423 "$st"
dav DELETE /Docs/lockdir/sub ''
expect "DELETE inside a locked folder" 423 "$st"
dav MOVE /Docs/lockdir/sub/in.txt "Destination: /Docs/out.txt"$'\r\n'
expect "MOVE out of a locked folder" 423 "$st"
[ -f "$w/rw/lockdir/sub/in.txt" ] && [ ! -e "$w/rw/out.txt" ] || fail "a refused write changed the locked folder"
dav MKCOL /Docs/lockdir/sub/new "If: (<$tok>)"$'\r\n'
expect "MKCOL inside with the token" 201 "$st"
exec 4<&-

# Pipelined requests on one connection, answered in order.
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'GET /Pics/pics/p.txt HTTP/1.1\r\nHost: x\r\n\r\nHEAD /Pics/blob.bin HTTP/1.1\r\nHost: x\r\n\r\nGET /Docs/cont.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n' >&3
timeout 30 cat <&3 | tr -d '\r' >"$w/piped" || true
exec 3<&-
expect "pipelined replies" "200 200 200" "$(awk '/^HTTP\/1.1 / { printf "%s%s", sep, $2; sep=" " }' "$w/piped")"
grep -q '^read only$' "$w/piped" && grep -q '^continued$' "$w/piped" || fail "pipelined bodies"

# A client gone in the middle of a body: its connection's thread ends, and the
# server goes on serving.
tasks() { ls "/proc/$pid/task" | wc -l; }
idle=$(tasks)
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'PUT /Docs/cut.bin HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\nonly the start' >&3
for _ in $(seq 100); do [ "$(tasks)" -gt "$idle" ] && break; sleep 0.05; done
exec 3<&-
for _ in $(seq 200); do [ "$(tasks)" -le "$idle" ] && break; sleep 0.1; done
[ "$(tasks)" -le "$idle" ] || fail "the connection's thread is still there after its client left"
expect "served after a cut upload" 200 "$(status -X OPTIONS "$base/")"

# rclone as a client (where installed): a tree up, listed, checked and back.
if command -v rclone >/dev/null; then
  mkdir -p "$w/tree/a/b" "$w/down"
  printf 'one\n' >"$w/tree/one.txt"; printf 'two\n' >"$w/tree/a/b/two.txt"; : >"$w/tree/a/empty.txt"
  head -c 200000 /dev/urandom >"$w/tree/a/blob.bin"
  rc() { timeout 120 rclone --config "$w/rclone.conf" --webdav-url "$base/Docs/" "$@" 2>>"$w/rclone.err"; }
  : >"$w/rclone.conf"
  rc copy "$w/tree" :webdav:up || fail "rclone copy up"
  diff -r "$w/tree" "$w/rw/up" >/dev/null || fail "rclone upload differs"
  expect "rclone listing" "a/,a/b/,a/b/two.txt,a/blob.bin,a/empty.txt,one.txt" \
    "$(rc lsf -R :webdav:up | sort | paste -sd, -)"
  rc check "$w/tree" :webdav:up || fail "rclone check"
  rc copy :webdav:up "$w/down" || fail "rclone copy down"
  diff -r "$w/tree" "$w/down" >/dev/null || fail "rclone download differs"
  rc moveto :webdav:up/one.txt :webdav:up/a/moved.txt || fail "rclone move"
  [ -f "$w/rw/up/a/moved.txt" ] && [ ! -e "$w/rw/up/one.txt" ] || fail "rclone move result"
  rc purge :webdav:up || fail "rclone purge"
  [ ! -e "$w/rw/up" ] || fail "rclone purge left the folder"
  [ -s "$w/rclone.err" ] && { echo "--- rclone"; tail -5 "$w/rclone.err"; }
fi

kill -0 "$pid" || fail "server died"
if [ "$fails" -gt 0 ]; then
  echo "--- server stderr"; tail -20 "$w/server.err"
  echo "$fails failed"; exit 1
fi
echo "webdav clients: all passed"
