#!/usr/bin/env bash
# Measures uploads through sitedrop-server + sitedrop.so against nginx as a WebDAV PUT endpoint, the
# static GET of a stored file, and connection loads (many idle, slow or hostile connections while a normal
# upload is timed), in one run on one machine, rounds interleaved, and prints the median of each figure and
# the ratio sitedrop / nginx (bench/report.py makes the figures and tables from the runs' raw records).
# Run by hand; not part of the tests. Every sitedrop answer must be the success page and every stored file
# checked must hold the bytes sent: otherwise the run says what went wrong and exits 1. A server that
# cannot hold a connection load is not a failed check: the figures say how much of it was held or served.
#
# Usage: scripts/bench.sh [--quick] [--rounds N] [--seconds N] [--compare REV] [--only LIST]
#   --quick        one round of 3 s per wrk run, shorter connection loads (a few minutes once built)
#   --rounds N     rounds (default 5; BENCH_ROUNDS)
#   --seconds N    seconds of each wrk run (default 10; BENCH_SECONDS)
#   --compare REV  also build git revision REV and run it as a further contender in the same rounds
#   --only LIST    the workloads to run, comma separated (default all):
#                  1k-new,1k-same,1m-new,1m-same,256m,32x8m,get-1k,get-1m,idle,slow,trickle,
#                  tus-256m,tus-8m,tus-1k
# Environment:
#   SITEDROP_SERVER_ARGS   further options for every sitedrop-server started (e.g. "--read-ahead 65536")
#   SITEDROP_COMPARE_ARGS  options for the --compare build's server instead (default: SITEDROP_SERVER_ARGS)
#   BENCH_TMPDIR           where the temporary directory goes (default: TMPDIR or /tmp); the stored files,
#                          nginx's body files and dd's file all live there, on one file system
#   BENCH_JOBS             parallel build jobs (default 4)
# The connection loads (bench/connload.py): idle holds 10,000 keep-alive connections, slow has 300 client
# addresses (127.0.0.2 and up) each holding one connection with half a header, trickle has 33 uploads at
# 1 byte/s beside 1,000 idle connections; each times a 100 kB upload from a fresh connection against its
# time on the idle server. For idle and trickle sitedrop-server also gets --max-connections 10000 (20000
# for a build that has --io-threads, so that the timed connection finds room beside the 10,000)
# --max-connections-per-client 0 --header-timeout 120 (all come from 127.0.0.1 and must stay open).
# The resumable workloads (tus 1.0.0) run sitedrop's resumable path beside its form upload of the same
# bytes and beside @tus/server with its file store (bench/tus-peer, installed there by npm ci from its lock
# file when missing, one Node process): tus-256m one creation POST, then the 256 MiB in one PATCH (curl);
# tus-8m the same in 32 PATCHes of 8 MiB on one keep-alive connection (one curl); tus-1k 1 KiB uploads with
# creation-with-upload, one POST each (wrk, bench/upload.lua form=tus). The form's figure beside them is
# the 256 MiB form upload (tus-256m, tus-8m) or 1 KiB form uploads with new names (tus-1k), on a site with
# the same settings but ResumeDir.
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
repo=$(pwd)

# ---------------------------------------------------------------------------------------------------
# Options

rounds=${BENCH_ROUNDS:-}
seconds=${BENCH_SECONDS:-}
compare_rev=""
only="1k-new,1k-same,1m-new,1m-same,256m,32x8m,get-1k,get-1m,idle,slow,trickle,tus-256m,tus-8m,tus-1k"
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
all_workloads=(1k-new 1k-same 1m-new 1m-same 256m 32x8m get-1k get-1m idle slow trickle tus-256m tus-8m tus-1k)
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
# The connection loads: their sizes, and how long each may take (every phase is bounded).
readonly idle_connections=10000 slow_addresses=300 slow_per_address=1 trickle_uploads=33 trickle_idle=1000
readonly probe_bytes=100000 trickle_body=30000000
if [ "$quick" = 1 ]; then idle_deadline=20 slow_seconds=10; else idle_deadline=60 slow_seconds=40; fi
readonly idle_deadline slow_seconds
# nginx's worker_connections: its default for the uploads and GETs (a larger table costs each worker
# memory up front, which would show in every RSS figure), 20,000 for the connection loads.
nginx_connections=1024
readonly load_args="--max-connections 10000 --max-connections-per-client 0 --header-timeout 120"
workload_args=""  # the further options of the server started for the current workload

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

declare -A label kind server host store web resume
declare -A server_pids server_port server_idle_kib first_idle_kib server_kind server_build server_opts server_label
contenders=()

