#!/usr/bin/env bash
# End-to-end: resumable uploads (tus 1.0.0) against sitedrop-server hosting sitedrop.so, with a real client
# (tuspy, Debian's python3-tuspy; tus-js-client under Node from tests/e2e's lock file) and with curl for a
# PATCH cut off by a kill -9 of the server.
# Usage: tus_test.sh SERVER_BINARY SITEDROP_SO
set -uo pipefail
export LC_ALL=C
server_bin=$(realpath "$1")
library=$2
python=/usr/bin/python3
e2e_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if ! "$python" -c 'import tusclient.client' 2>/dev/null; then
  echo "skipped: no tuspy (python3-tuspy, scripts/deps.sh test)"
  exit 77
fi

. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
make_work tus

mkdir -p "$work/www/uploads/d" "$work/ext" "$work/resume"
printf 'OK %%TARGET%%\n' >"$work/ok.html"
printf 'ERROR %%ERROR%%\n' >"$work/error.html"
cp "$library" "$work/ext/sitedrop.so"
section() {  # host
  printf '[%s]\nExtensions=bin,txt\nDirRoot=%s/www/uploads/\nHttpRoot=/uploads/\nAllowReplace=no\nPageOk=%s/ok.html\nPageError=%s/error.html\nMaxsize=102400\nResumeDir=%s/resume/\n' \
    "$1" "$work" "$work" "$work" "$work"
}
start_server() {  # name, further options
  "$server_bin" --listen 127.0.0.1:0 --root "$work/www" --mount "/upload=$work/ext/sitedrop.so" --timeout 10 \
    "${@:2}" >"$work/$1.out" 2>"$work/$1.err" &
  server_pid=$!
  wait_listening "$work/$1.out" "the server $1 did not start" "$work/$1.err"
  section "127.0.0.1:$port" >>"$work/ext/sitedrop.ini"
}
start_server first --request-buffering off
cd "$work"
head -c 3145728 /dev/urandom >big.bin

# tuspy: creation, then PATCHes of 1 MiB, each checked by its offset.
"$python" - "$base/upload" big.bin >tuspy.out 2>&1 <<'PY'
import sys
from tusclient import client
uploader = client.TusClient(sys.argv[1]).uploader(sys.argv[2], chunk_size=1 << 20,
                                                  metadata={"filename": "big.bin", "dir": "d"})
uploader.upload()
print(uploader.url)
PY
check "tuspy uploads a file in chunks" cmp -s big.bin www/uploads/d/big.bin
check "nothing is left in ResumeDir" test -z "$(ls resume)"
"$python" - "$base/upload" big.bin >refused.out 2>&1 <<'PY'
import sys
from tusclient import client
try:
    client.TusClient(sys.argv[1]).uploader(sys.argv[2], chunk_size=1 << 20,
                                           metadata={"filename": "big.bin", "dir": "d"}).upload()
    print("accepted")
except Exception as e:
    print("refused", e)
PY
check "a second upload of the same name is refused by the site's rule" contains refused.out refused

# OPTIONS and DELETE reach the extension through the server; HEAD's answer has no body.
curl -s -D options.head -o /dev/null -X OPTIONS "$base/upload"
check "OPTIONS tells the protocol's version and extensions" contains options.head "Tus-Extension: creation,"
location=$(curl -s -D - -o /dev/null -X POST -H 'Tus-Resumable: 1.0.0' -H 'Upload-Length: 5' \
  -H "Upload-Metadata: filename $(printf gone.bin | base64)" "$base/upload" | tr -d '\r' | sed -n 's/^Location: //p')
check "DELETE terminates an upload" test "$(curl -s -o /dev/null -w '%{http_code}' -X DELETE \
  -H 'Tus-Resumable: 1.0.0' "$base$location")" = 204
check "... which HEAD finds no more" test "$(curl -s -o /dev/null -w '%{http_code}' -I \
  -H 'Tus-Resumable: 1.0.0' "$base$location")" = 404
check "... and nothing of it is left" test -z "$(ls resume)"

