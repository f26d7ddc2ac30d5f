#!/usr/bin/env bash
# End-to-end: resumable uploads through nginx (round robin, configured for tus as docs/deploy.md has it) in
# front of two sitedrop-servers sharing one ResumeDir. tus-js-client under Node uploads in small chunks:
# the PATCHes of one upload reach both servers (their access logs say so) and the stored file equals the
# source; then one server is killed (SIGKILL) in the middle of a PATCH and the client resumes through nginx
# on the other, from the offset its HEAD gives.
# Usage: tus_nginx_test.sh SERVER_BINARY SITEDROP_SO. Exits 77 (skipped) without tus-js-client
# (npm ci in tests/e2e).
set -uo pipefail
export LC_ALL=C
server_bin=$1
library=$2
e2e_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx" ] || { echo "FAIL nginx is not installed (scripts/deps.sh test installs it)"; exit 1; }
command -v ss >/dev/null || { echo "FAIL ss is not installed (scripts/deps.sh test installs iproute2)"; exit 1; }
if [ ! -d "$e2e_dir/node_modules/tus-js-client" ] || ! command -v node >/dev/null; then
  echo "skipped: no tus-js-client under Node (npm ci in tests/e2e)"
  exit 77
fi

. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
make_work tusnginx
chmod 755 "$work"

# nginx passes the name the client asked for ($host), so the section is named after it.
mkdir -p "$work/www/uploads/d" "$work/ext" "$work/resume" "$work/nginx"
printf 'OK %%TARGET%%\n' >"$work/ok.html"
printf 'ERROR %%ERROR%%\n' >"$work/error.html"
cp "$library" "$work/ext/sitedrop.so"
printf '[127.0.0.1]\nExtensions=bin\nDirRoot=%s/www/uploads/\nHttpRoot=/uploads/\nAllowReplace=no\nPageOk=%s/ok.html\nPageError=%s/error.html\nMaxsize=102400\nResumeDir=%s/resume/\n' \
  "$work" "$work" "$work" "$work" >"$work/ext/sitedrop.ini"

# Without request buffering a PATCH's bytes reach the part file as they come, as nginx passes them.
start_two_servers --timeout 10 --request-buffering off

# One worker, so that its round robin alternates between the servers request by request.
start_nginx "$nginx" 1 "$(cat <<EOF
    client_max_body_size 30m;
    location / {
      proxy_pass http://sitedrop;
      proxy_set_header Host \$host;
    }
    # An upload's own URL (HEAD, PATCH, DELETE): its bytes go on as they come.
    location ~ ^/upload/ {
      proxy_pass http://sitedrop;
      proxy_set_header Host \$host;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_request_buffering off;
    }
EOF
)"
cd "$work"

# The methods pass, and the Location is a path: the client takes it against the URL it used, nginx's.
curl -s -D options.head -o /dev/null -X OPTIONS "$base/upload"
check "OPTIONS passes through nginx" contains options.head "Tus-Version: 1.0.0"
location=$(curl -s -D - -o /dev/null -X POST -H 'Tus-Resumable: 1.0.0' -H 'Upload-Length: 5' \
  -H "Upload-Metadata: filename $(printf gone.bin | base64)" "$base/upload" | tr -d '\r' | sed -n 's/^Location: //p')
check "the Location is a path below the public endpoint ($location)" \
  grep -qxE '/upload/[0-9a-f]{32}' <<<"$location"
check "HEAD passes through nginx" test "$(curl -s -o /dev/null -w '%{http_code}' -I -H 'Tus-Resumable: 1.0.0' \
  "$base$location")" = 200
check "DELETE passes through nginx" test "$(curl -s -o /dev/null -w '%{http_code}' -X DELETE \
  -H 'Tus-Resumable: 1.0.0' "$base$location")" = 204

# patches LOG ID: how many PATCHes of the upload ID the server of LOG answered.
patches() { grep -c "\"PATCH /upload/$2 " "$1"; }
upload_id() { sed -n 's|^url .*/upload/||p' "$1"; }

# One upload of 1 MiB in 64 KiB chunks: sixteen PATCHes, alternating between the servers.
head -c 1048576 /dev/urandom >alternate.bin
node "$e2e_dir/tus_js_paced.mjs" "$base/upload" alternate.bin alternate.bin d 65536 >alternate.out 2>&1
id=$(upload_id alternate.out)
check "tus-js-client uploads through nginx" cmp -s alternate.bin www/uploads/d/alternate.bin
check "its upload URL is nginx's" contains alternate.out "url $base/upload/"
check "the last response names the stored file's URL" contains alternate.out "stored /uploads/d/alternate.bin"
check "the PATCHes of the one upload reached both servers ($(patches access1.log "$id") and $(patches access2.log "$id"))" \
  test "$(patches access1.log "$id")" -gt 0 -a "$(patches access2.log "$id")" -gt 0 -a \
  $(($(patches access1.log "$id") + $(patches access2.log "$id"))) -eq 16
check "nothing is left in ResumeDir" test -z "$(ls resume)"

# 2 MiB in 256 KiB chunks, the fourth PATCH sent slowly; the server that takes it is killed once some of
# its bytes are in the part file, and the client goes on through nginx on the other.
head -c 2097152 /dev/urandom >killed.bin
node "$e2e_dir/tus_js_paced.mjs" "$base/upload" killed.bin killed.bin d 262144 4 slow.started >killed.out 2>&1 &
client_pid=$!
for _ in $(seq 100); do [ -e slow.started ] && break; sleep 0.1; done
part=""
for _ in $(seq 100); do
  part=$(ls resume/*.part 2>/dev/null | head -n 1)
  [ -n "$part" ] && [ "$(stat -c %s "$part")" -gt $((3 * 262144)) ] && break
  sleep 0.05
done
seen=$(stat -c %s "$part" 2>/dev/null || echo 0)
victim=""
for i in 0 1; do
  [ -n "$(ss -Htn state established "( sport = :${ports[$i]} )")" ] && victim=$i
done
check "the slow PATCH was under way on one server ($seen bytes stored)" test -n "$victim" -a "$seen" -gt $((3 * 262144))
survivor=$((1 - ${victim:-0}))
if [ -n "$victim" ]; then kill -9 "${pids[$victim]}"; wait "${pids[$victim]}" 2>/dev/null; fi
wait "$client_pid"
client_status=$?
id=$(upload_id killed.out)
offset=$(sed -n 's|^HEAD .* 200 offset ||p' killed.out | head -n 1)
check "the client finished the upload" test "$client_status" -eq 0
check "its HEAD found the bytes that reached the killed server ($offset >= $seen)" \
  test "${offset:-0}" -ge "$seen" -a "${offset:-0}" -lt 2097152
check "... on the server left ($((survivor + 1)))" grep -q "\"HEAD /upload/$id " "access$((survivor + 1)).log"
check "... which took the PATCHes from there on" grep -q "\"PATCH /upload/$id .* 204 " "access$((survivor + 1)).log"
check "the stored file equals the source" cmp -s killed.bin www/uploads/d/killed.bin
check "nothing is left in ResumeDir after it" test -z "$(ls resume)"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed; the clients' output, nginx's error log and the servers' standard error:"
  cat alternate.out killed.out nginx/error.log server1.err server2.err
  exit 1
fi
echo "all checks passed"