WriteSettings() {  # library dir, store prefix, host prefix, resume prefix
  # Three sites per durability: new names run on the default AllowReplace=no (the never-replacing
  # placement a site gets unless it asks otherwise), the replaced name needs AllowReplace=yes, and the
  # resumable uploads go to the new names' site with a ResumeDir (outside the served root). The server's
  # root is $tmp/store, so each stored file's link is served by the server that stored it.
  local ini=$1/sitedrop.ini durable names
  : >"$ini"
  for durable in durable nodurable; do
    mkdir -p "$2-$durable" "$4-$durable"
    for names in new same tus; do
      {
        echo "[$3-$durable-$names]"
        echo "Extensions=*"
        echo "DirRoot=$2-$durable/"
        echo "HttpRoot=/${2#"$tmp/store/"}-$durable/"
        echo "AllowReplace=$([ "$names" = same ] && echo yes || echo no)"
        echo "PageOk=$tmp/pages/ok.html"
        echo "PageError=$tmp/pages/error.html"
        echo "Maxsize=1048576"
        if [ "$durable" = nodurable ]; then echo "Durable=no"; fi
        if [ "$names" = tus ]; then echo "ResumeDir=$4-$durable/"; fi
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

StartSitedrop() {  # id, label, build dir, server options: a sitedrop server and its four contenders
  # (the form and the resumable uploads, each on the durable site and on the Durable=no one)
  local id=$1 c durable flow
  server_kind[$id]=sitedrop
  server_build[$id]=$3
  server_opts[$id]=$4
  server_label[$id]=sitedrop-server${2#sitedrop}
  mkdir -p "$tmp/$id"
  cp "$3/src/host/sitedrop.so" "$tmp/$id/sitedrop.so"
  WriteSettings "$tmp/$id" "$tmp/store/$id" "bench" "$tmp/resume/$id"
  for flow in form tus; do
    for durable in durable nodurable; do
      c=$id
      if [ $durable = nodurable ]; then c=$id-nd; fi
      if [ $flow = tus ]; then c=$c-tus; fi
      contenders+=("$c")
      kind[$c]=sitedrop
      server[$c]=$id
      host[$c]="bench-$durable"
      store[$c]="$tmp/store/$id-$durable"
      resume[$c]="$tmp/resume/$id-$durable"
      web[$c]="/$id-$durable"
      label[$c]=$2
      if [ $flow = tus ]; then label[$c]="${label[$c]} tus"; fi
      if [ $durable = nodurable ]; then label[$c]="${label[$c]} Durable=no"; fi
    done
  done
  Launch "$id"
}

# The port that a server started as pid writes in its "listening on" line to log, waiting up to 10 s;
# nothing when it stops first or writes none.
ListeningPort() {  # log, pid
  local i port=""
  for ((i = 0; i < 100; i++)); do
    port=$(sed -n 's|^listening on http://127\.0\.0\.1:\([0-9]*\)$|\1|p' "$1")
    [ -n "$port" ] && break
    Alive "$2" || break
    sleep 0.1
  done
  echo "$port"
}

LaunchSitedrop() {  # server id
  local id=$1 dir="$tmp/$1" pid port args="${server_opts[$1]}${workload_args:+ $workload_args}"
  # The connection loads hold 10,000 connections and then time a fresh one, which needs room beyond them,
  # as nginx's worker_connections 20000 gives it; a build before the event-driven core (no --io-threads)
  # takes 10,000 at most.
  if [[ " $args " == *" --max-connections 10000 "* ]] &&
    "${server_build[$id]}/server/sitedrop-server" --help 2>&1 | grep -q -- --io-threads; then
    args=${args/--max-connections 10000/--max-connections 20000}
  fi
  : >"$dir/server.log"  # there before the server's shell opens it, for the loop below to read
  # shellcheck disable=SC2086 # the extra options are words on purpose
  "${server_build[$id]}/server/sitedrop-server" --listen 127.0.0.1:0 --mount "/upload=$dir/sitedrop.so" \
    --root "$tmp/store" --access-log off --max-body "$max_body" $args >"$dir/server.log" 2>&1 &
  pid=$!
  started_pids+=("$pid")
  port=$(ListeningPort "$dir/server.log" "$pid")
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
  web[nginx]=""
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
      -e "s|@ROOT@|$tmp/store/nginx|" -e "s|@PORT@|$port|" -e "s|@NOFILE@|$(ulimit -n)|" \
      -e "s|@CONNECTIONS@|$nginx_connections|" bench/nginx.conf.in >"$dir/nginx.conf"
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

# @tus/server (bench/tus-peer/server.js), one Node process. Every start stores into a new directory of
# its own, so that the files of a run are that directory's.
tus_peer_starts=0

EnsureTusPeer() {  # installs the pinned packages (bench/tus-peer's lock file) when they are missing
  if [ ! -f bench/tus-peer/node_modules/@tus/server/package.json ] ||
    [ ! -f bench/tus-peer/node_modules/@tus/file-store/package.json ]; then
    command -v npm >/dev/null || Die "npm is missing (scripts/deps.sh bench installs it)"
    Say "== installing @tus/server from bench/tus-peer/package-lock.json (npm ci)"
    (cd bench/tus-peer && npm ci --no-audit --no-fund --loglevel=error) >&2 || Die "npm ci in bench/tus-peer failed"
  fi
}

StartTusPeer() {
  local version
  version=$(node -p 'require("./bench/tus-peer/node_modules/@tus/server/package.json").version')
  mkdir -p "$tmp/tuspeer"
  server_kind[tuspeer]=tuspeer
  server_label[tuspeer]="@tus/server $version"
  contenders+=(tuspeer)
  kind[tuspeer]=tuspeer
  server[tuspeer]=tuspeer
  web[tuspeer]=""
  label[tuspeer]="@tus/server $version"
  Launch tuspeer
}

LaunchTusPeer() {
  local dir="$tmp/tuspeer" pid port
  tus_peer_starts=$((tus_peer_starts + 1))
  store[tuspeer]="$tmp/store/tuspeer/$tus_peer_starts"
  mkdir -p "${store[tuspeer]}"
  : >"$dir/server.log"
  node bench/tus-peer/server.js "${store[tuspeer]}" >"$dir/server.log" 2>&1 &
  pid=$!
  started_pids+=("$pid")
  port=$(ListeningPort "$dir/server.log" "$pid")
  if [ -z "$port" ]; then
    head -n 20 "$dir/server.log" >&2
    Die "@tus/server did not start; its output is above"
  fi
  server_pids[tuspeer]=$pid
  server_port[tuspeer]=$port
  host[tuspeer]="127.0.0.1:$port"
}

# Every run gets a server just started: what a server keeps after one workload (a grown heap) must not
# show as the peak RSS of the next, and "over idle" is measured from this start.
Launch() {  # server id
  case "${server_kind[$1]}" in
    nginx) LaunchNginx ;;
    tuspeer) LaunchTusPeer ;;
    *) LaunchSitedrop "$1" ;;
  esac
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
# What a server costs: CPU and peak RSS (VmHWM), each summed over the server's processes. Writing 5 to
# clear_refs resets VmHWM to the current RSS.
#
# CPU is taken in nanoseconds: each thread's run time (/proc/PID/task/TID/schedstat), summed per process,
# or the process's utime + stime when that is more (its threads that ended count only there). utime and
# stime alone come in whole clock ticks (10 ms), each cut down: over a run as short as 32 x 8 MiB (about
# 0.2 s of CPU) that cost nginx's 15 fresh workers, whose counts start near zero, up to 40 % of their CPU,
# which flattered nginx's figure.

clk_tck=$(getconf CLK_TCK)

ProcessTicks() {  # pid: its utime + stime in clock ticks (every thread, ended ones included)
  local stat fields
  stat=$(cat "/proc/$1/stat")
  read -r -a fields <<<"${stat##*) }"
  echo $((fields[11] + fields[12]))
}

ServerTicks() {  # server id: utime + stime in clock ticks, summed over its processes
  local pid total=0
  for pid in ${server_pids[$1]}; do total=$((total + $(ProcessTicks "$pid"))); done
  echo "$total"
}

ServerCpuNs() {  # server id: CPU in nanoseconds, as above
  local pid ticks_ns threads_ns total=0
  for pid in ${server_pids[$1]}; do
    ticks_ns=$(($(ProcessTicks "$pid") * (1000000000 / clk_tck)))
    threads_ns=$(cat "/proc/$pid"/task/*/schedstat 2>/dev/null | awk '{ t += $1 } END { printf "%d", t }')
    if [ "${threads_ns:-0}" -gt "$ticks_ns" ]; then total=$((total + threads_ns)); else total=$((total + ticks_ns)); fi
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
# Results: one line per raw figure of a run, "workload contender round key value" (counts, durations,
# nanoseconds of CPU, kB), in $tmp/results.txt; bench/report.py makes each run's line and the tables from them.

failures=()
Fail() { failures+=("$*"); Say "  FAILED: $*"; }
Record() { printf '%s %s %s %s %s\n' "$@" >>"$tmp/results.txt"; }
Report() { python3 "$repo/bench/report.py" "$@" "$tmp"; }
RunLine() { python3 "$repo/bench/report.py" line "$tmp" "$@"; }  # workload, contender, round

RecordFields() {  # workload, contender, round, "BENCH key=value ..." line: each key's value as a figure
  local pair
  for pair in ${4#BENCH }; do Record "$1" "$2" "$3" "${pair%%=*}" "${pair#*=}"; done
}

Measure() {  # contender, command...: runs the command with the server's CPU and peak RSS taken around it
  local c=$1 s
  shift
  s=${server[$c]}
  ResetPeaks "$s"
  local t0 t1
  t0=$(ServerCpuNs "$s")
  "$@"
  local pid
  for pid in ${server_pids[$s]}; do Alive "$pid" || Die "${server_label[$s]} (pid $pid) ended during the run"; done
  t1=$(ServerCpuNs "$s")
  server_cpu_ns=$((t1 - t0))
  peak_kib=$(ServerKib "$s" VmHWM)
}

RecordServer() {  # workload, contender, round: the server's figures taken by the last Measure
  Record "$1" "$2" "$3" cpu_ns "$server_cpu_ns"
  Record "$1" "$2" "$3" hwm_kib "$peak_kib"
  Record "$1" "$2" "$3" idle_kib "${server_idle_kib[${server[$2]}]}"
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
  # (@tus/server stores every upload at the top of its directory, a new one for every run)
  run_dir="r$2-$3"
  # (the resumable contenders store into the form's directory: the run's names are their own)
  if [[ "$1" == *-tus ]]; then run_dir="$run_dir-tus"; fi
  run_path="${store[$1]}/$run_dir"
  if [ "${kind[$1]}" = tuspeer ]; then run_path=${store[$1]}; fi
}

RunHost() {  # contender, new|same
  if [ "${kind[$1]}" = sitedrop ]; then echo "${host[$1]}-$2"; else echo "${host[$1]}"; fi
}

# ---------------------------------------------------------------------------------------------------
# Workloads

TimedWrk() {  # output file, wrk's arguments...: runs wrk, sets client_user and client_sys to its CPU time
  local out=$1 TIMEFORMAT='%U %S'
  shift
  { time wrk "$@" >"$out" 2>&1 || true; } 2>"$out.time"
  read -r client_user client_sys <"$out.time"
}

WrkFigures() {  # contender, round, workload, wrk's output, payload bytes: records a wrk run, checks its answers
  local c=$1 w=$3 line requests duration p99 bad errors first_bad
  line=$(grep '^BENCH requests=[0-9]* duration_us=[0-9]* p99_us=[0-9]* bad=[0-9]* errors=[0-9]* ' "$4") ||
    { cat "$4" >&2; Die "wrk did not report ($w ${label[$c]})"; }
  read -r requests duration p99 bad errors <<<"$(sed 's/ first_bad=.*//; s/[a-z_0-9]*=//g; s/^BENCH //' <<<"$line")"
  first_bad=${line#* first_bad=}
  [ "$requests" -gt 0 ] || { Fail "$w ${label[$c]}: no answer at all"; requests=1; }
  [ "$bad" -eq 0 ] || Fail "$w ${label[$c]}: $bad of $requests answers were not a success, the first: $first_bad"
  [ "$errors" -eq 0 ] || Fail "$w ${label[$c]}: $errors socket errors or timeouts"
  Record "$w" "$c" "$2" requests "$requests"
  Record "$w" "$c" "$2" duration_us "$duration"
  Record "$w" "$c" "$2" p99_us "$p99"
  Record "$w" "$c" "$2" bad "$bad"
  Record "$w" "$c" "$2" size "$5"
  Record "$w" "$c" "$2" threads "$wrk_threads"
  Record "$w" "$c" "$2" client_user "$client_user"
  Record "$w" "$c" "$2" client_sys "$client_sys"
  RecordServer "$w" "$c" "$2"
  RunLine "$w" "$c" "$2"
  ok_requests=$((requests - bad))
}

RunWrk() {  # contender, round, workload, payload file, new|same
  local c=$1 w=$3 payload=$4 names=$5 out="$tmp/wrk.out" form=put size
  [ "${kind[$c]}" = sitedrop ] && form=multipart
  RunDir "$c" "$2" "$w"
  Measure "$c" TimedWrk "$out" -t"$wrk_threads" -c"$connections" -d"${seconds}s" --timeout 10s \
    -s bench/upload.lua "http://127.0.0.1:${server_port[${server[$c]}]}/" -- form=$form names="$names" \
    payload="$payload" host="$(RunHost "$c" "$names")" dir="$run_dir" marker="$marker"
  size=$(stat -c %s "$payload")
  WrkFigures "$c" "$2" "$w" "$out" "$size"
  Settle "$c" "$run_path"
  if [ "$names" = new ]; then
    CheckNewNames "$c" "$w" "$run_path" "$payload" "$ok_requests"
  else
    CheckSameName "$c" "$w" "$run_path" "$payload"
  fi
  if [ "$size" -le 65536 ]; then Keep "$run_path"; else Forget "$run_path"; fi
}

RunGet() {  # contender, round, workload, payload file: the file stored by an upload, then wrk GETs it
  local c=$1 w=$3 payload=$4 out="$tmp/wrk.out" status url
  RunDir "$c" "$2" "$w"
  Upload "$c" "$run_dir" "$payload" file.bin "$tmp/answer" >"$tmp/result"
  read -r status _ <"$tmp/result"
  AnswerOk "$c" "$status" "$tmp/answer" || Fail "$w ${label[$c]}: storing the file: answer $status: $(head -c 300 "$tmp/answer")"
  url="http://127.0.0.1:${server_port[${server[$c]}]}${web[$c]}/$run_dir/file.bin"
  status=$(curl -sS --max-time 30 -o "$tmp/got" -w '%{http_code}' "$url" || echo 000)
  if [ "$status" != 200 ] || ! cmp -s "$payload" "$tmp/got"; then
    Fail "$w ${label[$c]}: GET $url: answer $status, not the bytes stored"
  fi
  Measure "$c" TimedWrk "$out" -t"$wrk_threads" -c"$connections" -d"${seconds}s" --timeout 10s \
    -s bench/get.lua "$url"
  WrkFigures "$c" "$2" "$w" "$out" "$(stat -c %s "$payload")"
  rm -f "$tmp/got"
  Forget "$run_path"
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

RunBig() {  # contender, round[, workload]: one 256 MiB upload (the form's figure of the resumable workloads too)
  local c=$1 w=${3:-256m} status secs
  if [ "${kind[$c]}" = dd ]; then RunDd "$2"; return; fi
  RunDir "$c" "$2" "$w"
  Measure "$c" Upload "$c" "$run_dir" "$tmp/data/big.bin" big.bin "$tmp/answer" >"$tmp/result"
  read -r status secs <"$tmp/result"
  AnswerOk "$c" "$status" "$tmp/answer" || Fail "$w ${label[$c]}: answer $status: $(head -c 300 "$tmp/answer")"
  cmp -s "$tmp/data/big.bin" "$run_path/big.bin" || Fail "$w ${label[$c]}: the stored file differs from the one sent"
  Record "$w" "$c" "$2" secs "$secs"
  Record "$w" "$c" "$2" bytes "$big_bytes"
  RecordServer "$w" "$c" "$2"
  RunLine "$w" "$c" "$2"
  Forget "$run_path"
}

RunDd() {  # round: the device's pace for a durable write of the same bytes on the same file system
  local start end
  mkdir -p "$tmp/store/dd"
  start=$(date +%s%N)
  dd if="$tmp/data/big.bin" of="$tmp/store/dd/big.bin" bs=1M conv=fdatasync status=none
  end=$(date +%s%N)
  Record 256m dd "$1" secs "$(printf '%d.%09d' $(((end - start) / 1000000000)) $(((end - start) % 1000000000)))"
  Record 256m dd "$1" bytes "$big_bytes"
  RunLine 256m dd "$1"
  Forget "$tmp/store/dd"
}

ParallelUploads() {  # contender, dir value: 32 uploads of 8 MiB at once; waits for all, sets wall_ns
  local c=$1 i pids=() start
  start=$(date +%s%N)
  for ((i = 0; i < parts; i++)); do
    Upload "$c" "$2" "$tmp/data/part-$(printf %02d "$i")" "part-$(printf %02d "$i").bin" "$tmp/answer-$i" \
      >"$tmp/result-$i" &
    pids+=($!)
  done
  for i in "${pids[@]}"; do wait "$i" || true; done
  wall_ns=$(($(date +%s%N) - start))
}

RunParallel() {  # contender, round
  local c=$1 w=32x8m i status wrong=0
  RunDir "$c" "$2" "$w"
  # One burst untimed first: the timed one lasts a tenth of a second, and on a server just started it
  # would also measure the first use of the server's memory (for sitedrop 32 MiB of body buffers, 8,000
  # page faults), which a server in service has long made.
  ParallelUploads "$c" "$run_dir-warm"
  Forget "$run_path-warm"
  Measure "$c" ParallelUploads "$c" "$run_dir"
  for ((i = 0; i < parts; i++)); do
    read -r status _ <"$tmp/result-$i"
    AnswerOk "$c" "$status" "$tmp/answer-$i" || wrong=$((wrong + 1))
    cmp -s "$tmp/data/part-$(printf %02d "$i")" "$run_path/part-$(printf %02d "$i").bin" || wrong=$((wrong + 1))
  done
  [ "$wrong" -eq 0 ] || Fail "$w ${label[$c]}: $wrong wrong answers or stored files (the first answer: $(head -c 200 "$tmp/answer-0"))"
  Record "$w" "$c" "$2" wall_ns "$wall_ns"
  Record "$w" "$c" "$2" bytes $((parts * part_bytes))
  Record "$w" "$c" "$2" parts "$parts"
  RecordServer "$w" "$c" "$2"
  RunLine "$w" "$c" "$2"
  rm -f "$tmp"/answer-* "$tmp"/result-*
  Forget "$run_path"
}

# The resumable uploads (tus 1.0.0): sitedrop's resumable path and @tus/server.

TusBase() {  # contender: the creation URL
  if [ "${kind[$1]}" = tuspeer ]; then
    echo "http://127.0.0.1:${server_port[tuspeer]}/files"
  else
    echo "http://127.0.0.1:${server_port[${server[$1]}]}/upload"
  fi
}

TusHeader() {  # headers file, name: the last value of the header (any case), without its line end
  sed -n "s/^$2:[[:space:]]*//Ip" "$1" | tr -d '\r' | tail -n 1
}

TusUpload() {  # contender, dir value, name, files...: one creation POST (Upload-Length: the files' sizes
  # summed), then one PATCH per file, in order, on one keep-alive connection (one curl); sets tus_secs
  # (curl's time_total of every request, summed), tus_url (the upload's URL) and tus_wrong (what went
  # wrong; empty when every answer was the protocol's)
  local c=$1 dir=$2 name=$3 base hosts=() length=0 f status secs offset=0 i=0 args=() got url_header
  shift 3
  base=$(TusBase "$c")
  if [ "${kind[$c]}" = sitedrop ]; then hosts=(-H "Host: $(RunHost "$c" tus)"); fi
  for f in "$@"; do length=$((length + $(stat -c %s "$f"))); done
  tus_wrong=""
  tus_url=""
  tus_secs=0
  read -r status secs < <(curl -sS --max-time 60 "${hosts[@]}" -H 'Tus-Resumable: 1.0.0' -H "Upload-Length: $length" \
    -H "Upload-Metadata: filename $(printf %s "$name" | base64 -w0),dir $(printf %s "$dir" | base64 -w0)" \
    -H 'Content-Length: 0' -X POST -D "$tmp/tus-post.h" -o "$tmp/tus-post.b" -w '%{http_code} %{time_total}\n' \
    "$base" || echo "000 0")
  tus_url=$(TusHeader "$tmp/tus-post.h" Location)
  if [ "$status" != 201 ] || [ -z "$tus_url" ]; then
    tus_wrong="creation: answer $status: $(head -c 300 "$tmp/tus-post.b")"
    return 0
  fi
  [[ "$tus_url" == http://* ]] || tus_url="http://127.0.0.1:${server_port[${server[$c]}]}$tus_url"
  tus_secs=$secs
  for f in "$@"; do
    [ $i -eq 0 ] || args+=(--next)
    args+=(-sS --max-time 300 "${hosts[@]}" -H 'Expect:' -H 'Tus-Resumable: 1.0.0' -H "Upload-Offset: $offset"
      -H 'Content-Type: application/offset+octet-stream' -X PATCH -T "$f" -D "$tmp/tus-patch-$i.h"
      -o "$tmp/tus-patch-$i.b" -w '%{http_code} %{time_total}\n' "$tus_url")
    offset=$((offset + $(stat -c %s "$f")))
    i=$((i + 1))
  done
  curl "${args[@]}" >"$tmp/tus-patch.out" 2>"$tmp/tus-patch.err" || true
  offset=0
  i=0
  for f in "$@"; do
    offset=$((offset + $(stat -c %s "$f")))
    read -r status secs < <(sed -n "$((i + 1))p" "$tmp/tus-patch.out")
    got=$(TusHeader "$tmp/tus-patch-$i.h" Upload-Offset)
    if [ "${status:-000}" != 204 ] || [ "$got" != "$offset" ]; then
      tus_wrong="PATCH $((i + 1)) of $#: answer ${status:-none}, Upload-Offset ${got:-none} (not $offset)" \
        "$(head -c 300 "$tmp/tus-patch-$i.b" "$tmp/tus-patch.err" 2>/dev/null)"
      break
    fi
    tus_secs=$(awk -v a="$tus_secs" -v b="$secs" 'BEGIN { printf "%.6f", a + b }')
    i=$((i + 1))
  done
  if [ -z "$tus_wrong" ] && [ "${kind[$c]}" = sitedrop ]; then
    url_header=$(TusHeader "$tmp/tus-patch-$((i - 1)).h" X-Sitedrop-Url)
    [ "$url_header" = "${web[$c]}/$dir/$name" ] || tus_wrong="the last PATCH named ${url_header:-no URL}"
  fi
  rm -f "$tmp"/tus-patch-*
}

RunTusBig() {  # contender, round, workload, files...: the 256 MiB as a resumable upload of those PATCHes
  local c=$1 round=$2 w=$3 stored
  shift 3
  RunDir "$c" "$round" "$w"
  Measure "$c" TusUpload "$c" "$run_dir" big.bin "$@"
  [ -z "$tus_wrong" ] || Fail "$w ${label[$c]}: $tus_wrong"
  if [ "${kind[$c]}" = tuspeer ]; then stored="$run_path/${tus_url##*/}"; else stored="$run_path/big.bin"; fi
  cmp -s "$tmp/data/big.bin" "$stored" || Fail "$w ${label[$c]}: the stored file differs from the one sent"
  if [ "${kind[$c]}" = sitedrop ] && [ "$(Count "${resume[$c]}")" -gt 0 ]; then
    Fail "$w ${label[$c]}: the finished upload left files in ResumeDir: $(find "${resume[$c]}" -mindepth 1 | head -n 3 | tr '\n' ' ')"
  fi
  Record "$w" "$c" "$round" secs "$tus_secs"
  Record "$w" "$c" "$round" bytes "$big_bytes"
  Record "$w" "$c" "$round" parts "$#"
  RecordServer "$w" "$c" "$round"
  RunLine "$w" "$c" "$round"
  Forget "$run_path"
}

RunTusWrk() {  # contender, round, workload: wrk's 1 KiB creations with upload, a new name each
  local c=$1 w=$3 payload=$tmp/data/1k.bin out="$tmp/wrk.out" path=/upload host_value
  if [ "${kind[$c]}" = tuspeer ]; then path=/files; host_value=${host[$c]}; else host_value=$(RunHost "$c" tus); fi
  RunDir "$c" "$2" "$w"
  Measure "$c" TimedWrk "$out" -t"$wrk_threads" -c"$connections" -d"${seconds}s" --timeout 10s \
    -s bench/upload.lua "http://127.0.0.1:${server_port[${server[$c]}]}/" -- form=tus names=new \
    payload="$payload" host="$host_value" dir="$run_dir" path="$path"
  WrkFigures "$c" "$2" "$w" "$out" "$(stat -c %s "$payload")"
  Settle "$c" "$run_path"
  if [ "${kind[$c]}" = tuspeer ]; then
    CheckTusPeerNames "$c" "$w" "$run_path" "$payload" "$ok_requests"
  else
    CheckNewNames "$c" "$w" "$run_path" "$payload" "$ok_requests"
    [ "$(Count "${resume[$c]}")" -eq 0 ] || Fail "$w ${label[$c]}: files left in ResumeDir"
  fi
  Keep "$run_path"
}

CheckTusPeerNames() {  # contender, workload, dir, payload, answers counted by wrk: @tus/server names each
  # upload by its own id (and keeps its record beside it, ID.json); the name bench/upload.lua gave it is
  # the file's first line
  local files f wrong=0 name
  files=$(Count "$3" -type f ! -name '*.json')
  if [ "$files" -lt "$5" ] || [ "$files" -gt $(($5 + connections)) ]; then
    Fail "$2 ${label[$1]}: $5 successes but $files stored files"
  fi
  [ "$files" -gt 0 ] || return 0
  while read -r f; do
    name=$(head -c 17 "$f")
    cmp -s <(ExpectedNew "$name" "$4") "$f" || wrong=$((wrong + 1))
  done < <(find "$3" -type f ! -name '*.json' | shuf -n 16)
  [ "$wrong" -eq 0 ] || Fail "$2 ${label[$1]}: $wrong of the sampled files hold other bytes than were sent"
}

# The connection loads. The probe is a normal upload of 100 kB (to the site that replaces names, so that
# every probe of a run stores the same name), sent whole from a fresh connection by bench/connload.py.

Request() {  # contender, dir value, name, body bytes, file|-: a request's raw bytes (the body from file,
  # or only its first bytes when "-": the rest is for connload.py to trickle)
  local c=$1 b="----sitedropBenchProbe" head tail
  if [ "${kind[$c]}" = sitedrop ]; then
    printf -v head -- '--%s\r\nContent-Disposition: form-data; name="dir"\r\n\r\n%s\r\n--%s\r\nContent-Disposition: form-data; name="file"; filename="%s"\r\nContent-Type: application/octet-stream\r\n\r\n' "$b" "$2" "$b" "$3"
    printf -v tail -- '\r\n--%s--\r\n' "$b"
    printf 'POST /upload HTTP/1.1\r\nHost: %s\r\nContent-Type: multipart/form-data; boundary=%s\r\nContent-Length: %d\r\n\r\n%s' \
      "$(RunHost "$c" same)" "$b" $((${#head} + $4 + ${#tail})) "$head"
    [ "$5" = - ] || { cat "$5"; printf '%s' "$tail"; }
  else
    printf 'PUT /%s/%s HTTP/1.1\r\nHost: %s\r\nContent-Length: %d\r\n\r\n' "$2" "$3" "${host[$c]}" "$4"
    [ "$5" = - ] || cat "$5"
  fi
}

ConnLoad() {  # output file, connload.py's arguments...: bounded twice, by its own deadlines and here
  local out=$1
  shift
  timeout -k 5 $((idle_deadline + slow_seconds + 120)) python3 "$repo/bench/connload.py" "$@" >"$out.raw" 2>&1 || true
}

RunLoad() {  # contender, round, workload
  local c=$1 w=$3 out="$tmp/load.out" port args=() line served
  port=${server_port[${server[$c]}]}
  RunDir "$c" "$2" "$w"
  Request "$c" "$run_dir" probe.bin "$probe_bytes" "$tmp/data/100k.bin" >"$tmp/probe.http"
  args=("$port" "$w" --probe "$tmp/probe.http" --probes 3 --path /idle.txt --host "${host[$c]}")
  if [ "${kind[$c]}" = sitedrop ]; then args+=(--ok 200 --marker "$marker"); else args+=(--ok "201,204"); fi
  case "$w" in
    idle) args+=(--connections "$idle_connections" --deadline "$idle_deadline") ;;
    slow) args+=(--addresses "$slow_addresses" --per-address "$slow_per_address" --seconds "$slow_seconds") ;;
    trickle)
      Request "$c" "$run_dir" trickle.bin "$trickle_body" - >"$tmp/trickle.http"
      args+=(--trickle "$trickle_uploads" --trickle-head "$tmp/trickle.http" --idle "$trickle_idle"
             --deadline "$idle_deadline") ;;
  esac
  Measure "$c" ConnLoad "$out" "${args[@]}"
  line=$(grep '^BENCH ' "$out.raw") || { cat "$out.raw" >&2; Die "connload.py did not report ($w ${label[$c]})"; }
  RecordFields "$w" "$c" "$2" "$line"
  RecordServer "$w" "$c" "$2"
  RunLine "$w" "$c" "$2"
  served=$(sed -n 's/.* served=\([0-9]*\) .*/\1/p' <<<"$line")
  if [ "${served:-0}" -gt 0 ] && ! cmp -s "$tmp/data/100k.bin" "$run_path/probe.bin"; then
    Fail "$w ${label[$c]}: the stored upload differs from the one sent"
  fi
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
    get-1k) RunGet "$2" "$3" "$1" "$tmp/data/1k.bin" ;;
    get-1m) RunGet "$2" "$3" "$1" "$tmp/data/1m.bin" ;;
    idle | slow | trickle) RunLoad "$2" "$3" "$1" ;;
    tus-256m | tus-8m) if [[ "$2" == *-tus || "$2" == tuspeer ]]; then
        if [ "$1" = tus-256m ]; then
          RunTusBig "$2" "$3" "$1" "$tmp/data/big.bin"
        else
          RunTusBig "$2" "$3" "$1" "$tmp"/data/part-*
        fi
      else
        RunBig "$2" "$3" "$1"
      fi ;;
    tus-1k) if [[ "$2" == *-tus || "$2" == tuspeer ]]; then
        RunTusWrk "$2" "$3" "$1"
      else
        RunWrk "$2" "$3" "$1" "$tmp/data/1k.bin" new
      fi ;;
  esac
}

ContendersOf() {  # workload: the contenders that run it
  # dd only for the 256 MiB upload; the GETs serve a file of the default site; the connection loads'
  # upload goes to the Durable=no site, so that the disk's flushes do not hide what the server does.
  # The resumable workloads: the form of this build (its figure, the one the goals compare with), the
  # resumable path of every build and @tus/server; nothing else; the other workloads take neither.
  local c
  for c in "${contenders[@]}"; do
    case "$1:${kind[$c]}:$c" in
      tus-*:sitedrop:*-tus | tus-*:tuspeer:* | tus-*:sitedrop:sd | tus-*:sitedrop:sd-nd) printf '%s ' "$c" ;;
      tus-*:*) ;;
      *:tuspeer:* | *:sitedrop:*-tus) ;;
      256m:*) printf '%s ' "$c" ;;
      *:dd:*) ;;
      get-*:sitedrop:*-nd) ;;
      idle:sitedrop:*-nd | slow:sitedrop:*-nd | trickle:sitedrop:*-nd) printf '%s ' "$c" ;;
      idle:sitedrop:* | slow:sitedrop:* | trickle:sitedrop:*) ;;
      *) printf '%s ' "$c" ;;
    esac
  done
}