# A PATCH cut off by a kill -9 of the server, then a restart: HEAD gives an offset, tuspy resumes from it,
# and the stored file equals the source.
location=$(curl -s -D - -o /dev/null -X POST -H 'Tus-Resumable: 1.0.0' -H 'Upload-Length: 3145728' \
  -H "Upload-Metadata: filename $(printf resumed.bin | base64),dir $(printf d | base64)" "$base/upload" |
  tr -d '\r' | sed -n 's/^Location: //p')
check "creation answers a Location" test -n "$location"
curl -s -o /dev/null --limit-rate 512k -X PATCH -H 'Tus-Resumable: 1.0.0' -H 'Upload-Offset: 0' \
  -H 'Content-Type: application/offset+octet-stream' --data-binary @big.bin "http://127.0.0.1:$port$location" &
curl_pid=$!
# Killed once some of the body is in the part file, well before all of it can be (6 s at this rate).
for _ in $(seq 100); do [ -s "resume/${location##*/}.part" ] && break; sleep 0.1; done
sleep 1
kill -9 "$server_pid"
wait "$server_pid" 2>/dev/null
wait "$curl_pid" 2>/dev/null
start_server second
offset=$(curl -s -I -H 'Tus-Resumable: 1.0.0' "$base$location" | tr -d '\r' | sed -n 's/^Upload-Offset: //p')
check "after the kill, HEAD tells an offset within the file ($offset)" test "${offset:-0}" -gt 0 -a "${offset:-0}" -lt 3145728
check "the part holds exactly the offset's bytes of the source" \
  cmp -s <(head -c "${offset:-0}" big.bin) "resume/${location##*/}.part"
"$python" - "$base/upload" big.bin "$base$location" >resume.out 2>&1 <<'PY'
import sys
from tusclient import client
uploader = client.TusClient(sys.argv[1]).uploader(sys.argv[2], url=sys.argv[3], chunk_size=1 << 20)
uploader.upload()
PY
check "tuspy resumes and the stored file equals the source" cmp -s big.bin www/uploads/d/resumed.bin
check "nothing is left in ResumeDir after the resumed upload" test -z "$(ls resume)"

# Two servers sharing ResumeDir: the PATCHes of one upload alternate between them and go on from the same
# offset.
base_a=$base
server_pids+=("$server_pid")
start_server third
base_b=$base
head -c 300000 /dev/urandom >shared.bin
location=$(curl -s -D - -o /dev/null -X POST -H 'Tus-Resumable: 1.0.0' -H 'Upload-Length: 300000' \
  -H "Upload-Metadata: filename $(printf shared.bin | base64),dir $(printf d | base64)" "$base_a/upload" |
  tr -d '\r' | sed -n 's/^Location: //p')
offsets=""
for i in 0 1 2; do
  [ $((i % 2)) -eq 0 ] && target=$base_b || target=$base_a
  offsets+=$(tail -c +$((i * 100000 + 1)) shared.bin | head -c 100000 |
    curl -s -D - -o /dev/null -X PATCH -H 'Tus-Resumable: 1.0.0' -H "Upload-Offset: $((i * 100000))" \
      -H 'Content-Type: application/offset+octet-stream' --data-binary @- "$target$location" |
    tr -d '\r' | sed -n 's/^Upload-Offset: //p')" "
done
check "PATCHes alternating between two servers go on from one offset ($offsets)" \
  test "$offsets" = "100000 200000 300000 "
check "the upload they shared is stored whole" cmp -s shared.bin www/uploads/d/shared.bin

# tus-js-client under Node (tests/e2e/node_modules, from the lock file): cut off after a chunk, resumed.
if [ -d "$e2e_dir/node_modules/tus-js-client" ] && command -v node >/dev/null; then
  node "$e2e_dir/tus_js_upload.mjs" "$base/upload" big.bin js.bin d >js.out 2>&1
  check "tus-js-client resumes an upload it cut off" cmp -s big.bin www/uploads/d/js.bin
  check "its last response names the stored file's URL" contains js.out "url /uploads/d/js.bin"
else
  echo "skipped: tus-js-client (npm ci in tests/e2e)"
fi

[ "$failures" -eq 0 ] || { cat tuspy.out refused.out resume.out js.out 2>/dev/null; exit 1; }
