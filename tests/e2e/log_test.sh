#!/usr/bin/env bash
# End-to-end: what sitedrop-server's access log holds with the real sitedrop.so, and its reopening on
# SIGHUP and SIGUSR1. Usage: log_test.sh SERVER_BINARY SITEDROP_SO
set -uo pipefail
export LC_ALL=C
server_bin=$1
library=$2

. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
make_work log
lines() { wc -l <"$1" | tr -d ' '; }
# Waits up to 5 s for file $1 to hold at least $2 lines.
wait_lines() {
  for _ in $(seq 50); do [ -f "$1" ] && [ "$(lines "$1")" -ge "$2" ] && return 0; sleep 0.1; done
  return 1
}

mkdir -p "$work/ext" "$work/uploads"
printf 'OK %%TARGET%%\n' >"$work/ok.html"
printf 'ERROR %%ERROR%%\n' >"$work/error.html"
cp "$library" "$work/ext/sitedrop.so"
ini="$work/ext/sitedrop.ini"
printf '[site.test]\nExtensions=*\nDirRoot=%s/uploads/\nHttpRoot=/uploads/\nAllowReplace=no\nPageOk=%s/ok.html\nPageError=%s/error.html\n' \
  "$work" "$work" "$work" >"$ini"

log="$work/access.log"
"$server_bin" --listen 127.0.0.1:0 --mount "/upload=$work/ext/sitedrop.so" --access-log "$log" \
  >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
wait_listening "$work/server.out" "the server did not start" "$work/server.err"
cd "$work"
printf HELLO >cat.txt

# --- what the extension tells the log
curl -s -o page -w '%{http_code}' -F dir=d -F file=@cat.txt "$base/upload" >code
check "a Host without a section is answered 500" test "$(cat code)" = 500
check "... with the framework's page, as before" grep -aqF 'Exception : EFOpenError<br>' page
wait_lines "$log" 1
check "... and leaves one line" test "$(lines "$log")" = 1
want="\"POST /upload HTTP/1.1\" 500 [0-9]+ \"sitedrop: no section \\[127\\.0\\.0\\.1:$port\\] in $work/ext/sitedrop\\.ini \\(Host \\\\x22127\\.0\\.0\\.1:$port\\\\x22\\)"
check "... that names the Host value and the settings file" grep -qE "^127\\.0\\.0\\.1 - - \\[[^]]+\\] $want" "$log"

curl -s -o page -H 'Host: site.test' -F dir=d -F file=@cat.txt "$base/upload"
wait_lines "$log" 2
check "a stored upload's line is as it always was" grep -qE '^127\.0\.0\.1 - - \[[^]]+\] "POST /upload HTTP/1\.1" 200 [0-9]+$' "$log"
check "... and stored" test "$(cat uploads/d/cat.txt)" = HELLO

sed -i 's|^PageOk=.*|PageOk=/nonexistent/ok.html|' "$ini"
touch -d '1 hour ago' "$ini"  # settled: a broken file is reported once it is no longer being written
curl -s -o page -H 'Host: site.test' -F dir=d -F file=@cat.txt "$base/upload"
wait_lines "$log" 3
check "a template not found is named" grep -qF '"sitedrop: [site.test] in '"$work"'/ext/sitedrop.ini: PageOk: /nonexistent/ok.html not found (Host \x22site.test\x22)"' "$log"

# --- rotation: the file is moved away, the signal makes the server open a new one under the name
for signal in HUP USR1; do
  before=$(lines "$log")
  mv "$log" "$log.$signal"
  kill -"$signal" "$server_pid"
  sleep 0.3
  curl -s -o /dev/null "$base/upload/after-$signal"
  wait_lines "$log" 1
  check "after SIG$signal the new file holds the next line" grep -qF "\"GET /upload/after-$signal HTTP/1.1\"" "$log"
  check "... and the moved file kept its $before lines only" test "$(lines "$log.$signal")" = "$before"
  check "... and the server runs on" kill -0 "$server_pid"
done
kill -TERM "$server_pid"
wait "$server_pid"
status=$?
server_pid=""
check "SIGTERM still stops the server with status 0" test "$status" = 0

[ "$failures" -eq 0 ] || { echo "$failures failed"; cat "$work/server.err"; exit 1; }
echo "all passed"