WorkloadArgs() {  # workload: the server options it needs beyond SITEDROP_SERVER_ARGS
  case "$1" in
    idle | trickle) echo "$load_args" ;;
  esac
}

NginxConnections() {  # workload
  case "$1" in
    idle | slow | trickle) echo 20000 ;;
    *) echo 1024 ;;
  esac
}

# ---------------------------------------------------------------------------------------------------
# The run

scripts/deps.sh bench
for tool in nginx wrk curl cmake git python3; do command -v "$tool" >/dev/null || Die "$tool is missing"; done
# The connection loads hold 10,000 connections and more: as many descriptors as may be had, for this
# script's processes and the servers it starts (root may raise the hard limit too).
ulimit -Hn 1048576 2>/dev/null || true
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
tus=0
[[ " ${workloads[*]} " != *" tus-"* ]] || tus=1
if [ "$tus" = 1 ]; then EnsureTusPeer; fi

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
head -c "$probe_bytes" /dev/urandom >"$tmp/data/100k.bin"
# What the idle connections GET once before they wait: a small file at the root of each server's files.
mkdir -p "$tmp/store/nginx"
echo "idle" >"$tmp/store/idle.txt"
echo "idle" >"$tmp/store/nginx/idle.txt"
# Else the first runs would share the disk with the writeback of these 512 MiB.
sync -f "$tmp/data"

