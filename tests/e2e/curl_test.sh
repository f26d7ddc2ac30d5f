#!/usr/bin/env bash
# End-to-end: sitedrop-server hosting the real sitedrop.so, driven by curl (and by raw bytes where a
# client must misbehave). Usage: curl_test.sh SERVER_BINARY SITEDROP_SO
set -uo pipefail
export LC_ALL=C
server_bin=$(realpath "$1")
library=$2
site=$(cd "$(dirname "$0")/../../site" && pwd)

. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
make_work e2e

# The site: static files, the storage folder it serves, the templates; the library with its settings.
mkdir -p "$work/www/uploads" "$work/ext" "$work/outside"
printf '<p>home</p>' >"$work/www/index.html"
printf 'secret' >"$work/outside/secret.txt"
ln -s "$work/outside/secret.txt" "$work/www/leak.txt"
printf 'OK %%TARGET%%\n' >"$work/ok.html"
printf 'ERROR %%ERROR%%\n' >"$work/error.html"
cp "$library" "$work/ext/sitedrop.so"

start_server() {  # name, further options; sets port and base, and server_pid to the last one started
  "$server_bin" --listen 127.0.0.1:0 --root "$work/www" --mount "/upload=$work/ext/sitedrop.so" \
    --read-ahead 1024 --timeout 4 --error-page "413=$site/413.html" "${@:2}" >"$work/$1.out" 2>"$work/$1.err" &
  server_pid=$!
  wait_listening "$work/$1.out" "the server $1 did not start" "$work/$1.err"
}
mkdir -p "$work/tmp"
start_server server --temp-dir "$work/tmp"

section() {  # host, extensions, allow-replace, maxsize
  printf '[%s]\nExtensions=%s\nDirRoot=%s/www/uploads/\nHttpRoot=/uploads/\nAllowReplace=%s\nPageOk=%s/ok.html\nPageError=%s/error.html\nMaxsize=%s\n' \
    "$1" "$2" "$work" "$3" "$work" "$work" "$4"
}
settings() {
  section "127.0.0.1:$port" '*' no 40960
  section replace.test '*' yes 40960
  section strict.test 'jpg,gif' no 1
  printf '[nokey.test]\nDirRoot=%s/www/uploads/\nHttpRoot=/uploads/\nAllowReplace=no\nPageOk=%s/ok.html\nPageError=%s/error.html\n' \
    "$work" "$work" "$work"
}
settings >"$work/ext/sitedrop.ini"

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

# --- accented names: curl sends UTF-8, a Latin-1 page without script windows-1252; one name, one file, one link
printf CAFE >cafe.txt
curl -s -F $'dir=\xc3\xa9t\xc3\xa9' -F $'file=@cafe.txt;filename=caf\xc3\xa9.txt' "$base/upload" >page
check "a UTF-8 name is linked by its UTF-8 form" contains page "OK /uploads/%C3%A9t%C3%A9/caf%C3%A9.txt"
check "... and the link opens it" test "$(curl -s "$base/uploads/%C3%A9t%C3%A9/caf%C3%A9.txt")" = CAFE
latin_form() {  # name in windows-1252, content
  printf -- '--XyZ\r\nContent-Disposition: form-data; name="dir"\r\n\r\n\xe9t\xe9\r\n--XyZ\r\nContent-Disposition: form-data; name="file"; filename="%s"\r\n\r\n%s\r\n--XyZ--\r\n' "$1" "$2"
}
latin_form $'r\xe9sum\xe9.txt' RESUME >latin.body
curl -s -H 'Content-Type: multipart/form-data; boundary=XyZ' --data-binary @latin.body "$base/upload" >page
check "a windows-1252 name is linked by its UTF-8 form" contains page "OK /uploads/%C3%A9t%C3%A9/r%C3%A9sum%C3%A9.txt"
check "... stored under its name in UTF-8" test "$(cat www/uploads/$'\xc3\xa9t\xc3\xa9/r\xc3\xa9sum\xc3\xa9.txt')" = RESUME
check "... and the link opens it" test "$(curl -s "$base/uploads/%C3%A9t%C3%A9/r%C3%A9sum%C3%A9.txt")" = RESUME
latin_form $'caf\xe9.txt' OTHER >latin.body
curl -s -H 'Content-Type: multipart/form-data; boundary=XyZ' --data-binary @latin.body "$base/upload" >page
check "the UTF-8 name sent in windows-1252 is the same file" contains page $'ERROR Ce fichier existe d\xe9j\xe0 !'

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
# A body that stops half-way: read ahead of the extension, it is handed over as far as it came, and the
# extension says so.
interrupted() {
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'POST /upload HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: 5000\r\n\r\n' "$port" >&3
  { cat example.body; head -c 1400 /dev/zero; } >&3
  timeout 10 cat <&3 >page
  exec 3<&-
}
interrupted
check "an interrupted transfer" contains page "ERROR Transfert interrompu !"

