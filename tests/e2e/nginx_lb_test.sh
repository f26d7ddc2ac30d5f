#!/usr/bin/env bash
# Two sitedrop-servers on one storage root behind nginx (round robin), the same file name sent by many
# clients at once: without AllowReplace exactly one upload is stored and every other is refused, with it
# every upload succeeds; the stored bytes are always one client's whole file, and no temporary file is
# left. Usage: nginx_lb_test.sh SERVER_BINARY SITEDROP_SO. Exits 77 (skipped) without nginx.
set -uo pipefail
export LC_ALL=C
server_bin=$1
library=$2
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx" ] || { echo "nginx is not installed; skipped"; exit 77; }
clients=40

. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
make_work lb
chmod 755 "$work"

# One site, one library with its settings, one storage root for both servers.
mkdir -p "$work/www/uploads" "$work/ext" "$work/nginx"
printf 'OK %%TARGET%%\n' >"$work/ok.html"
printf 'ERROR %%ERROR%%\n' >"$work/error.html"
cp "$library" "$work/ext/sitedrop.so"
for site in keep:no replace:yes; do
  printf '[%s.test]\nExtensions=*\nDirRoot=%s/www/uploads/\nHttpRoot=/uploads/\nAllowReplace=%s\nPageOk=%s/ok.html\nPageError=%s/error.html\nMaxsize=4096\n' \
    "${site%:*}" "$work" "${site#*:}" "$work" "$work"
done >"$work/ext/sitedrop.ini"

start_two_servers

# nginx with its own prefix, configuration, pid and temporary folders; a port found by trying a few.
# The Host value is passed on as the client sent it ($http_host), so it names the settings' section.
start_nginx "$nginx" 2 "$(cat <<EOF
    client_max_body_size 10m;
    location / {
      proxy_pass http://sitedrop;
      proxy_set_header Host \$http_host;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
EOF
)"

# Each client's file: 256 KiB of lines naming it, so a stored file shows whose bytes it holds and whether
# they are all one client's.
cd "$work"
for i in $(seq 1 "$clients"); do yes "client $i" | head -c 262144 >"client$i.bin"; done

race() {  # host: every client sends the same name at once
  local i pids=()
  for i in $(seq 1 "$clients"); do
    curl -s -m 60 -H "Host: $1" -F dir=race -F "file=@client$i.bin;filename=same.bin" "$base/upload" \
      >"$1.page$i" &
    pids+=($!)
  done
  wait "${pids[@]}"
}
count_pages() {  # host, text: how many answers hold the text
  grep -laF -- "$2" "$1".page* 2>/dev/null | wc -l
}
one_clients_file() {  # path: its bytes are exactly one client's file
  local i
  for i in $(seq 1 "$clients"); do cmp -s "$1" "client$i.bin" && return 0; done
  return 1
}
no_leftovers() { test "$(ls -A www/uploads/race)" = same.bin; }

race keep.test
check "without AllowReplace exactly one upload succeeds" test "$(count_pages keep.test 'OK /uploads/race/same.bin')" = 1
check "... and every other is refused" \
  test "$(count_pages keep.test $'ERROR Ce fichier existe d\xe9j\xe0 !')" = $((clients - 1))
check "... the stored file is the winner's whole file" \
  cmp -s www/uploads/race/same.bin "client$(grep -laF 'OK /uploads' keep.test.page* | sed 's/.*page//').bin"
check "... and nothing else is left in the folder" no_leftovers

race replace.test
check "with AllowReplace every upload succeeds" \
  test "$(count_pages replace.test 'OK /uploads/race/same.bin')" = "$clients"
check "... the stored file is one client's whole file" one_clients_file www/uploads/race/same.bin
check "... and nothing else is left in the folder" no_leftovers
check "both servers took uploads" \
  test "$(grep -c '"POST /upload' access1.log)" -gt 0 -a "$(grep -c '"POST /upload' access2.log)" -gt 0
check "the file is served back through the balancer" \
  cmp -s <(curl -s -H 'Host: keep.test' "$base/uploads/race/same.bin") www/uploads/race/same.bin

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed; nginx error log and server stderr:"
  cat nginx/error.log server1.err server2.err
  exit 1
fi
echo "all checks passed"