Say "== starting the servers"
StartSitedrop sd sitedrop "$repo/build/release" "$server_args"
if [ -n "$compare_rev" ]; then StartSitedrop cmp "sitedrop@$compare_rev" "$tmp/compare-build" "$compare_args"; fi
StartNginx
if [ "$tus" = 1 ]; then StartTusPeer; fi
contenders+=(dd)
kind[dd]="dd"
label[dd]="dd conv=fdatasync"

Say ""
Say "sitedrop benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), $(git describe --always --dirty)"
Say "machine: $(nproc) processors, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)," \
  "load $(cut -d' ' -f1-3 /proc/loadavg), kernel $(uname -r); files on $fs_type ($(df --output=source "$tmp" | tail -n 1))"
Say "rounds: $rounds, wrk: $seconds s per run; $(nginx -v 2>&1 | sed 's/.*: //'), $(wrk -v 2>&1 | head -n 1 | cut -d' ' -f1-2)," \
  "$(curl --version | head -n 1 | cut -d' ' -f1-2)"
[ "$tus" = 0 ] || Say "${server_label[tuspeer]} with @tus/file-store" \
  "$(node -p 'require("./bench/tus-peer/node_modules/@tus/file-store/package.json").version'), Node.js $(node --version)"
for s in "${!server_pids[@]}"; do
  Say "idle RSS of ${server_label[$s]} just started: $(awk -v k="${first_idle_kib[$s]}" 'BEGIN { printf "%.1f", k / 1024 }') MiB," \
    "summed over $(wc -w <<<"${server_pids[$s]}") processes"
