#!/usr/bin/env bash
# Measures uploads through sitedrop-server + sitedrop.so against nginx as a WebDAV PUT endpoint, in one
# run on one machine, rounds interleaved, and prints the median of each figure and the ratio sitedrop /
# nginx. Run by hand; not part of the tests. Every sitedrop answer must be the success page and every
# stored file checked must hold the bytes sent: otherwise the run says what went wrong and exits 1.
#
# Usage: scripts/bench.sh [--quick] [--rounds N] [--seconds N] [--compare REV] [--only LIST]
#   --quick        one round of 3 s per wrk run (under two minutes once built)
#   --rounds N     rounds (default 5; BENCH_ROUNDS)
#   --seconds N    seconds of each wrk run (default 10; BENCH_SECONDS)
#   --compare REV  also build git revision REV and run it as a further contender in the same rounds
#   --only LIST    the workloads to run, comma separated (default all):
#                  1k-new,1k-same,1m-new,1m-same,256m,32x8m
# Environment:
#   SITEDROP_SERVER_ARGS   further options for every sitedrop-server started (e.g. "--read-ahead 65536")
#   SITEDROP_COMPARE_ARGS  options for the --compare build's server instead (default: SITEDROP_SERVER_ARGS)
#   BENCH_TMPDIR           where the temporary directory goes (default: TMPDIR or /tmp); the stored files,
#                          nginx's body files and dd's file all live there, on one file system
#   BENCH_JOBS             parallel build jobs (default 4)
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
repo=$(pwd)

# ---------------------------------------------------------------------------------------------------
# Options

rounds=${BENCH_ROUNDS:-}
seconds=${BENCH_SECONDS:-}
compare_rev=""
only="1k-new,1k-same,1m-new,1m-same,256m,32x8m"
quick=0
Usage() { sed -n '/^# Usage:/,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --rounds) rounds=${2:?--rounds needs a value}; shift ;;
    --seconds) seconds=${2:?--seconds needs a value}; shift ;;
    --compare) compare_rev=${2:?--compare needs a revision}; shift ;;
    --only) only=${2:?--only needs a list}; shift ;;
    -h | --help) Usage ;;
    *) echo "unknown argument: $1" >&2; Usage ;;
  esac
  shift
