#!/usr/bin/env bash
# Several sitedrop-servers on one GlusterFS volume, behind nginx round robin, every host a network
# namespace of its own on a bridge of our own (nothing routed out):
#
#   s1 s2 s3   10.77.0.11-13  glusterd and one brick each: a replica-3 volume; each has its own mount
#                             namespace with its own /run, /var/lib/glusterd and /var/log/glusterfs
#   w1 w2 w3   10.77.0.21-23  a FUSE mount of the volume at one path, and one sitedrop-server on :8080
#   lb         10.77.0.2      nginx on :80, round robin over the web hosts; the clients run here too
#   sw                        the bridge that joins them
#
# The checks (each prints its counts): one winner per raced name without AllowReplace, its bytes on every
# brick; twenty writers of one name with AllowReplace, every stored version one whole upload and none
# refused; a brick killed during a race and started again, every answer right, the heal complete and the
# bricks identical; a web server killed with SIGKILL while it writes, nothing left once the sweep of stale
# temporary files ran; reads of a name being replaced, no 403 and no 500.
#
# Usage: cluster_test.sh [--bench] SERVER_BINARY SITEDROP_SO
#   --bench   measure instead of checking: uploads per second of 1 KiB and 1 MiB through the balancer with
#             1, 2 and 3 web hosts, and nginx WebDAV PUT on the same mount as the reference (needs wrk)
# Needs root, /dev/fuse, glusterd, nginx and curl; exits 77 (skipped) without them. KEEP_WORK=1 keeps the
# work directory. Everything it starts runs in its namespaces and is ended by pid when it exits.
set -uo pipefail
export LC_ALL=C
bench=0
if [ "${1:-}" = --bench ]; then bench=1; shift; fi
[ $# -eq 2 ] || { echo "usage: $0 [--bench] SERVER_BINARY SITEDROP_SO" >&2; exit 2; }
server_bin=$(readlink -f "$1")
library=$(readlink -f "$2")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)  # for the bench's wrk script