# --- answers for programs: the same outcomes as a status and JSON, through the real server
json() {  # further curl arguments; the status and the headers go to headers, the body to page
  curl -s -D headers -o page -H 'Accept: application/json' "$@"
}
json -F dir=json -F file=@cat.jpg "$base/upload"
check "JSON: stored is 201 with the URL" test "$(cat page)" = '{"status":"stored","url":"/uploads/json/cat.jpg"}'
check "... and its Location" contains headers $'Location: /uploads/json/cat.jpg\r'
check "... in UTF-8" contains headers $'Content-Type: application/json; charset=utf-8\r'
json -F dir=json -F file=@cat.jpg "$base/upload"
check "JSON: exists is 409 in UTF-8" test "$(head -n 1 headers) $(cat page)" = \
  $'HTTP/1.1 409 Conflict\r {"status":"exists","message":"Ce fichier existe d\xc3\xa9j\xc3\xa0 !"}'
json -H 'Host: strict.test' -F dir=x -F file=@two.jpg "$base/upload"
check "JSON: size is 413" test "$(head -n 1 headers)" = $'HTTP/1.1 413 Payload Too Large\r'
json -H 'Host: unknown.test' -F dir=x -F file=@cat.jpg "$base/upload"
check "JSON: no section is 500 with its message, not the framework's page" test "$(head -n 1 headers) $(cat page)" = \
  $'HTTP/1.1 500 Internal Server Error\r {"status":"settings","message":"String \\"PageError\\" not found in ini file !"}'
curl -s -D headers -o page -H 'Accept: */*' -F dir=json -F file=@cat.jpg "$base/upload"
check "Accept */* gets the page as before" test "$(head -n 1 headers) $(cat page)" = \
  $'HTTP/1.1 200 OK\r ERROR Ce fichier existe d\xe9j\xe0 !\r'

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

# --- request buffering: 33 uploads trickling in hold no extension call, so a normal upload gets through.
head -c 2000000 /dev/zero >trickle.jpg
trickle_pids=()
for i in $(seq 1 33); do
  curl -s --limit-rate 8K -F dir=trickle -F "file=@trickle.jpg;filename=t$i.jpg" "$base/upload" >/dev/null &
  trickle_pids+=($!)
done
sleep 2
curl -s -o page -w '%{http_code} %{time_total}' -F dir=normal -F file=@cat.jpg "$base/upload" >code
check "a normal upload while 33 trickle is stored" contains page "OK /uploads/normal/cat.jpg"
check "... at once, not after the trickling ones (a generous bound: the machine may be busy)" awk '{ exit !($1 == 200 && $2 < 10) }' code
kill "${trickle_pids[@]}" 2>/dev/null
wait "${trickle_pids[@]}" 2>/dev/null
check "the temporary directory holds nothing" test -z "$(ls -A tmp)"

# A temporary directory that is gone: a body beyond memory is answered 500, and the reason logged.
rmdir tmp
head -c 2000000 /dev/zero >two.bin
curl -s -o page -w '%{http_code}' -F dir=x -F file=@two.bin "$base/upload" >code
check "a body that cannot be buffered gets 500" test "$(cat code)" = 500
check "... and the reason on standard error" contains server.err "cannot keep a request body in $work/tmp"
mkdir tmp

check "the access log has a line per request" grep -qE '^127\.0\.0\.1 - - \[[^]]+\] "POST /upload HTTP/1\.1" 200 [0-9]+$' server.out

# --- without request buffering, a body with Content-Length streams to the extension
kill "$server_pid"
wait "$server_pid" 2>/dev/null
start_server streaming --request-buffering off
settings >"$work/ext/sitedrop.ini"
interrupted
check "an interrupted transfer, read by the extension, is reported by it" contains page "ERROR Transfert interrompu !"

# The extension's limit of 32: 32 slow uploads held open, then one more. curl sends in bursts of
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

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed; server stderr:"
  cat server.err streaming.err 2>/dev/null
  exit 1
fi
echo "all checks passed"