done
if [ "$quick" = 1 ]; then rounds=${rounds:-1}; seconds=${seconds:-3}; fi
rounds=${rounds:-5}
seconds=${seconds:-10}
[[ "$rounds" =~ ^[1-9][0-9]*$ && "$rounds" -le 100 ]] || { echo "rounds: 1 to 100" >&2; exit 2; }
[[ "$seconds" =~ ^[1-9][0-9]*$ && "$seconds" -le 600 ]] || { echo "seconds: 1 to 600" >&2; exit 2; }
all_workloads=(1k-new 1k-same 1m-new 1m-same 256m 32x8m)
workloads=()
for w in ${only//,/ }; do
  [[ " ${all_workloads[*]} " == *" $w "* ]] || { echo "unknown workload: $w" >&2; exit 2; }
  workloads+=("$w")
done
server_args=${SITEDROP_SERVER_ARGS:-}
compare_args=${SITEDROP_COMPARE_ARGS-$server_args}
jobs=${BENCH_JOBS:-4}

readonly connections=32 wrk_threads=8
readonly big_bytes=$((256 * 1024 * 1024)) part_bytes=$((8 * 1024 * 1024)) parts=32
# sitedrop-server's default body limit (30 MB) is below the 256 MiB upload.
readonly max_body=1073741824
readonly marker="sitedrop-bench-ok"

Say() { printf '%s\n' "$*"; }
Die() { printf 'bench: %s\n' "$*" >&2; exit 1; }

# ---------------------------------------------------------------------------------------------------
# Processes: everything this script starts is remembered by pid and ended by pid, on any exit.

started_pids=()
tmp=""
compare_tree=""

Alive() {  # pid: running and not a zombie
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

Cleanup() {
  local pid i
  for pid in "${started_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${started_pids[@]}"; do
    for ((i = 0; i < 100; i++)); do Alive "$pid" || break; sleep 0.1; done
    if Alive "$pid"; then kill -KILL "$pid" 2>/dev/null || true; fi
    wait "$pid" 2>/dev/null || true
  done
  if [ -n "$compare_tree" ]; then
    git -C "$repo" worktree remove --force "$compare_tree" 2>/dev/null || true
    git -C "$repo" worktree prune 2>/dev/null || true
  fi
  if [ -n "$tmp" ]; then rm -rf "$tmp"; fi
}
trap Cleanup EXIT
trap 'echo "bench: interrupted" >&2; exit 130' INT TERM

# ---------------------------------------------------------------------------------------------------
# Builds

BuildRelease() {  # source dir, build dir: the library and the server, Release
  local src=$1 out=$2
  mkdir -p "$out"
  if ! { cmake -S "$src" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSITEDROP_BUILD_TESTS=OFF \
           -DSITEDROP_BUILD_BENCH=OFF &&
         cmake --build "$out" -j "$jobs" --target sitedrop sitedrop-server; } >"$out/bench-build.log" 2>&1; then
    tail -n 30 "$out/bench-build.log" >&2
    Die "the Release build in $out failed"
  fi
}

# ---------------------------------------------------------------------------------------------------
# Contenders. A sitedrop server serves two contenders: its durable site (the default) and its site with
# Durable=no. Each contender has a label, the server whose processes it is measured on, the Host value
# its requests carry (sitedrop: a prefix, see WriteSettings) and the directory its files land in.

declare -A label kind server host store
declare -A server_pids server_port server_idle_kib first_idle_kib server_kind server_build server_opts server_label
contenders=()

WriteSettings() {  # library dir, store prefix, host prefix
  # Two sites per durability: new names run on the default AllowReplace=no (the never-replacing
  # placement a site gets unless it asks otherwise), the replaced name needs AllowReplace=yes.
  local ini=$1/sitedrop.ini durable names
  : >"$ini"
  for durable in durable nodurable; do
    mkdir -p "$2-$durable"
    for names in new same; do
      {
        echo "[$3-$durable-$names]"
        echo "Extensions=*"
        echo "DirRoot=$2-$durable/"
        echo "HttpRoot=/uploads/"
        echo "AllowReplace=$([ "$names" = same ] && echo yes || echo no)"
        echo "PageOk=$tmp/pages/ok.html"
        echo "PageError=$tmp/pages/error.html"
        echo "Maxsize=1048576"
        if [ "$durable" = nodurable ]; then echo "Durable=no"; fi
        echo
      } >>"$ini"
    done
  done
}

WaitForPort() {  # pid, port: until something accepts on 127.0.0.1:port (at most 10 s)
  local i
  for ((i = 0; i < 100; i++)); do
    Alive "$1" || return 1
    if (exec 3<>"/dev/tcp/127.0.0.1/$2") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

StartSitedrop() {  # id, label, build dir, server options: a sitedrop server and its two contenders
  local id=$1 c durable
  server_kind[$id]=sitedrop
  server_build[$id]=$3
  server_opts[$id]=$4
  server_label[$id]=sitedrop-server${2#sitedrop}
  mkdir -p "$tmp/$id"
  cp "$3/src/host/sitedrop.so" "$tmp/$id/sitedrop.so"
  WriteSettings "$tmp/$id" "$tmp/store/$id" "bench"
  for durable in durable nodurable; do
    c=$id
    if [ $durable = nodurable ]; then c=$id-nd; fi
    contenders+=("$c")
    kind[$c]=sitedrop
    server[$c]=$id
    host[$c]="bench-$durable"
    store[$c]="$tmp/store/$id-$durable"
    label[$c]=$2
    if [ $durable = nodurable ]; then label[$c]="$2 Durable=no"; fi
  done
  Launch "$id"
}

LaunchSitedrop() {  # server id
  local id=$1 dir="$tmp/$1" pid port i args=${server_opts[$1]}
  : >"$dir/server.log"  # there before the server's shell opens it, for the loop below to read
  # shellcheck disable=SC2086 # the extra options are words on purpose
  "${server_build[$id]}/server/sitedrop-server" --listen 127.0.0.1:0 --mount "/upload=$dir/sitedrop.so" \
    --access-log off --max-body "$max_body" $args >"$dir/server.log" 2>&1 &
  pid=$!
  started_pids+=("$pid")
  port=""
  for ((i = 0; i < 100; i++)); do
    port=$(sed -n 's|^listening on http://127\.0\.0\.1:\([0-9]*\)$|\1|p' "$dir/server.log")
    [ -n "$port" ] && break
    Alive "$pid" || break
    sleep 0.1
  done
  if [ -z "$port" ]; then
    local status=0
    if Alive "$pid"; then status="still running"; else wait "$pid" || status=$?; fi
    head -n 20 "$dir/server.log" >&2
    Die "${server_label[$id]} (extra options: ${args:-none}) did not start (exit status $status);" \
      "its output is above"
  fi
  server_pids[$id]=$pid
  server_port[$id]=$port
}

StartNginx() {
  mkdir -p "$tmp/nginx" "$tmp/store/nginx" "$tmp/store/nginx-body"
  server_kind[nginx]=nginx
  server_label[nginx]=nginx
  contenders+=(nginx)
  kind[nginx]=nginx
  server[nginx]=nginx
  store[nginx]="$tmp/store/nginx"
  label[nginx]=nginx
  Launch nginx
}

LaunchNginx() {
  local dir="$tmp/nginx" user="" pid port attempt i children
  # Workers of a master started as root would run as nobody; keep them the user that runs this.
  [ "$(id -u)" -eq 0 ] && user="user $(id -un) $(id -gn);"
  # nginx cannot report a port it picked: try a few random ones.
  for ((attempt = 0; attempt < 5; attempt++)); do
    port=$((20000 + RANDOM % 30000))
    sed -e "s|@USER@|$user|" -e "s|@DIR@|$dir|g" -e "s|@BODY@|$tmp/store/nginx-body|" \
      -e "s|@ROOT@|$tmp/store/nginx|" -e "s|@PORT@|$port|" bench/nginx.conf.in >"$dir/nginx.conf"
    nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" >"$dir/stdout.log" 2>&1 &
    pid=$!
    started_pids+=("$pid")
    WaitForPort "$pid" "$port" && break
    Alive "$pid" && Die "nginx did not answer on port $port"
    wait "$pid" 2>/dev/null || true
    Disown "$pid"
    pid=""
  done
  if [ -z "$pid" ]; then
    cat "$dir/error.log" >&2
    Die "nginx did not start; its log is above"
  fi
  # The master and its workers; worker_processes auto starts one per processor.
  for ((i = 0; i < 100; i++)); do
    children=$(cat /proc/"$pid"/task/*/children 2>/dev/null)
    [ "$(wc -w <<<"$children")" -ge "$(nproc)" ] && break
    sleep 0.1
  done
  server_pids[nginx]="$pid $children"
  server_port[nginx]=$port
  host[nginx]="127.0.0.1:$port"
}

# Every run gets a server just started: what a server keeps after one workload (a grown heap) must not
# show as the peak RSS of the next, and "over idle" is measured from this start.
Launch() {  # server id
  if [ "${server_kind[$1]}" = nginx ]; then LaunchNginx; else LaunchSitedrop "$1"; fi
  server_idle_kib[$1]=$(ServerKib "$1" VmRSS)
  [ -n "${first_idle_kib[$1]:-}" ] || first_idle_kib[$1]=${server_idle_kib[$1]}
}

Disown() {  # pid: no longer ours to end (it was reaped, and its number may be given to another process)
  local keep=() p
  for p in "${started_pids[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  started_pids=("${keep[@]}")
}

Stop() {  # server id: ends the server (its first pid: sitedrop-server, or nginx's master) and reaps it
  local pid=${server_pids[$1]%% *} i p
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do Alive "$pid" || break; sleep 0.1; done
  if Alive "$pid"; then
    # nginx's workers outlive a killed master: they go too, each by the pid read at its start.
    for p in ${server_pids[$1]}; do kill -KILL "$p" 2>/dev/null || true; done
  fi
  wait "$pid" 2>/dev/null || true
  Disown "$pid"
}

Restart() {  # server id
  Stop "$1"
  Launch "$1"
}

# ---------------------------------------------------------------------------------------------------
# What a server costs: CPU (utime + stime, every thread, exited ones included) and peak RSS (VmHWM),
# each summed over the server's processes. Writing 5 to clear_refs resets VmHWM to the current RSS.

clk_tck=$(getconf CLK_TCK)

ServerTicks() {  # server id
  local pid stat fields total=0
  for pid in ${server_pids[$1]}; do
    stat=$(cat "/proc/$pid/stat")
    read -r -a fields <<<"${stat##*) }"
    total=$((total + fields[11] + fields[12]))
  done
  echo "$total"
}

ServerKib() {  # server id, VmHWM|VmRSS
  local pid total=0 kib
  for pid in ${server_pids[$1]}; do
    kib=$(awk -v key="$2:" '$1 == key { print $2 }' "/proc/$pid/status")
    total=$((total + kib))
  done
  echo "$total"
}

ResetPeaks() {  # server id
  local pid
  for pid in ${server_pids[$1]}; do echo 5 >"/proc/$pid/clear_refs"; done
}

# ---------------------------------------------------------------------------------------------------
# Results: one line per figure, "workload contender round metric value"; medians at the end.

failures=()
notes=()
Fail() { failures+=("$*"); Say "  FAILED: $*"; }
Record() { printf '%s %s %s %s %s\n' "$@" >>"$tmp/results.txt"; }
Calc() { awk "BEGIN { printf \"%.6f\", $* }"; }
Positive() { awk -v x="$1" 'BEGIN { exit !(x + 0 > 0) }'; }

Measure() {  # contender, command...: runs the command with the server's CPU and peak RSS taken around it
  local c=$1 s
  shift
  s=${server[$c]}
  ResetPeaks "$s"
  local t0 t1
  t0=$(ServerTicks "$s")
  "$@"
  local pid
  for pid in ${server_pids[$s]}; do Alive "$pid" || Die "${server_label[$s]} (pid $pid) ended during the run"; done
  t1=$(ServerTicks "$s")
  cpu_seconds=$(Calc "($t1 - $t0) / $clk_tck")
  peak_mib=$(Calc "$(ServerKib "$s" VmHWM) / 1024")
  over_idle_mib=$(Calc "($(ServerKib "$s" VmHWM) - ${server_idle_kib[$s]}) / 1024")
}

# The bytes a file named NAME holds after a wrk run with new names (see bench/upload.lua).
ExpectedNew() { printf '%s\n' "$1"; tail -c +19 "$2"; }

Count() {  # dir, find's tests...: how many entries below dir match (0 when there is no dir)
  local dir=$1
  shift
  if [ -d "$dir" ]; then find "$dir" -mindepth 1 "$@" | wc -l; else echo 0; fi
}

CheckNewNames() {  # contender, workload, dir, payload, answers counted by wrk
  local files others f wrong=0
  files=$(Count "$3" -type f -name 't*.bin')
  others=$(Count "$3" ! -type f -o ! -name 't*.bin')
  # Requests still on their way when wrk stopped may have been stored too.
  if [ "$files" -lt "$5" ] || [ "$files" -gt $(($5 + connections)) ]; then
    Fail "$2 ${label[$1]}: $5 successes but $files stored files"
  fi
  if [ "$others" -gt 0 ]; then
    Fail "$2 ${label[$1]}: $others entries left beside the stored files: $(find "$3" -mindepth 1 ! -name 't*.bin' | head -n 3 | tr '\n' ' ')"
  fi
  [ "$files" -gt 0 ] || return 0
  while read -r f; do
    cmp -s <(ExpectedNew "$(basename "$f")" "$4") "$f" || wrong=$((wrong + 1))
  done < <(find "$3" -type f -name 't*.bin' | shuf -n 16)
  [ "$wrong" -eq 0 ] || Fail "$2 ${label[$1]}: $wrong of the sampled files hold other bytes than were sent"
}

CheckSameName() {  # contender, workload, dir, payload
  cmp -s "$4" "$3/same.bin" || Fail "$2 ${label[$1]}: same.bin does not hold the bytes sent"
  if [ "$(Count "$3" ! -name same.bin)" -gt 0 ]; then
    Fail "$2 ${label[$1]}: entries left beside same.bin: $(find "$3" -mindepth 1 ! -name same.bin | head -n 3 | tr '\n' ' ')"
  fi
}

Settle() {  # contender, dir: until the requests that wrk left on their way are done (at most 10 s)
  # wrk stops with its last requests unanswered; the server goes on with them, and a staged file of
  # theirs may still be there. Done: the server used no CPU and the directory did not change for 0.5 s,
  # and nothing hidden (a staged file) is left, or 10 s passed.
  local i last="" now stable=0
  for ((i = 0; i < 100; i++)); do
    now="$(ServerTicks "${server[$1]}") $(stat -c %y "$2" 2>/dev/null || true)"
    if [ "$now" = "$last" ]; then stable=$((stable + 1)); else stable=0; fi
    last=$now
    if [ "$stable" -ge 5 ] && [ "$(Count "$2" -name '.*')" -eq 0 ]; then return 0; fi
    sleep 0.1
  done
}

Forget() {  # dir: the run's files go, and the file system settles before the next run
  rm -rf "$1"
  sync -f "$tmp/store"
}

Keep() {  # dir: the files of a small-file run stay until the end, only the file system settles
  # Removing tens of thousands of files just before the next run made that run's flushes slow (on a
  # file system mounted with discard a durable run after another one ran at a third of its pace), so
  # the runs whose files take little room leave them in the temporary directory, which goes at the end.
  sync -f "$tmp/store"
}

RunDir() {  # contender, round, workload: the directory value (a new one for every run) and where it lies
  run_dir="r$2-$3"
  run_path="${store[$1]}/$run_dir"
}

RunHost() {  # contender, new|same
  if [ "${kind[$1]}" = sitedrop ]; then echo "${host[$1]}-$2"; else echo "${host[$1]}"; fi
}

# ---------------------------------------------------------------------------------------------------
# Workloads

TimedWrk() {  # output file, wrk's arguments...: runs wrk, sets client_seconds to the CPU time it took
  local out=$1 TIMEFORMAT='%U %S' user sys
  shift
  { time wrk "$@" >"$out" 2>&1 || true; } 2>"$out.time"
  read -r user sys <"$out.time"
  client_seconds=$(Calc "$user + $sys")
}

RunWrk() {  # contender, round, workload, payload file, new|same
  local c=$1 w=$3 payload=$4 names=$5 out="$tmp/wrk.out" form=put
  [ "${kind[$c]}" = sitedrop ] && form=multipart
  RunDir "$c" "$2" "$w"
  Measure "$c" TimedWrk "$out" -t"$wrk_threads" -c"$connections" -d"${seconds}s" --timeout 10s \
    -s bench/upload.lua "http://127.0.0.1:${server_port[${server[$c]}]}/" -- form=$form names="$names" \
    payload="$payload" host="$(RunHost "$c" "$names")" dir="$run_dir" marker="$marker"
  local line requests duration p99 bad errors first_bad
  line=$(grep '^BENCH requests=[0-9]* duration_us=[0-9]* p99_us=[0-9]* bad=[0-9]* errors=[0-9]* ' "$out") ||
    { cat "$out" >&2; Die "wrk did not report ($w ${label[$c]})"; }
  read -r requests duration p99 bad errors <<<"$(sed 's/ first_bad=.*//; s/[a-z_0-9]*=//g; s/^BENCH //' <<<"$line")"
  first_bad=${line#* first_bad=}
  [ "$requests" -gt 0 ] || { Fail "$w ${label[$c]}: no answer at all"; requests=1; }
  [ "$bad" -eq 0 ] || Fail "$w ${label[$c]}: $bad of $requests answers were not a success, the first: $first_bad"
  [ "$errors" -eq 0 ] || Fail "$w ${label[$c]}: $errors socket errors or timeouts"
  local size rps mbps p99_ms cpu_ms
  size=$(stat -c %s "$payload")
  rps=$(Calc "$requests / ($duration / 1e6)")
  mbps=$(Calc "$rps * $size / 1e6")
  p99_ms=$(Calc "$p99 / 1000")
  cpu_ms=$(Calc "$cpu_seconds * 1000 / $requests")
  Record "$w" "$c" "$2" rps "$rps"
  Record "$w" "$c" "$2" mbps "$mbps"
  Record "$w" "$c" "$2" p99 "$p99_ms"
  Record "$w" "$c" "$2" cpu "$cpu_ms"
  Record "$w" "$c" "$2" rss "$peak_mib"
  Record "$w" "$c" "$2" over "$over_idle_mib"
  # wrk must not be what limits the pace: say how busy its threads were.
  local client_busy
  client_busy=$(Calc "100 * $client_seconds / ($duration / 1e6) / $wrk_threads")
  printf '  %-8s %-28s %9.0f req/s %8.1f MB/s  p99 %8.2f ms  CPU %7.3f ms/req  RSS %6.1f MiB  wrk %3.0f%%\n' \
    "$w" "${label[$c]}" "$rps" "$mbps" "$p99_ms" "$cpu_ms" "$peak_mib" "$client_busy"
  if awk -v b="$client_busy" 'BEGIN { exit !(b > 80) }'; then
    notes+=("$w ${label[$c]}: wrk's threads were ${client_busy%.*} % busy: the client may be what limits it")
  fi
  Settle "$c" "$run_path"
  if [ "$names" = new ]; then
    CheckNewNames "$c" "$w" "$run_path" "$payload" $((requests - bad))
  else
    CheckSameName "$c" "$w" "$run_path" "$payload"
  fi
  if [ "$size" -le 65536 ]; then Keep "$run_path"; else Forget "$run_path"; fi
}

Upload() {  # contender, dir value, file, name, body output: one upload with curl; prints "status seconds"
  local c=$1 url="http://127.0.0.1:${server_port[${server[$1]}]}"
  # No "Expect: 100-continue": browsers do not send it, and it would add a round trip.
  if [ "${kind[$c]}" = sitedrop ]; then
    curl -sS --max-time 300 -H 'Expect:' -H "Host: $(RunHost "$c" new)" -o "$5" -w '%{http_code} %{time_total}\n' \
      -F "dir=$2" -F "file=@$3;filename=$4;type=application/octet-stream" "$url/upload" || echo "000 0"
  else
    curl -sS --max-time 300 -H 'Expect:' -o "$5" -w '%{http_code} %{time_total}\n' -T "$3" "$url/$2/$4" ||
      echo "000 0"
  fi
}

AnswerOk() {  # contender, status, body file
  if [ "${kind[$1]}" = sitedrop ]; then
    [ "$2" = 200 ] && grep -q "$marker" "$3"
  else
    [ "$2" = 201 ] || [ "$2" = 204 ]
  fi
}

RunBig() {  # contender, round: one 256 MiB upload
  local c=$1 w=256m status secs mbps cpu_ms
  if [ "${kind[$c]}" = dd ]; then RunDd "$2"; return; fi
  RunDir "$c" "$2" "$w"
  Measure "$c" Upload "$c" "$run_dir" "$tmp/data/big.bin" big.bin "$tmp/answer" >"$tmp/result"
  read -r status secs <"$tmp/result"
  AnswerOk "$c" "$status" "$tmp/answer" || Fail "$w ${label[$c]}: answer $status: $(head -c 300 "$tmp/answer")"
  cmp -s "$tmp/data/big.bin" "$run_path/big.bin" || Fail "$w ${label[$c]}: the stored file differs from the one sent"
  Positive "$secs" || secs=1e-9
  mbps=$(Calc "$big_bytes / $secs / 1e6")
  cpu_ms=$(Calc "$cpu_seconds * 1000")
  Record "$w" "$c" "$2" mbps "$mbps"
  Record "$w" "$c" "$2" secs "$secs"
  Record "$w" "$c" "$2" cpu "$cpu_ms"
  Record "$w" "$c" "$2" rss "$peak_mib"
  Record "$w" "$c" "$2" over "$over_idle_mib"
  printf '  %-8s %-28s %8.1f MB/s %8.3f s  CPU %7.1f ms  RSS %6.1f MiB (idle + %.1f)\n' "$w" "${label[$c]}" \
    "$mbps" "$secs" "$cpu_ms" "$peak_mib" "$over_idle_mib"
  Forget "$run_path"
}

RunDd() {  # round: the device's pace for a durable write of the same bytes on the same file system
  local start end secs mbps
  mkdir -p "$tmp/store/dd"
  start=$(date +%s%N)
  dd if="$tmp/data/big.bin" of="$tmp/store/dd/big.bin" bs=1M conv=fdatasync status=none
  end=$(date +%s%N)
  secs=$(Calc "($end - $start) / 1e9")
  mbps=$(Calc "$big_bytes / $secs / 1e6")
  Record 256m dd "$1" mbps "$mbps"
  Record 256m dd "$1" secs "$secs"
  printf '  %-8s %-28s %8.1f MB/s %8.3f s\n' 256m "dd conv=fdatasync" "$mbps" "$secs"
  Forget "$tmp/store/dd"
}

ParallelUploads() {  # contender, dir value: 32 uploads of 8 MiB at once; waits for all, sets wall_seconds
  local c=$1 i pids=() start
  start=$(date +%s%N)
  for ((i = 0; i < parts; i++)); do
    Upload "$c" "$2" "$tmp/data/part-$(printf %02d "$i")" "part-$(printf %02d "$i").bin" "$tmp/answer-$i" \
      >"$tmp/result-$i" &
    pids+=($!)
  done
  for i in "${pids[@]}"; do wait "$i" || true; done
  wall_seconds=$(Calc "($(date +%s%N) - $start) / 1e9")
}

RunParallel() {  # contender, round
  local c=$1 w=32x8m secs i status wrong=0 mbps cpu_ms
  RunDir "$c" "$2" "$w"
  Measure "$c" ParallelUploads "$c" "$run_dir"
  secs=$wall_seconds
  for ((i = 0; i < parts; i++)); do
    read -r status _ <"$tmp/result-$i"
    AnswerOk "$c" "$status" "$tmp/answer-$i" || wrong=$((wrong + 1))
    cmp -s "$tmp/data/part-$(printf %02d "$i")" "$run_path/part-$(printf %02d "$i").bin" || wrong=$((wrong + 1))
  done
  [ "$wrong" -eq 0 ] || Fail "$w ${label[$c]}: $wrong wrong answers or stored files (the first answer: $(head -c 200 "$tmp/answer-0"))"
  mbps=$(Calc "$parts * $part_bytes / $secs / 1e6")
  cpu_ms=$(Calc "$cpu_seconds * 1000 / $parts")
  Record "$w" "$c" "$2" secs "$secs"
  Record "$w" "$c" "$2" mbps "$mbps"
  Record "$w" "$c" "$2" cpu "$cpu_ms"
  Record "$w" "$c" "$2" rss "$peak_mib"
  Record "$w" "$c" "$2" over "$over_idle_mib"
  printf '  %-8s %-28s %8.3f s %8.1f MB/s  CPU %7.1f ms/req  RSS %6.1f MiB (idle + %.1f)\n' "$w" "${label[$c]}" \
    "$secs" "$mbps" "$cpu_ms" "$peak_mib" "$over_idle_mib"
  rm -f "$tmp"/answer-* "$tmp"/result-*
  Forget "$run_path"
}

RunWorkload() {  # workload, contender, round
  case "$1" in
    1k-new) RunWrk "$2" "$3" "$1" "$tmp/data/1k.bin" new ;;
    1k-same) RunWrk "$2" "$3" "$1" "$tmp/data/1k.bin" same ;;
    1m-new) RunWrk "$2" "$3" "$1" "$tmp/data/1m.bin" new ;;
    1m-same) RunWrk "$2" "$3" "$1" "$tmp/data/1m.bin" same ;;
    256m) RunBig "$2" "$3" ;;
    32x8m) RunParallel "$2" "$3" ;;
  esac
}

