# Set-up shared by the shell end-to-end tests; sourced by them, not run. It gives:
#   check NAME COMMAND...  runs COMMAND; prints "ok   NAME" or "FAIL NAME" and counts a failure in
#                          failures
#   contains FILE TEXT     whether FILE holds TEXT
#   make_work NAME         sets work to a new directory /tmp/sitedrop-NAME.XXXXXX; on exit the script's
#                          own cleanup_first runs (if it defines one), then server_pid and every pid in
#                          server_pids are killed and waited for, then the directory goes (KEEP_WORK=1
#                          keeps it)
#   wait_listening OUT MESSAGE ERR
#                          waits up to 10 s for the server's "listening on" line in file OUT; sets port
#                          and base (http://127.0.0.1:PORT), or prints MESSAGE and file ERR and exits 1
#   start_two_servers OPTION...
#                          starts two sitedrop-servers ($server_bin, the caller's) of the extension in
#                          $work/ext for a proxy in front, with OPTION...; sets ports and pids
#   start_nginx NGINX WORKERS SERVER_BODY
#                          starts nginx with its own prefix, configuration, pid and temporary folders in
#                          $work/nginx, on a port found by trying a few, with the upstream "sitedrop" (round
#                          robin over 127.0.0.1 and every port in ports) and one server block of
#                          SERVER_BODY; sets nginx_port and base, or prints why and exits 1. The exit's
#                          cleanup stops it.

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

server_pid=""
server_pids=()
cleanup() {
  if declare -F cleanup_first >/dev/null; then cleanup_first; fi
  [ -s "$work/nginx/nginx.pid" ] && kill "$(cat "$work/nginx/nginx.pid")" 2>/dev/null
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  local pid
  for pid in "${server_pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  # --one-file-system: should anything ever be mounted below $work, it stays.
  [ -n "${KEEP_WORK:-}" ] || rm -rf --one-file-system "$work"
}
make_work() {  # name
  work=$(mktemp -d "/tmp/sitedrop-$1.XXXXXX")
  trap cleanup EXIT
}

wait_listening() {  # the server's standard output, the message should it not start, its standard error
  for _ in $(seq 100); do grep -q '^listening on ' "$1" && break; sleep 0.1; done
  port=$(sed -n 's|^listening on http://127.0.0.1:\([0-9]*\)$|\1|p' "$1")
  [ -n "$port" ] || { echo "$2"; cat "$3"; exit 1; }
  base="http://127.0.0.1:$port"
}

# Two servers of the extension in $work/ext behind one proxy: --root $work/www, each with its access log
# $work/accessN.log. Every connection comes from the proxy's address, so there is no per-client limit, as
# docs/deploy.md says.
start_two_servers() {  # further options for both
  local i
  ports=()
  pids=()
  for i in 1 2; do
    "$server_bin" --listen 127.0.0.1:0 --root "$work/www" --mount "/upload=$work/ext/sitedrop.so" \
      --max-connections-per-client 0 --access-log "$work/access$i.log" "$@" \
      >"$work/server$i.out" 2>"$work/server$i.err" &
    pids+=($!)
    server_pids+=($!)
    wait_listening "$work/server$i.out" "server $i did not start" "$work/server$i.err"
    ports+=("$port")
  done
}

start_nginx() {  # nginx, workers, the server block's body
  local candidate upstream="" p
  for p in "${ports[@]}"; do upstream+="    server 127.0.0.1:$p;"$'\n'; done
  mkdir -p "$work/nginx"
  nginx_port=""
  for _ in $(seq 20); do
    candidate=$((20000 + RANDOM % 40000))
    cat >"$work/nginx/nginx.conf" <<EOF
worker_processes $2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
$( [ "$(id -u)" -eq 0 ] && echo "user root root;" )
events { worker_connections 256; }
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  upstream sitedrop {
$upstream  }
  server {
    listen 127.0.0.1:$candidate;
$3
  }
}
EOF
    if "$1" -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" 2>"$work/nginx/start.err"; then
      nginx_port=$candidate
      break
    fi
  done
  [ -n "$nginx_port" ] || { echo "nginx did not start"; cat "$work/nginx/start.err" "$work/nginx/error.log"; exit 1; }
  base="http://127.0.0.1:$nginx_port"
}
