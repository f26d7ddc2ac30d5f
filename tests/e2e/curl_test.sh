#!/usr/bin/env bash
# End-to-end: sitedrop-server hosting the real sitedrop.so, driven by curl (and by raw bytes where a
# client must misbehave). Usage: curl_test.sh SERVER_BINARY SITEDROP_SO
set -uo pipefail
export LC_ALL=C
server_bin=$1
library=$2
site=$(cd "$(dirname "$0")/../../site" && pwd)

work=$(mktemp -d /tmp/sitedrop-e2e.XXXXXX)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

failures=0
check() {  # name, then a command that must succeed
  local name=$1
  shift
  if "$@"; then
    echo "ok   $name"
  else
    echo "FAIL $name"
    failures=$((failures + 1))
  fi
}
contains() { grep -aqF -- "$2" "$1"; }

# The site: static files, the storage folder it serves, the templates; the library with its settings.
mkdir -p "$work/www/uploads" "$work/ext" "$work/outside"
printf '<p>home</p>' >"$work/www/index.html"
printf 'secret' >"$work/outside/secret.txt"
ln -s "$work/outside/secret.txt" "$work/www/leak.txt"
printf 'OK %%TARGET%%\n' >"$work/ok.html"
printf 'ERROR %%ERROR%%\n' >"$work/error.html"
cp "$library" "$work/ext/sitedrop.so"

"$server_bin" --listen 127.0.0.1:0 --root "$work/www" --mount "/upload=$work/ext/sitedrop.so" \
  --read-ahead 1024 --timeout 4 --error-page "413=$site/413.html" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 100); do grep -q '^listening on ' "$work/server.out" && break; sleep 0.1; done
port=$(sed -n 's|^listening on http://127.0.0.1:\([0-9]*\)$|\1|p' "$work/server.out")
[ -n "$port" ] || { echo "the server did not start"; cat "$work/server.err"; exit 1; }
base="http://127.0.0.1:$port"

section() {  # host, extensions, allow-replace, maxsize
  printf '[%s]\nExtensions=%s\nDirRoot=%s/www/uploads/\nHttpRoot=/uploads/\nAllowReplace=%s\nPageOk=%s/ok.html\nPageError=%s/error.html\nMaxsize=%s\n' \
    "$1" "$2" "$work" "$3" "$work" "$work" "$4"
}
{
  section "127.0.0.1:$port" '*' no 40960
  section replace.test '*' yes 40960
  section strict.test 'jpg,gif' no 1
  printf '[nokey.test]\nDirRoot=%s/www/uploads/\nHttpRoot=/uploads/\nAllowReplace=no\nPageOk=%s/ok.html\nPageError=%s/error.html\n' \
    "$work" "$work" "$work"
} >"$work/ext/sitedrop.ini"

cd "$work"
printf HELLO >cat.jpg

# --- uploads
printf -- '--XyZ\r\nContent-Disposition: form-data; name="dir"\r\n\r\nphotos\r\n--XyZ\r\nContent-Disposition: form-data; name="file"; filename="cat.jpg"\r\nContent-Type: image/jpeg\r\n\r\nHELLO\r\n--XyZ--\r\n' >example.body
check "the example body is 177 bytes" test "$(stat -c %s example.body)" = 177
curl -s -o page -w '%{http_code}' -H 'Content-Type: multipart/form-data; boundary=XyZ' --data-binary @example.body \
  "$base/upload" >code
check "the example form is stored" test "$(cat code) $(cat page)" = $'200 OK /uploads/photos/cat.jpg\r'
check "the stored file holds HELLO" test "$(cat www/uploads/photos/cat.jpg)" = HELLO
check "the stored file is served back" test "$(curl -s "$base/uploads/photos/cat.jpg")" = HELLO

curl -s -F dir=docs -F file=@cat.jpg "$base/upload" >page
check "curl -F prints the success page" contains page "OK /uploads/docs/cat.jpg"

head -c $((20 * 1024 * 1024)) /dev/urandom >big.bin
curl -sv -F dir=big -F file=@big.bin "$base/upload" >page 2>trace
check "a 20 MiB upload is stored" cmp -s big.bin www/uploads/big/big.bin
check "... after 100 Continue" contains trace "HTTP/1.1 100 Continue"

curl -s -H 'Transfer-Encoding: chunked' -F dir=chunked -F file=@cat.jpg "$base/upload" >page
check "a chunked upload is stored" test "$(cat www/uploads/chunked/cat.jpg 2>/dev/null)" = HELLO