# ---------------------------------------------------------------------------------------------------
# The table: medians over the rounds, ratios of medians.

Median() {  # workload, contender, metric
  awk -v w="$1" -v c="$2" -v m="$3" '$1 == w && $2 == c && $4 == m { print $5 }' "$tmp/results.txt" |
    sort -g | awk '{ v[++n] = $1 }
      END { if (n) printf "%.6f", (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2 }'
}

Format() {  # printf format, value (empty stays empty)
  # shellcheck disable=SC2059 # the format comes from the column tables below
  if [ -n "$2" ]; then printf "$1" "$2"; fi
}

Ratio() {  # a, b
  if [ -n "$1" ] && [ -n "$2" ] && Positive "$2"; then printf '%.2f' "$(Calc "$1 / $2")"; fi
}

# Metrics shown per workload kind: "metric:heading:format".
WrkColumns=("rps:req/s:%.0f" "mbps:MB/s:%.1f" "p99:p99 ms:%.2f" "cpu:CPU ms/req:%.3f" "rss:peak RSS MiB:%.1f"
            "over:RSS over idle MiB:%.1f")
BigColumns=("mbps:MB/s:%.1f" "secs:s:%.3f" "cpu:CPU ms:%.1f" "rss:peak RSS MiB:%.1f" "over:RSS over idle MiB:%.1f")
ParallelColumns=("secs:wall s:%.3f" "mbps:MB/s:%.1f" "cpu:CPU ms/req:%.1f" "rss:peak RSS MiB:%.1f"
                 "over:RSS over idle MiB:%.1f")

Title() {
  case "$1" in
    1k-new) echo "1 KiB files, a new name for every request (wrk -t$wrk_threads -c$connections, ${seconds} s)" ;;
    1k-same) echo "1 KiB files, one name replaced by every request (wrk -t$wrk_threads -c$connections, ${seconds} s)" ;;
    1m-new) echo "1 MiB files, a new name for every request (wrk -t$wrk_threads -c$connections, ${seconds} s)" ;;
    1m-same) echo "1 MiB files, one name replaced by every request (wrk -t$wrk_threads -c$connections, ${seconds} s)" ;;
    256m) echo "one 256 MiB upload (curl)" ;;
    32x8m) echo "32 uploads of 8 MiB at once (curl, wall time until the last answer)" ;;
  esac
}