skip() { echo "cluster test skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "not root"
[ -c /dev/fuse ] || skip "no /dev/fuse"
for tool in glusterd gluster nginx curl ip nsenter getfattr; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed (scripts/deps.sh test)"
done
[ "$bench" = 0 ] || command -v wrk >/dev/null 2>&1 || skip "wrk is not installed (scripts/deps.sh bench)"

# ---------------------------------------------------------------------------------------------------
# Teardown: whatever happens, every process in our namespaces is killed by pid, the mounts go with their
# mount namespaces, then the namespaces and the work directory.

prefix="sdc$(printf '%04x' $((RANDOM % 65536)))"
declare -ra hosts=(s1 s2 s3 w1 w2 w3 lb)  # read-only: the teardown walks it
declare -A addr=([s1]=10.77.0.11 [s2]=10.77.0.12 [s3]=10.77.0.13 [w1]=10.77.0.21 [w2]=10.77.0.22
  [w3]=10.77.0.23 [lb]=10.77.0.2)
declare -A anchor=()  # host: the pid whose namespaces the host's commands enter
work=$(mktemp -d /tmp/sitedrop-cluster.XXXXXX)
chmod 755 "$work"
mnt=$work/mnt  # the volume's mount point on every web host
mkdir -p "$mnt"

ns() { echo "$prefix-$1"; }
NsPids() { ip netns pids "$(ns "$1")" 2>/dev/null; }
KillHost() {  # host: every process in its network namespace
  local pid pids
  for _ in 1 2 3 4 5; do
    pids=$(NsPids "$1")
    [ -n "$pids" ] || return 0
    for pid in $pids; do kill -9 "$pid" 2>/dev/null; done
    sleep 0.2
  done
}
teardown() {
  set +e
  local h
  for h in "${hosts[@]}"; do KillHost "$h"; done
  for h in "${hosts[@]}" sw; do ip netns del "$(ns "$h")" 2>/dev/null; done
  if [ -n "${KEEP_WORK:-}" ]; then
    echo "work directory kept: $work"
  else
    # The mounts lived in the hosts' own mount namespaces; nothing is mounted below $work here.
    rm -rf --one-file-system "$work"
  fi
}
trap teardown EXIT
trap 'exit 1' INT TERM

failures=0
check() {  # name, then a command that must succeed
  local name=$1
  shift
  if "$@"; then echo "ok   $name"; else echo "FAIL $name"; failures=$((failures + 1)); fi
}
die() { echo "cluster test: $*" >&2; exit 1; }
# Runs a command on a host: in the network, mount and host-name namespaces of its anchor.
on() { local h=$1; shift; nsenter -t "${anchor[$h]}" -m -n -u "$@"; }
WaitFor() {  # seconds, what, command...: until the command succeeds
  local limit=$1 what=$2 i
  shift 2
  for ((i = 0; i < limit * 10; i++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  die "timed out after $limit s waiting for $what"
}

# ---------------------------------------------------------------------------------------------------
# The network: a bridge in a namespace of its own, one veth from it to each host, no route but the
# subnet's own.

ip netns add "$(ns sw)" || die "cannot make network namespaces"
ip -n "$(ns sw)" link add br0 type bridge
ip -n "$(ns sw)" link set br0 up
for h in "${hosts[@]}"; do
  ip netns add "$(ns "$h")"
  ip -n "$(ns sw)" link add "$h" type veth peer name eth0 netns "$(ns "$h")"
  ip -n "$(ns sw)" link set "$h" master br0 up
  ip -n "$(ns "$h")" addr add "${addr[$h]}/24" dev eth0
  ip -n "$(ns "$h")" link set eth0 up
  ip -n "$(ns "$h")" link set lo up
done

# Each host's anchor: a process in its network namespace and in a mount namespace of its own, with its
# own /run and GlusterFS state and log directories. It lives at most as long as the test may.
for h in "${hosts[@]}"; do
  d=$work/$h
  mkdir -p "$d/lib" "$d/log" "$d/run"
  cp -a /var/lib/glusterd/. "$d/lib/" 2>/dev/null
  # Web hosts get a host name of their own, as separate machines have: the temporary files' names say
  # whose they are by host name and process id.
  uts=()
  [[ $h == w* ]] && uts=(--uts)
  ip netns exec "$(ns "$h")" unshare --mount --propagation private "${uts[@]}" bash -c '
    { [ -z "$2" ] || hostname "$2"; } &&
    mount -t tmpfs tmpfs /run && mkdir -p /run/gluster &&
    mount --bind "$1/lib" /var/lib/glusterd && mount --bind "$1/log" /var/log/glusterfs &&
    exec sleep 3600' anchor "$d" "$([[ $h == w* ]] && echo "$prefix-$h")" &
  anchor[$h]=$!
  disown "$!"
done
for h in "${hosts[@]}"; do
  WaitFor 5 "the mount namespace of $h" on "$h" test -d /run/gluster
done

# ---------------------------------------------------------------------------------------------------
# GlusterFS: three glusterds, one replica-3 volume, a brick in each storage host's directory.

StartGlusterd() {  # storage host
  on "$1" glusterd --log-level WARNING || die "glusterd did not start on $1"
  WaitFor 10 "glusterd on $1" on "$1" gluster --mode=script pool list
}
gl() { on s1 timeout 60 gluster --mode=script "$@"; }
for h in s1 s2 s3; do StartGlusterd "$h"; mkdir -p "$work/$h/brick"; done
gl peer probe "${addr[s2]}" >/dev/null || die "peer probe s2 failed"
gl peer probe "${addr[s3]}" >/dev/null || die "peer probe s3 failed"
PeersConnected() { [ "$(gl peer status | grep -c 'State: Peer in Cluster (Connected)')" -eq 2 ]; }
WaitFor 20 "the storage peers" PeersConnected
gl volume create sd replica 3 "${addr[s1]}:$work/s1/brick" "${addr[s2]}:$work/s2/brick" \
  "${addr[s3]}:$work/s3/brick" force >/dev/null || die "volume create failed"
# Readers see whole files only without the client's caches of small files' bytes, and only with the
# status cache told of other clients' changes (docs/deploy.md).
ReaderOptions() {  # advised | defaults: the options that docs/deploy.md advises for readers, or GlusterFS's own
  local off=off on=on option
  [ "$1" = advised ] || { off=on; on=off; }
  for option in performance.quick-read performance.open-behind; do
    gl volume set sd "$option" "$off" >/dev/null || return 1
  done
  for option in features.cache-invalidation performance.cache-invalidation; do
    gl volume set sd "$option" "$on" >/dev/null || return 1
  done
}
ReaderOptions advised || die "volume set failed"
gl volume start sd >/dev/null || die "volume start failed"
BricksOnline() { [ "$(gl volume status sd detail | grep -c '^Online.*: Y')" -eq 3 ]; }
WaitFor 20 "the bricks" BricksOnline

for h in w1 w2 w3; do
  on "$h" mount -t glusterfs -o "backup-volfile-servers=${addr[s2]}:${addr[s3]}" "${addr[s1]}:/sd" "$mnt" ||
    die "the mount on $h failed"
done
Mounted() { on "$1" sh -c "grep -q ' $mnt fuse.glusterfs ' /proc/self/mounts"; }
for h in w1 w2 w3; do WaitFor 10 "the mount on $h" Mounted "$h"; done
echo "volume sd (replica 3) started and mounted on w1 w2 w3 at $mnt"

# ---------------------------------------------------------------------------------------------------
# The sites, the web servers and the balancer.

www=$mnt/www
mkdir -p "$work/ext"
on w1 mkdir -p "$www/uploads"
on w1 sh -c "echo cluster >'$www/index.html'"  # what the waits for a server ask for
printf 'OK %%TARGET%%\n' >"$work/ok.html"
printf 'ERROR %%ERROR%%\n' >"$work/error.html"
cp "$library" "$work/ext/sitedrop.so"
for site in keep:no:yes replace:yes:yes fast:yes:no; do
  IFS=: read -r name replace durable <<<"$site"
  printf '[%s.test]\nExtensions=*\nDirRoot=%s/uploads/\nHttpRoot=/uploads/\nAllowReplace=%s\nDurable=%s\nPageOk=%s/ok.html\nPageError=%s/error.html\nMaxsize=65536\n' \
    "$name" "$www" "$replace" "$durable" "$work" "$work"
done >"$work/ext/sitedrop.ini"

declare -A server_pid=()
StopWeb() {  # web host, signal
  local pid=${server_pid[$1]}
  kill "-$2" "$pid" 2>/dev/null
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}
StartWeb() {  # web host, further server options...
  local h=$1
  shift
  # nsenter itself becomes the server (it forks only to enter a pid namespace): $! is the server's pid.
  nsenter -t "${anchor[$h]}" -m -n -u "$server_bin" --listen "${addr[$h]}:8080" --root "$www" \
    --mount "/upload=$work/ext/sitedrop.so" --max-connections-per-client 0 --access-log "$work/$h/access.log" "$@" \
    >>"$work/$h/server.out" 2>>"$work/$h/server.err" &
  server_pid[$h]=$!
  disown "$!"  # ended by StopWeb or the teardown, quietly
  WaitFor 10 "sitedrop-server on $h" on lb curl -s -o /dev/null "http://${addr[$h]}:8080/"
}
for h in w1 w2 w3; do StartWeb "$h"; done

# The balancer: port 80 round robin over all three web hosts, 81 over w1, 82 over w1 and w2.
Upstream() {  # name, web hosts...
  local name=$1 h
  shift
  echo "upstream $name {"
  for h in "$@"; do echo "  server ${addr[$h]}:${port:-8080};"; done
  echo "  keepalive 64;"
  echo "}"
}
Proxy() {  # port, upstream
  cat <<CONF
server {
  listen ${addr[lb]}:$1;
  client_max_body_size 64m;
  location / {
    proxy_pass http://$2;
    proxy_set_header Host \$http_host;
    proxy_http_version 1.1;
    proxy_set_header Connection "";
  }
}
CONF
}
mkdir -p "$work/lb/nginx"
cat >"$work/lb/nginx/nginx.conf" <<CONF
worker_processes 4;
pid $work/lb/nginx/nginx.pid;
error_log $work/lb/nginx/error.log error;
user root root;
events { worker_connections 4096; }
http {
  access_log $work/lb/nginx/access.log;
  client_body_temp_path $work/lb/nginx/body;
  proxy_temp_path $work/lb/nginx/proxy;
  fastcgi_temp_path $work/lb/nginx/fastcgi;
  uwsgi_temp_path $work/lb/nginx/uwsgi;
  scgi_temp_path $work/lb/nginx/scgi;
$(Upstream all w1 w2 w3; Upstream one w1; Upstream two w1 w2
  port=8081 Upstream dav_all w1 w2 w3; port=8081 Upstream dav_one w1; port=8081 Upstream dav_two w1 w2
  Proxy 80 all; Proxy 81 one; Proxy 82 two; Proxy 90 dav_all; Proxy 91 dav_one; Proxy 92 dav_two)
}
CONF
on lb nginx -p "$work/lb/nginx" -e "$work/lb/nginx/error.log" -c "$work/lb/nginx/nginx.conf" ||
  die "nginx did not start on lb"
base="http://${addr[lb]}"
WaitFor 10 "the balancer" on lb curl -s -o /dev/null "$base/"
echo "three sitedrop-servers behind nginx at $base"

# ---------------------------------------------------------------------------------------------------
# Clients and what they send. Client i's file is 64 KiB of lines naming it, so a stored file shows whose
# bytes it holds and whether they are all one client's.

clients=20
mkdir -p "$work/c"
for i in $(seq 1 "$clients"); do yes "client $i" | head -c 65536 >"$work/c/client$i.bin"; done
(cd "$work/c" && md5sum client*.bin | cut -d' ' -f1) >"$work/c/sums"
WhoseFile() {  # path: the client whose whole file it holds, or nothing
  local sum
  sum=$(md5sum <"$1" | cut -d' ' -f1)
  grep -nxF "$sum" "$work/c/sums" | cut -d: -f1 | head -n 1
}
Bricks() { echo "$work/s1/brick" "$work/s2/brick" "$work/s3/brick"; }
Stored() { local b; for b in $(Bricks); do echo "$b/www/uploads"; done; }  # the sites' folder on each brick

# Race NAMES of dir DIR with every client at once, through the balancer, in groups of three names (60
# uploads at once: each library runs at most 32 requests at once and refuses more); the
# answer of client i for name n goes to $work/r/DIR/n.i.
Race() {  # host (site), dir, names...
  local site=$1 dir=$2 n i group=() args
  shift 2
  mkdir -p "$work/r/$dir"
  # The folder is made beforehand, by one mount: GlusterFS splits a folder made by several mounts at
  # the same moment (bricks holding it under different ids, the folder unreadable until an operator
  # resolves it; docs/deploy.md), and what is raced here is the names.
  on w1 mkdir -p "$www/uploads/$dir"
  RaceGroup() {
    local n i args=()
    for n in "$@"; do
      for i in $(seq 1 "$clients"); do
        args+=(--next -s -m 60 -H "Host: $site" -F "dir=$dir" -F "file=@$work/c/client$i.bin;filename=$n.bin"
          -o "$work/r/$dir/$n.$i" "$base/upload")
      done
    done
    on lb curl -s -Z --parallel-immediate --parallel-max 200 "${args[@]:1}" 2>>"$work/lb/curl.err"
  }
  for n in "$@"; do
    group+=("$n")
    if [ ${#group[@]} -eq 3 ]; then RaceGroup "${group[@]}"; group=(); fi
  done
  [ ${#group[@]} -eq 0 ] || RaceGroup "${group[@]}"
}
Answers() {  # dir, text: how many answers hold the text
  grep -laF -- "$2" "$work/r/$1"/* 2>/dev/null | wc -l
}

if [ "$bench" = 1 ]; then
  # shellcheck source=tests/cluster/cluster_bench.sh disable=SC2034
  . "$here/cluster_bench.sh"
  exit 0
fi

# ---------------------------------------------------------------------------------------------------
# 1. Without AllowReplace, 50 names raced by 20 clients each: exactly one success per name, and the
# winner's bytes on every brick.

exists=$'ERROR Ce fichier existe d\xe9j\xe0 !'
WinnerCheck() {  # dir, names...: prints the counts; fails unless every name has one winner whose bytes
  #                every brick holds and every other answer says the file exists
  local dir=$1 n ok winner b whole=0 one=0 other=0 good=0 total=0
  shift
  for n in "$@"; do
    total=$((total + 1))
    ok=$(grep -laF "OK /uploads/$dir/$n.bin" "$work/r/$dir/$n".* 2>/dev/null)
    [ "$(echo "$ok" | grep -c .)" -eq 1 ] && one=$((one + 1))
    other=$((other + $(grep -LaF -e "OK /uploads/$dir/$n.bin" -e "$exists" "$work/r/$dir/$n".* | wc -l)))
    winner=${ok##*.}
    whole=0
    for b in $(Stored); do
      [ -n "$winner" ] && cmp -s "$b/$dir/$n.bin" "$work/c/client$winner.bin" && whole=$((whole + 1))
    done
    [ "$whole" -eq 3 ] && good=$((good + 1))
  done
  echo "     $total names x $clients clients: $one with exactly one success;" \
    "$(Answers "$dir" "OK /uploads/$dir/") successes, $(Answers "$dir" "$exists") 'exists'," \
    "$other other answers; the winner's bytes on all 3 bricks for $good names"
  [ "$one" -eq "$total" ] && [ "$other" -eq 0 ] && [ "$good" -eq "$total" ] &&
    [ "$(Answers "$dir" "$exists")" -eq $((total * (clients - 1))) ]
}
names=()
for n in $(seq 1 50); do names+=("$(printf 'n%02d' "$n")"); done
started=$SECONDS
Race keep.test race "${names[@]}"
echo "     (raced in $((SECONDS - started)) s)"
check "without AllowReplace: one winner per name, its bytes on every brick" WinnerCheck race "${names[@]}"

# ---------------------------------------------------------------------------------------------------
# 2. A brick killed during such a race and started again: every answer right, the heal complete, the
# bricks identical.

BrickPid() {  # storage host: the pid of its brick process
  local p
  for p in $(NsPids "$1"); do [ "$(cat "/proc/$p/comm" 2>/dev/null)" = glusterfsd ] && echo "$p"; done
}
HealDone() {
  [ "$(gl volume heal sd info | grep -c '^Number of entries: 0$')" -eq 3 ]
}
Race keep.test heal "${names[@]}" &
race_pid=$!
sleep 2
victim=$(BrickPid s2)
[ -n "$victim" ] && kill -9 "$victim"
echo "     brick of s2 (pid ${victim:-none}) killed 2 s into the race"
wait "$race_pid"
BrickBack() {  # until the brick of s2 is online again, asking glusterd to start it every 20 s, 3 times
  local i
  for i in 1 2 3; do
    gl volume start sd force >/dev/null || echo "     volume start force failed"
    for _ in $(seq 1 200); do BricksOnline >/dev/null 2>&1 && return 0; sleep 0.1; done
    echo "     the brick of s2 is not back $((i * 20)) s after it was started"
  done
  gl volume status sd
  tail -n 20 "$work/s2/log/glusterd.log" "$work/s2/log/bricks/"*.log
  return 1
}
BrickBack || die "the brick of s2 did not come back within 60 s"
started=$SECONDS
for _ in $(seq 1 600); do HealDone && break; sleep 0.1; done
healed=$(HealDone && echo yes || echo no)
echo "     brick restarted; heal complete: $healed, in $((SECONDS - started)) s (at most 60)"
BricksIdentical() {
  local d differences
  differences=$(for d in s2 s3; do diff -r --exclude='.glusterfs*' "$work/s1/brick" "$work/$d/brick"; done | wc -l)
  echo "     differences between the bricks: $differences lines of diff -r"
  [ "$differences" -eq 0 ]
}
# What each brick still marks as to be healed on another: the replication's non-zero pending counters.
pending=$(for b in $(Bricks); do
  getfattr -R -d -m '^trusted\.afr\.' -e hex --absolute-names "$b/www" 2>/dev/null
done | grep '^trusted\.afr\.' | grep -vc '=0x0*$')
echo "     files with pending heal markers on the bricks: $pending"
check "a brick killed mid-race: one winner per name, its bytes on every brick" WinnerCheck heal "${names[@]}"
check "... the heal completes" test "$healed" = yes -a "$pending" -eq 0
check "... the bricks are identical" BricksIdentical

# ---------------------------------------------------------------------------------------------------
# 3. With AllowReplace, 20 writers on one name, 30 uploads each: every upload succeeds, every version any
# brick held was one whole upload. Meanwhile readers GET the name through the balancer: transient
# answers may be 503 with Retry-After, never 403 or 500.

rounds=30
mkdir -p "$work/r/replace" "$work/samples" "$work/gets"
# The name exists before the readers start.
on lb curl -s -m 20 -H "Host: replace.test" -F dir=replace -F "file=@$work/c/client1.bin;filename=same.bin" \
  -o /dev/null "$base/upload"
writer_pids=()
for i in $(seq 1 "$clients"); do
  on lb curl -s -m 120 -H "Host: replace.test" -F dir=replace -F "file=@$work/c/client$i.bin;filename=same.bin" \
    -o "$work/r/replace/w$i.#1" "$base/upload?[1-$rounds]" &
  writer_pids+=($!)
done
Writing() { local p; for p in "${writer_pids[@]}"; do kill -0 "$p" 2>/dev/null && return 0; done; return 1; }
# The readers: a bounded number of GETs through the balancer, status, Retry-After and bytes of each.
( on lb curl -s -m 120 -H "Host: replace.test" -o "$work/gets/get.#1" \
    -w '%{http_code} %{size_download} %header{content-length} %header{retry-after}\n' "$base/uploads/replace/same.bin?[1-2000]" \
    >"$work/gets/status" ) &
reader_pid=$!
# The sampler: the stored file on each brick, as often as it can while the writers write (bounded).
samples=0
bad_samples=0
for _ in $(seq 1 3000); do
  Writing || break
  for b in $(Stored); do
    cp "$b/replace/same.bin" "$work/samples/s" 2>/dev/null || continue
    samples=$((samples + 1))
    [ -n "$(WhoseFile "$work/samples/s")" ] || { bad_samples=$((bad_samples + 1)); cp "$work/samples/s" "$work/samples/bad$bad_samples"; }
  done
done
wait "${writer_pids[@]}"
wait "$reader_pid"
replaced=$(Answers replace "OK /uploads/replace/same.bin")
refused=$(grep -laF "ERROR" "$work/r/replace"/* | wc -l)
echo "     $clients writers x $rounds uploads: $replaced succeeded, $refused refused" \
  "($(grep -laF "Impossible de cr" "$work/r/replace"/* | wc -l) 'Impossible de créer le fichier')"
echo "     $samples samples of the stored file on the bricks: $bad_samples not one whole upload"
final_ok=0
for b in $(Stored); do [ -n "$(WhoseFile "$b/replace/same.bin")" ] && final_ok=$((final_ok + 1)); done
check "with AllowReplace: every upload succeeds" test "$replaced" -eq $((clients * rounds))
check "... every stored version is one whole upload" test "$bad_samples" -eq 0 -a "$final_ok" -eq 3
gets=$(wc -l <"$work/gets/status")
g200=$(awk '$1 == 200' "$work/gets/status" | wc -l)
g503=$(awk '$1 == 503 && NF == 4' "$work/gets/status" | wc -l)
g503bare=$(awk '$1 == 503 && NF != 4' "$work/gets/status" | wc -l)
gshort=$(awk '$1 == 200 && $2 != $3' "$work/gets/status" | wc -l)
g403=$(awk '$1 == 403' "$work/gets/status" | wc -l)
g500=$(awk '$1 == 500' "$work/gets/status" | wc -l)
gother=$((gets - g200 - g503 - g503bare - g403 - g500))
partial=0
for k in $(awk '$1 == 200 && $2 == $3 { print NR }' "$work/gets/status"); do
  [ -n "$(WhoseFile "$work/gets/get.$k")" ] || partial=$((partial + 1))
done
echo "     $gets GETs of the name while replaced: $g200 200, $g503 503 with Retry-After," \
  "$g503bare 503 without, $g403 403, $g500 500, $gother other;" \
  "$gshort 200 cut short after the header; $partial complete 200 bodies not one whole upload"

# ---------------------------------------------------------------------------------------------------
# 4. A web server killed with SIGKILL while it writes an upload: its temporary file stays on the volume
# (GlusterFS has no unnamed files) until the restarted server's sweep removes it.

TempFiles() { on "$1" find "$www/uploads/kill" -maxdepth 1 -name '.sitedrop-*.tmp' 2>/dev/null | wc -l; }
on w1 mkdir -p "$www/uploads/kill"
StopWeb w3 TERM
# Streaming the body to the extension as it comes, so the upload is written while the client sends it.
StartWeb w3 --request-buffering off
head -c $((24 << 20)) /dev/urandom >"$work/c/big.bin"
on lb curl -s -m 60 --limit-rate 4M -H "Host: replace.test" -F dir=kill -F "file=@$work/c/big.bin;filename=big.bin" \
  -o /dev/null "http://${addr[w3]}:8080/upload" &
slow_pid=$!
Writes() { [ "$(TempFiles w3)" -ge 1 ]; }
WaitFor 20 "the upload's temporary file" Writes
StopWeb w3 KILL
wait "$slow_pid" 2>/dev/null
left=$(for h in w1 w2 w3; do TempFiles "$h"; done | tr '\n' ' ')
echo "     after kill -9 of w3's server: temporary files seen on w1 w2 w3: $left"
# Another host's upload into the folder leaves it: its owner is another host and it is young.
on lb curl -s -m 20 -H "Host: replace.test" -F dir=kill -F "file=@$work/c/client1.bin;filename=w1.bin" \
  -o /dev/null "http://${addr[w1]}:8080/upload"
sleep 1
echo "     after an upload through w1: $(TempFiles w1) left (another host's, younger than the bound)"
StartWeb w3
on lb curl -s -m 20 -H "Host: replace.test" -F dir=kill -F "file=@$work/c/client1.bin;filename=w3.bin" \
  -o /dev/null "http://${addr[w3]}:8080/upload"
for _ in $(seq 1 100); do [ "$(TempFiles w3)" -eq 0 ] && break; sleep 0.1; done
left_after=$(for h in w1 w2 w3; do TempFiles "$h"; done | tr '\n' ' ')
# shellcheck disable=SC2046  # one word per brick
brick_left=$(find $(Bricks) -path '*/.glusterfs*' -prune -o -name '.sitedrop-*.tmp' -print | wc -l)  # (GlusterFS's own folders skipped)
echo "     after w3's restart and one upload through it: temporary files on w1 w2 w3: $left_after; on the bricks: $brick_left"
check "a server killed while writing: its temporary file was left" test "${left// /}" = 111
check "... and is gone after the restarted server's sweep" test "${left_after// /}" = 000 -a "$brick_left" -eq 0

# ---------------------------------------------------------------------------------------------------
# 5. Transient errors: no 403 and no 500 in any answer of the run.

all403=$(cat "$work"/w?/access.log | awk '$9 == 403' | wc -l)
all500=$(cat "$work"/w?/access.log | awk '$9 == 500' | wc -l)
all503=$(cat "$work"/w?/access.log | awk '$9 == 503' | wc -l)
echo "     answers of the web servers in this run: $(cat "$work"/w?/access.log | wc -l);" \
  "403: $all403, 500: $all500, 503: $all503"
check "no 403 for a transient error" test "$g403" -eq 0 -a "$all403" -eq 0
check "no 500" test "$g500" -eq 0 -a "$all500" -eq 0
check "GETs while replaced: no answer but 200, 503 with Retry-After, and the 403s counted" test "$g503bare" -eq 0 -a "$gother" -eq 0
check "... every complete 200 body is one whole upload" test "$partial" -eq 0

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed; logs: nginx error log and the servers' stderr follow"
  tail -n 20 "$work/lb/nginx/error.log" "$work"/w?/server.err
  echo "($SECONDS s)"
  exit 1
fi
echo "all cluster checks passed ($SECONDS s)"