# --- refusals, each with its message
curl -s -F dir=photos -F file=@cat.jpg "$base/upload" >page
check "an existing file is not replaced" contains page $'ERROR Ce fichier existe d\xe9j\xe0 !'
printf WORLD >cat.jpg
curl -s -H 'Host: replace.test' -F dir=photos -F file=@cat.jpg "$base/upload" >page
check "with AllowReplace=yes it is replaced" test "$(cat www/uploads/photos/cat.jpg)" = WORLD
printf 'MZ' >tool.exe
curl -s -H 'Host: strict.test' -F dir=x -F file=@tool.exe "$base/upload" >page
check "a file type not allowed" contains page $'ERROR Type de fichier non autoris\xe9 ! (exe)'
head -c 2048 /dev/zero >two.jpg
curl -s -H 'Host: strict.test' -F dir=x -F file=@two.jpg "$base/upload" >page
check "a file over Maxsize" contains page $'ERROR Taille de fichier (2 kb) sup\xe9rieure \xe0 1 kb !'
curl -s -H 'Content-Type: text/plain' --data-binary 'not a form' "$base/upload" >page
check "a body that is no form" contains page $'ERROR Formulaire mal form\xe9 !'
curl -s -H 'Host: nokey.test' -F dir=x -F file=@cat.jpg "$base/upload" >page
check "a settings key missing" contains page 'ERROR String &quot;Extensions&quot; not found in ini file !'
curl -s -o page -w '%{http_code}' -H 'Host: unknown.test' -F dir=x -F file=@cat.jpg "$base/upload" >code
check "a host without section gets the status 500 page" test "$(cat code)" = 500
check "... naming the template it cannot open" contains page "Exception : EFOpenError"
# A body that stops half-way, past the read-ahead: the extension's read times out and it says so.
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'POST /upload HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: 5000\r\n\r\n' "$port" >&3
{ cat example.body; head -c 1400 /dev/zero; } >&3
timeout 10 cat <&3 >page
exec 3<&-
check "an interrupted transfer" contains page "ERROR Transfert interrompu !"

# --- HTTP behaviour
curl -sv "$base/index.html" "$base/uploads/docs/cat.jpg" >page 2>trace
check "keep-alive across two requests" test "$(grep -c 'Connected to' trace) $(grep -c 'Re-using existing connection' trace)" = "1 1"
curl -s -I -H 'Host: strict.test' "$base/upload" >head
check "HEAD on the extension: status and length, no body" \
  test "$(head -1 head | tr -d '\r')" = "HTTP/1.1 200 OK" -a "$(grep -ci '^Content-Length:' head)" = 1
curl -s -I "$base/uploads/docs/cat.jpg" >head
check "HEAD on a file" contains head "Content-Type: image/jpeg"
head -c 31000000 /dev/zero >huge.jpg
curl -s -o page -w '%{http_code}' -F dir=x -F file=@huge.jpg "$base/upload" >code
check "a body over --max-body gets 413 (with 100-continue)" test "$(cat code)" = 413
curl -s -o page -w '%{http_code}' -H 'Expect:' -F dir=x -F file=@huge.jpg "$base/upload" >code
check "... and without it, sent whole" test "$(cat code)" = 413
check "... with the site's page, which leads back to the form" \
  test "$(grep -c 'trop volumineux' page) $(grep -c '<a href="/">' page)" = "1 1"
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n' >&3
timeout 10 cat <&3 >page
exec 3<&-
check "a request with two framings gets 400 and a close" contains page "HTTP/1.1 400 Bad Request"
check "a file outside the root by .." test "$(curl -s -o /dev/null -w '%{http_code}' --path-as-is "$base/../outside/secret.txt")" = 403
check "... by encoded dots" test "$(curl -s -o /dev/null -w '%{http_code}' --path-as-is "$base/%2e%2e/outside/secret.txt")" = 403
check "... by a symbolic link" test "$(curl -s -o /dev/null -w '%{http_code}' "$base/leak.txt")" = 403
check "the root's index" test "$(curl -s "$base/")" = '<p>home</p>'
check "a missing file" test "$(curl -s -o /dev/null -w '%{http_code}' "$base/nope.html")" = 404

# --- the extension's limit of 32: 32 slow uploads held open, then one more. curl sends in bursts of
# 64 KiB at most, so at 40 KiB/s no pause comes near the server's timeout.
head -c 200000 /dev/zero >slow.jpg
slow_pids=()
for i in $(seq 1 32); do
  curl -s --limit-rate 40K -F dir=slow -F "file=@slow.jpg;filename=s$i.jpg" "$base/upload" >"slow$i.page" &
  slow_pids+=($!)
done
sleep 2
curl -s -o page -w '%{http_code}' -F dir=x -F file=@cat.jpg "$base/upload" >code
check "the 33rd upload gets the limit's page" \
  contains page $'Nombre maximum de connexions simultan\xe9es d\xe9pass\xe9. Veuillez r\xe9essayer plus tard'
check "... with status 500" test "$(cat code)" = 500
wait "${slow_pids[@]}"
stored=0
for i in $(seq 1 32); do contains "slow$i.page" "OK /uploads/slow/s$i.jpg" && stored=$((stored + 1)); done
check "while the first 32 complete" test "$stored" = 32

check "the access log has a line per request" grep -qE '^127\.0\.0\.1 - - \[[^]]+\] "POST /upload HTTP/1\.1" 200 [0-9]+$' server.out

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed; server stderr:"
  cat server.err
  exit 1
fi
echo "all checks passed"