TableRow() {  # name, values...
  local name=$1
  shift
  printf '| %s |' "$name"
  printf ' %s |' "$@"
  printf '\n'
}

Table() {  # workload
  local w=$1 columns col c metric heading fmt values ref
  case "$w" in
    256m) columns=("${BigColumns[@]}") ;;
    32x8m) columns=("${ParallelColumns[@]}") ;;
    *) columns=("${WrkColumns[@]}") ;;
  esac
  Say ""
  Say "### $(Title "$w"), median of $rounds"
  local headings=()
  for col in "${columns[@]}"; do IFS=: read -r metric heading fmt <<<"$col"; headings+=("$heading"); done
  TableRow "contender" "${headings[@]}"
  TableRow "---" "${headings[@]/*/---:}"
  for c in $(ContendersOf "$w"); do
    values=()
    for col in "${columns[@]}"; do
      IFS=: read -r metric heading fmt <<<"$col"
      values+=("$(Format "$fmt" "$(Median "$w" "$c" "$metric")")")
    done
    TableRow "${label[$c]}" "${values[@]}"
  done
  # The ratios: every sitedrop contender against nginx, against dd for the 256 MiB upload, and the
  # --compare build against this one.
  for c in $(ContendersOf "$w"); do
    [ "${kind[$c]}" = sitedrop ] || continue
    for ref in nginx dd "${c/#sd/cmp}"; do
      if [ "$ref" = "$c" ] || [[ " $(ContendersOf "$w") " != *" $ref "* ]]; then continue; fi
      values=()
      for col in "${columns[@]}"; do
        IFS=: read -r metric heading fmt <<<"$col"
        # A ratio of two rises over idle says little (nginx's is often near 0): the rows above show them.
        if [ "$metric" = over ] || { [ "$ref" = dd ] && [ "$metric" != mbps ] && [ "$metric" != secs ]; }; then
          values+=("")
          continue
        fi
        values+=("$(Ratio "$(Median "$w" "$c" "$metric")" "$(Median "$w" "$ref" "$metric")")")
      done
      TableRow "${label[$c]} / ${label[$ref]}" "${values[@]}"
    done
  done
}

