# shellcheck shell=bash disable=SC2154  # the variables and functions are cluster_test.sh's
# Sourced by cluster_test.sh --bench once the cluster runs; not run on its own. Measures uploads per
# second through the balancer with 1, 2 and 3 web hosts, 1 KiB and 1 MiB files, a new name for every
# request: sitedrop with the durable default, sitedrop with Durable=no, and nginx as a WebDAV PUT endpoint
# on each web host, writing to the same mount (its body's temporary file on the mount too, so it renames
# like sitedrop does). Every answer must be a success and the figures are medians of the rounds.
#   BENCH_SECONDS  seconds of each wrk run (default 5)
#   BENCH_ROUNDS   rounds, each running every contender once (default 1)
#   BENCH_NAMES    new (default): a new name for every request; same: one name replaced by every request
#                  (sitedrop's site then allows replacing: replace.test, durable)
#   BENCH_TIMEOUT  wrk's --timeout: how long a client waits for an answer before it gives up (default 20s)
#   BENCH_ONLY     the runs to make, as CONTENDER.SIZE.HOSTS separated by spaces (default all), e.g.
#                  "sd.1m.2 dav.1m.2"

seconds=${BENCH_SECONDS:-5}
bench_rounds=${BENCH_ROUNDS:-1}
[[ "$seconds" =~ ^[1-9][0-9]?$ ]] || die "BENCH_SECONDS: 1 to 99"
[[ "$bench_rounds" =~ ^[1-9]$ ]] || die "BENCH_ROUNDS: 1 to 9"
connections=24

# nginx WebDAV on each web host, port 8081, in the web host's mount namespace.
on w1 mkdir -p "$www/dav" "$www/dav-body"
for h in w1 w2 w3; do
  mkdir -p "$work/$h/nginx"
  cat >"$work/$h/nginx/nginx.conf" <<CONF
worker_processes 4;
pid $work/$h/nginx/nginx.pid;
error_log $work/$h/nginx/error.log warn;
user root root;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $www/dav-body;
  proxy_temp_path $work/$h/nginx/proxy;
  fastcgi_temp_path $work/$h/nginx/fastcgi;
  uwsgi_temp_path $work/$h/nginx/uwsgi;
  scgi_temp_path $work/$h/nginx/scgi;
  server {
    listen ${addr[$h]}:8081;
    root $www;
    location / {
      dav_methods PUT;
      create_full_put_path on;
      client_max_body_size 0;
    }
  }
}
CONF
  on "$h" nginx -p "$work/$h/nginx" -e "$work/$h/nginx/error.log" -c "$work/$h/nginx/nginx.conf" ||
    die "nginx (WebDAV) did not start on $h"
done
head -c 1024 /dev/urandom >"$work/c/1k.bin"
head -c $((1 << 20)) /dev/urandom >"$work/c/1m.bin"