done
Say "sitedrop-server options: --max-body $max_body --root DIR --access-log off ${server_args}"
[ -z "$compare_rev" ] || Say "sitedrop@$compare_rev options: --max-body $max_body --root DIR --access-log off ${compare_args}"
Say "descriptor limit: $(ulimit -n); for idle and trickle sitedrop-server also gets $load_args," \
  "for idle, slow and trickle nginx gets worker_connections $(NginxConnections idle)"

# What bench/report.py needs besides the runs' records.
{
  echo "rounds $rounds"
  echo "seconds $seconds"
  echo "wrk_threads $wrk_threads"
  echo "connections $connections"
  echo "idle_connections $idle_connections"
  echo "slow_addresses $slow_addresses"
  echo "slow_per_address $slow_per_address"
  echo "slow_seconds $slow_seconds"
  echo "trickle_uploads $trickle_uploads"
  echo "trickle_idle $trickle_idle"
} >"$tmp/meta.txt"
for c in "${contenders[@]}"; do echo "$c ${kind[$c]} ${label[$c]}"; done >"$tmp/contenders.txt"
for w in "${workloads[@]}"; do echo "$w $(ContendersOf "$w")"; done >"$tmp/workloads.txt"

for ((round = 1; round <= rounds; round++)); do
  Say ""
  Say "== round $round of $rounds"
  for w in "${workloads[@]}"; do
    # Each round starts with another contender, so none always runs first after a change of workload.
    read -r -a order <<<"$(ContendersOf "$w")"
    n=${#order[@]}
    for ((k = 0; k < n; k++)); do
      c=${order[$(((k + round - 1) % n))]}
      workload_args=$(WorkloadArgs "$w")
      nginx_connections=$(NginxConnections "$w")
      if [ "${kind[$c]}" != dd ]; then Restart "${server[$c]}"; fi
      RunWorkload "$w" "$c" "$round"
    done
  done
done

Report table
if [ ${#failures[@]} -gt 0 ]; then
  Say ""
  Say "FAILED: ${#failures[@]} checks"
  for f in "${failures[@]}"; do Say "  $f"; done
  exit 1
fi
Say ""
Say "Every answer was a success and every stored file checked holds the bytes sent."