ContendersOf() {  # workload: the contenders that run it
  local c
  for c in "${contenders[@]}"; do
    if [ "${kind[$c]}" != dd ] || [ "$1" = 256m ]; then printf '%s ' "$c"; fi
  done
}

# ---------------------------------------------------------------------------------------------------
# The run

scripts/deps.sh bench
for tool in nginx wrk curl cmake git; do command -v "$tool" >/dev/null || Die "$tool is missing"; done

Say "== building Release in build/release"
BuildRelease "$repo" "$repo/build/release"

base=${BENCH_TMPDIR:-${TMPDIR:-/tmp}}
tmp=$(mktemp -d "$base/sitedrop-bench.XXXXXX")
mkdir -p "$tmp/store" "$tmp/data" "$tmp/pages"
cp bench/ok.html bench/error.html "$tmp/pages/"

if [ -n "$compare_rev" ]; then
  sha=$(git rev-parse --verify --quiet "$compare_rev^{commit}") || Die "no such revision: $compare_rev"
  Say "== building $compare_rev (${sha:0:12}) Release in a temporary worktree"
  compare_tree="$tmp/compare-src"
  git worktree add --quiet --detach "$compare_tree" "$sha" || Die "git worktree add failed"
  BuildRelease "$compare_tree" "$tmp/compare-build"