declare -A rate=()
Run() {  # contender (sd, sdfast, dav), size (1k, 1m), web hosts (1-3), round
  local who=$1 size=$2 count=$3 port form host out line requests duration bad errors
  case "$count" in 1) port=81 ;; 2) port=82 ;; 3) port=80 ;; esac
  case "$who" in
    sd) form=multipart host=keep.test ;;
    sdreplace) form=multipart host=replace.test ;;
    sdfast) form=multipart host=fast.test ;;
    dav) form=put host=dav.test port=$((port + 10)) ;;
  esac
  out=$work/bench.$who.$size.$count.$4
  # The run's folder is made by one mount first, as in the checks' races (docs/deploy.md).
  if [ "$who" = dav ]; then on w1 mkdir -p "$www/b$who$size$count"; else on w1 mkdir -p "$www/uploads/b$who$size$count"; fi
  on lb wrk -t4 -c"$connections" -d"${seconds}s" --timeout "${BENCH_TIMEOUT:-20s}" -s "$repo/bench/upload.lua" "$base:$port/" -- \
    form=$form names="${BENCH_NAMES:-new}" payload="$work/c/$size.bin" host=$host dir="b$who$size$count" marker="OK /uploads/" \
    >"$out" 2>&1
  line=$(grep '^BENCH ' "$out") || { cat "$out"; die "wrk did not report ($who $size $count)"; }
  requests=$(sed 's/.*requests=\([0-9]*\).*/\1/' <<<"$line")
  duration=$(sed 's/.*duration_us=\([0-9]*\).*/\1/' <<<"$line")
  bad=$(sed 's/.* bad=\([0-9]*\).*/\1/' <<<"$line")
  errors=$(sed 's/.*errors=\([0-9]*\).*/\1/' <<<"$line")
  rate[$who.$size.$count.$4]=$(awk -v r="$requests" -v d="$duration" 'BEGIN { printf "%.0f", r / (d / 1e6) }')
  printf '  %-7s %-3s %d host(s)  %6s req/s  (%d answers, %d not a success, %d socket errors)\n' \
    "$who" "$size" "$count" "${rate[$who.$size.$count.$4]}" "$requests" "$bad" "$errors"
  [ "$bad" -eq 0 ] || echo "    first answer not a success: $(sed 's/.*first_bad=//' <<<"$line")"
  # The files go again, through the mount, so the run leaves the disk as it found it; the requests that
  # wrk left on their way end first.
  sleep 1
  on w1 rm -rf "$www/uploads/b$who$size$count" "$www/b$who$size$count" 2>/dev/null ||
    { sleep 2; on w1 rm -rf "$www/uploads/b$who$size$count" "$www/b$who$size$count"; }
}
Median() {  # key without its round
  local r
  for r in $(seq 1 "$bench_rounds"); do echo "${rate[$1.$r]:-0}"; done | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
Ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

contenders=(sd sdfast dav)
[ "${BENCH_NAMES:-new}" = new ] || contenders=(sdreplace sdfast dav)
echo "measuring: wrk -t4 -c$connections, $seconds s per run, $bench_rounds round(s); sd = sitedrop (durable)," \
  "sdfast = sitedrop Durable=no, dav = nginx WebDAV PUT; all on the one GlusterFS mount"
for r in $(seq 1 "$bench_rounds"); do
  for size in 1k 1m; do
    for count in 1 2 3; do
      for who in "${contenders[@]}"; do
        [ -z "${BENCH_ONLY:-}" ] || [[ " $BENCH_ONLY " == *" $who.$size.$count "* ]] || continue
        Run "$who" "$size" "$count" "$r"
      done
    done
  done
done

echo
first=${contenders[0]}
printf '%-5s %-6s %10s %10s %10s %14s %12s\n' size hosts "$first" sdfast dav "sdfast/dav" "$first/dav"
for size in 1k 1m; do
  for count in 1 2 3; do
    sd=$(Median "$first.$size.$count")
    fast=$(Median "sdfast.$size.$count")
    dav=$(Median "dav.$size.$count")
    printf '%-5s %-6s %10s %10s %10s %14s %12s\n' "$size" "$count" "$sd" "$fast" "$dav" "$(Ratio "$fast" "$dav")" \
      "$(Ratio "$sd" "$dav")"
  done
done
echo
for size in 1k 1m; do
  printf 'scaling %s, 3 hosts / 1 host: %s %s, sdfast %s, dav %s\n' "$size" "$first" \
    "$(Ratio "$(Median "$first.$size.3")" "$(Median "$first.$size.1")")" \
    "$(Ratio "$(Median "sdfast.$size.3")" "$(Median "sdfast.$size.1")")" \
    "$(Ratio "$(Median "dav.$size.3")" "$(Median "dav.$size.1")")"
done
# Answers of the web servers other than success, as their access logs have them, and what they said.
echo
echo "web servers' answers by status: $(cat "$work"/w?/access.log | awk '{ print $9 }' | sort | uniq -c | tr -s ' ' | tr '\n' ';')"
if grep -q '" 500 ' "$work"/w?/access.log; then
  echo "500 answers:"
  grep -h '" 500 ' "$work"/w?/access.log | head -n 10
  echo "servers' standard error:"
  tail -n 20 "$work"/w?/server.err
fi

# What the readers' volume options cost: GETs of one 64 KiB file through the balancer (3 web hosts), with
# the options that docs/deploy.md advises (quick-read and open-behind off, cache-invalidation on, as the
# test runs), then with GlusterFS's defaults, in turn for each round.
on lb curl -s -m 20 -H "Host: keep.test" -F dir=read -F "file=@$work/c/client1.bin;filename=r.bin" -o /dev/null \
  "$base/upload"
Reads() {  # label
  local out=$work/bench.read.$1 line
  on lb wrk -t4 -c"$connections" -d"${seconds}s" --timeout 20s -H "Host: keep.test" "$base/uploads/read/r.bin" \
    >"$out" 2>&1
  line=$(grep '^Requests/sec:' "$out") || { cat "$out"; die "wrk did not report (reads, $1)"; }
  printf '  GET 64 KiB, 3 hosts, %-28s %8.0f req/s  (%s)\n' "$1:" "$(awk '{ print $2 }' <<<"$line")" \
    "$(grep -o 'Non-2xx or 3xx responses: [0-9]*' "$out" || echo 'every answer 2xx')"
}
echo
SetReaders() {  # advised | defaults
  ReaderOptions "$1" || die "volume set failed"
  sleep 3  # the clients take the new graph
}
for r in $(seq 1 "$bench_rounds"); do
  Reads "advised options"
  SetReaders defaults
  Reads "GlusterFS's defaults"
  SetReaders advised
done