fi

fs_type=$(df --output=fstype "$tmp" | tail -n 1)
[ "$fs_type" != tmpfs ] || Say "warning: $tmp is on tmpfs: durable writes cost nothing there; set BENCH_TMPDIR"
avail=$(df --output=avail -B1M "$tmp" | tail -n 1)
# A 1 MiB run with new names stores up to about 3 GB a second until the run's files are removed.
need=$((seconds * 3000 + 1024))
[ "$avail" -ge "$need" ] || Say "warning: $avail MiB free in $tmp, the 1 MiB runs may need about $need MiB"

Say "== making the data"
head -c 1024 /dev/urandom >"$tmp/data/1k.bin"
head -c $((1024 * 1024)) /dev/urandom >"$tmp/data/1m.bin"
head -c "$big_bytes" /dev/urandom >"$tmp/data/big.bin"
split -b "$part_bytes" -d -a 2 "$tmp/data/big.bin" "$tmp/data/part-"
# Else the first runs would share the disk with the writeback of these 512 MiB.
sync -f "$tmp/data"

Say "== starting the servers"
StartSitedrop sd sitedrop "$repo/build/release" "$server_args"
if [ -n "$compare_rev" ]; then StartSitedrop cmp "sitedrop@$compare_rev" "$tmp/compare-build" "$compare_args"; fi
StartNginx
contenders+=(dd)
kind[dd]="dd"
label[dd]="dd conv=fdatasync"

Say ""
Say "sitedrop benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), $(git describe --always --dirty)"
Say "machine: $(nproc) processors, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)," \
  "load $(cut -d' ' -f1-3 /proc/loadavg), kernel $(uname -r); files on $fs_type ($(df --output=source "$tmp" | tail -n 1))"
Say "rounds: $rounds, wrk: $seconds s per run; $(nginx -v 2>&1 | sed 's/.*: //'), $(wrk -v 2>&1 | head -n 1 | cut -d' ' -f1-2)," \
  "$(curl --version | head -n 1 | cut -d' ' -f1-2)"
for s in "${!server_pids[@]}"; do
  Say "idle RSS of ${server_label[$s]} just started: $(Calc "${first_idle_kib[$s]} / 1024" | xargs printf '%.1f') MiB," \
    "summed over $(wc -w <<<"${server_pids[$s]}") processes"
done
Say "sitedrop-server options: --max-body $max_body --access-log off ${server_args}"
[ -z "$compare_rev" ] || Say "sitedrop@$compare_rev options: --max-body $max_body --access-log off ${compare_args}"

for ((round = 1; round <= rounds; round++)); do
  Say ""
  Say "== round $round of $rounds"
  for w in "${workloads[@]}"; do
    # Each round starts with another contender, so none always runs first after a change of workload.
    read -r -a order <<<"$(ContendersOf "$w")"
    n=${#order[@]}
    for ((k = 0; k < n; k++)); do
      c=${order[$(((k + round - 1) % n))]}
      if [ "${kind[$c]}" != dd ]; then Restart "${server[$c]}"; fi
      RunWorkload "$w" "$c" "$round"
    done
  done
done

Say ""
Say "## Results: median of $rounds rounds (ratios: medians divided)"
for w in "${workloads[@]}"; do Table "$w"; done

for note in "${notes[@]}"; do Say "note: $note"; done
if [ ${#failures[@]} -gt 0 ]; then
  Say ""
  Say "FAILED: ${#failures[@]} checks"
  for f in "${failures[@]}"; do Say "  $f"; done
  exit 1
fi
Say ""
Say "Every answer was a success and every stored file checked holds the bytes sent."
