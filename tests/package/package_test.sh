#!/usr/bin/env bash
# The Debian package: its files, conffiles and maintainer scripts, the systemd unit (systemd-analyze) and
# the logrotate file; then installed with dpkg into a throwaway Debian 12 root (mmdebstrap, from the
# machine's own apt sources), where the installed server is started once as the unit would start it, as the
# package's user, and takes an upload; then reinstalled with an edited conffile, removed and purged; then
# booted with systemd, where an older package is upgraded to this one and the service runs sandboxed.
# Usage: package_test.sh DEB. The throwaway root needs root (and unshare --mount); without them the test
# stops after the package's own checks with 77 (skipped).
set -uo pipefail
export LC_ALL=C
deb=$(realpath "$1")
cache=${SITEDROP_PACKAGE_TEST_CACHE:-$(dirname "$deb")}
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

. "$(dirname "${BASH_SOURCE[0]}")/../e2e/common.sh"
quiet() {  # file, then a command whose output goes to the file, shown when it fails
  local out=$1
  shift
  "$@" >"$out" 2>&1 || { cat "$out"; return 1; }
}

nspawn=""
leader=""
# server_pid is the job's (unshare's), pid the server's own: the server is stopped through pid. The root's
# /proc is mounted only inside the test's own mount namespace, so nothing of the host is below $work.
cleanup_first() {
  [ -n "$nspawn" ] && kill -TERM "$nspawn" 2>/dev/null && wait "$boot_job" 2>/dev/null
  [ -n "$server_pid" ] && kill "$pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  server_pid=""
}
make_work package
root=$work/root

# --- the package's files
# One line per entry: its type, owner and path, and a link's target.
dpkg-deb --contents "$deb" >"$work/contents.raw"
awk '{ line = substr($1, 1, 1) " " $2 " " substr($6, 2); if ($7 == "->") line = line " -> " $8; print line }' \
  "$work/contents.raw" >"$work/contents"
dpkg-deb --info "$deb" >"$work/info"
expected_files=(
  "- root/root /usr/sbin/sitedrop-server"
  "- root/root /usr/lib/sitedrop/sitedrop.so"
  "l root/root /usr/lib/sitedrop/sitedrop.ini -> /etc/sitedrop/sitedrop.ini"
  "- root/root /etc/sitedrop/sitedrop.ini"
  "- root/root /etc/sitedrop/ok.html"
  "- root/root /etc/sitedrop/error.html"
  "- root/root /etc/sitedrop/413.html"
  "- root/root /etc/default/sitedrop"
  "- root/root /etc/logrotate.d/sitedrop"
  "- root/root /lib/systemd/system/sitedrop.service"
  "- root/root /var/lib/sitedrop/www/index.html"
  "- root/root /var/lib/sitedrop/www/tus.min.js"
  "- root/root /var/lib/sitedrop/www/tus-js-client.LICENSE"
  "- root/root /usr/sbin/sitedrop-check-service"
  "- root/root /usr/share/man/man8/sitedrop-server.8.gz"
  "- root/root /usr/share/man/man1/sitedrop-check.1.gz"
  "- root/root /usr/share/man/man5/sitedrop.ini.5.gz"
  "- root/root /usr/share/doc/sitedrop/changelog.Debian.gz"
  "- root/root /usr/share/doc/sitedrop/README.md"
  "- root/root /usr/share/doc/sitedrop/docs/deploy.md"
  "- root/root /usr/share/doc/sitedrop/docs/server.md"
  "- root/root /usr/share/doc/sitedrop/docs/extension.md"
  "- root/root /usr/share/doc/sitedrop/docs/windows.md"
)
for f in "${expected_files[@]}"; do check "the package holds $f" grep -qxF -- "$f" "$work/contents"; done
check "sitedrop-server is executable" grep -qE '^-rwxr-xr-x .* \./usr/sbin/sitedrop-server$' "$work/contents.raw"
check "... and so is sitedrop-check-service" grep -qE '^-rwxr-xr-x .* \./usr/sbin/sitedrop-check-service$' "$work/contents.raw"
has_check=no
grep -qxF -- "- root/root /usr/bin/sitedrop-check" "$work/contents" && has_check=yes
mkdir "$work/control"
dpkg-deb --ctrl-tarfile "$deb" | tar -x -C "$work/control"
check "the conffiles are the settings, the templates and pages, the options and the logrotate file" \
  test "$(sort "$work/control/conffiles" | tr '\n' ' ')" = \
  "/etc/default/sitedrop /etc/logrotate.d/sitedrop /etc/sitedrop/413.html /etc/sitedrop/error.html /etc/sitedrop/ok.html /etc/sitedrop/sitedrop.ini "
for s in postinst prerm postrm; do
  check "$s is an executable shell script" test -x "$work/control/$s" -a "$(head -1 "$work/control/$s")" = "#!/bin/sh"
  check "... whose syntax is sound" sh -n "$work/control/$s"
done
check "it depends on the C and C++ runtimes and adduser" \
  grep -qE '^ Depends: .*adduser.*libc6 .*libstdc\+\+6' "$work/info"
version=$(dpkg-deb --field "$deb" Version)
check "the file is named sitedrop_<version>_<this machine's architecture>.deb" \
  test "$(basename "$deb")" = "sitedrop_${version}_$(dpkg --print-architecture).deb"
dpkg-deb --extract "$deb" "$work/files"
# A build from git: the project's version, the commit's time and its hash, so that a later commit's sorts
# higher (dpkg's order: apt install of a later build upgrades); the changelog starts with this build.
if [[ $version == *+git* ]]; then
  check "the version is the project's, the commit's time and its hash" \
    grep -qxE '[0-9]+(\.[0-9]+)+\+git[0-9]{14}\.[0-9a-f]{7,}' <<<"$version"
  earlier=$(sed -E 's/\+git[0-9]{14}\.[0-9a-f]+/+git20000101000000.fffffff/' <<<"$version")
  later=$(sed -E 's/\+git[0-9]{14}\.[0-9a-f]+/+git99991231235959.0000000/' <<<"$version")
  check "... above the project's version alone" dpkg --compare-versions "${version%%+*}" lt "$version"
  check "... above an earlier commit's, below a later one's" \
    sh -c 'dpkg --compare-versions "$1" lt "$2" && dpkg --compare-versions "$2" lt "$3"' sh "$earlier" "$version" "$later"
  check "the changelog's first entry is this build's" \
    test "$(zcat "$work/files/usr/share/doc/sitedrop/changelog.Debian.gz" | head -1)" = \
    "sitedrop ($version) UNRELEASED; urgency=medium"
fi
for page in man8/sitedrop-server.8 man1/sitedrop-check.1 man5/sitedrop.ini.5; do
  MANWIDTH=100 man -l "$work/files/usr/share/man/$page.gz" >"$work/page.txt" 2>"$work/page.err"
  check "the man page $page reads, without a placeholder left" \
    test -s "$work/page.txt" -a ! -s "$work/page.err" -a "$(grep -c '@[A-Z]*@' "$work/page.txt")" = 0
done
check "... sitedrop-server(8) listing the server's own options" \
  contains <(MANWIDTH=100 man -l "$work/files/usr/share/man/man8/sitedrop-server.8.gz") "--max-connections-per-client N"
unit=$work/files/lib/systemd/system/sitedrop.service
check "the unit runs as the user sitedrop" grep -qx 'User=sitedrop' "$unit"
check "... sandboxed: the system read-only" grep -qx 'ProtectSystem=strict' "$unit"
check "... writing only its state (the uploads, the unfinished resumable ones) and the log" \
  grep -qx 'ReadWritePaths=/var/lib/sitedrop /var/log/sitedrop' "$unit"
check "... no new privileges, a private /tmp" grep -qx 'NoNewPrivileges=yes' "$unit"
check "... a private /tmp" grep -qx 'PrivateTmp=yes' "$unit"
check "... and no capability but binding a low port" \
  test "$(grep -E '^(Ambient|CapabilityBounding)' "$unit" | sort | tr '\n' ' ')" = \
  "AmbientCapabilities=CAP_NET_BIND_SERVICE CapabilityBoundingSet=CAP_NET_BIND_SERVICE "
check "... its options from /etc/default/sitedrop" grep -qx 'EnvironmentFile=-/etc/default/sitedrop' "$unit"
if [ "$has_check" = yes ]; then
  check "... checking the settings, with the served root, before it starts" \
    grep -qx 'ExecStartPre=/usr/bin/sitedrop-check --root ${SITEDROP_ROOT} /etc/sitedrop/sitedrop.ini' "$unit"
fi
check "... ready once it tells systemd so" grep -qx 'Type=notify' "$unit"
check "... restarted after a crash only, not after a failed check" grep -qx 'Restart=on-abnormal' "$unit"
check "the logrotate file parses" quiet "$work/logrotate.out" logrotate --debug --state "$work/logrotate.state" \
  "$work/files/etc/logrotate.d/sitedrop"

if [ "$(id -u)" -ne 0 ] || ! unshare --mount true 2>/dev/null; then
  echo "the throwaway root needs root and a mount namespace of its own; skipped"
  [ "$failures" -eq 0 ] && exit 77
  exit 1
fi

# --- a throwaway Debian root: the apt variant (essential packages and apt) with adduser, and systemd as a
# Debian 12 machine has it (for deb-systemd-helper and systemd-analyze), from the machine's own apt
# sources; kept as a tarball beside the package for the next run.
include=adduser,systemd,procps,libicu72  # libicu72: the library normalises names with ICU
base=$cache/debian-root-${include//,/-}.tar
if [ ! -s "$base" ]; then
  sources=/etc/apt/sources.list.d/debian.sources
  [ -s "$sources" ] || sources=/etc/apt/sources.list
  if ! mmdebstrap --quiet --variant=apt --mode=root --include="$include" bookworm "$cache/debian-root-new.tar" \
      "$sources" >"$work/mmdebstrap.log" 2>&1; then
    echo "FAIL mmdebstrap could not make a Debian root"
    tail -20 "$work/mmdebstrap.log"
    rm -f "$cache/debian-root-new.tar"
    exit 1
  fi
  mv "$cache/debian-root-new.tar" "$base"
fi
mkdir -p "$root"
tar -x -C "$root" -f "$base"
cp "$deb" "$root/root/sitedrop.deb"
printf HELLO >"$root/root/cat.jpg"

# Everything in the root runs in a mount namespace of its own, with its own /proc.
in_root() {  # [--userspec=USER:GROUP] command...
  local options=()
  if [[ $1 == --userspec=* ]]; then options=("$1"); shift; fi
  unshare --mount --fork --propagation private \
    sh -c 'root=$1; shift; mount -t proc proc "$root/proc" && exec chroot "$@"' sh "$root" "${options[@]}" "$root" "$@"
}

check "dpkg installs the package" quiet "$work/dpkg.out" in_root dpkg -i /root/sitedrop.deb
passwd_line=$(grep '^sitedrop:' "$root/etc/passwd")
uid=$(echo "$passwd_line" | cut -d: -f3)
check "postinst made a system user" test -n "$uid" -a "${uid:-1000}" -lt 1000
check "... that cannot log in" test "$(echo "$passwd_line" | cut -d: -f7)" = /usr/sbin/nologin
check "... owning the uploads folder" test "$(in_root stat -c %U:%G:%a /var/lib/sitedrop/www/uploads)" = sitedrop:sitedrop:755
check "... and the log folder" test "$(in_root stat -c %U:%G:%a /var/log/sitedrop)" = sitedrop:adm:750
check "... and the folder of unfinished resumable uploads" \
  test "$(in_root stat -c %U:%G:%a /var/lib/sitedrop/resume)" = sitedrop:sitedrop:700
check "... enabled the service" test -L "$root/etc/systemd/system/multi-user.target.wants/sitedrop.service"
check "systemd-analyze verify passes the installed unit" \
  quiet "$work/verify.out" in_root systemd-analyze verify --man=no /lib/systemd/system/sitedrop.service
check "the library's settings link leads to the conffile" \
  test "$(in_root readlink -f /usr/lib/sitedrop/sitedrop.ini)" = /etc/sitedrop/sitedrop.ini

# The unit's command line, with the variables of /etc/default/sitedrop, as the service's user. The
# address is a free port instead of the default, so the request names the default's Host value itself.
exec_start=$(sed -n '/^ExecStart=/,/[^\\]$/p' "$root/lib/systemd/system/sitedrop.service" |
  sed 's/^ExecStart=//; s/\\$//' | tr -s ' \n' ' ')
exec_start_pre=$(sed -n 's/^ExecStartPre=//p' "$root/lib/systemd/system/sitedrop.service")
run_as_service() {  # command line in the unit's syntax (${X} and $X are both fine for sh here)
  in_root --userspec=sitedrop:sitedrop sh -c \
    'set -a; . /etc/default/sitedrop; SITEDROP_LISTEN=127.0.0.1:0; cd /var/lib/sitedrop && exec '"$1"
}
if [ -n "$exec_start_pre" ]; then
  check "ExecStartPre passes the packaged settings" quiet "$work/pre.out" run_as_service "$exec_start_pre"
fi
start_server() {  # command line; sets server_pid (the job's), pid (the server's) and base
  run_as_service "$1" >"$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  wait_listening "$work/server.out" "FAIL the server did not start: $1" "$work/server.err"
  pid=$(pgrep -P "$(pgrep -P "$server_pid")")  # the job's shell, unshare, the server
}
stop_server() {  # SIGTERM to the server itself; unshare passes on its status
  kill -TERM "$pid"
  wait "$server_pid"
  local status=$?
  server_pid=""
  return $status
}
host='Host: 127.0.0.1:8080'
# A resumable upload (tus 1.0.0) of cat.jpg as NAME into photos: its creation, then one PATCH; prints the
# stored file. Usage: tus_upload BASE HOST NAME [PREFIX...] (PREFIX runs curl, e.g. in a namespace)
tus_upload() {
  local at=$1 host_line=$2 name=$3 location
  shift 3
  location=$("$@" curl -s -D - -o /dev/null -X POST -H "$host_line" -H 'Tus-Resumable: 1.0.0' -H 'Upload-Length: 5' \
    -H "Upload-Metadata: filename $(printf %s "$name" | base64),dir $(printf photos | base64)" "$at/upload" |
    tr -d '\r' | sed -n 's/^Location: //p')
  [ -n "$location" ] || return 0
  "$@" curl -s -o /dev/null -X PATCH -H "$host_line" -H 'Tus-Resumable: 1.0.0' -H 'Upload-Offset: 0' \
    -H 'Content-Type: application/offset+octet-stream' --data-binary @"$root/root/cat.jpg" "$at$location"
  cat "$root/var/lib/sitedrop/www/uploads/photos/$name" 2>/dev/null
}

start_server "$exec_start"
check "the installed server runs as sitedrop" test "$(stat -c %u "/proc/$pid")" = "$uid"
check "it serves the example form" contains <(curl -s -H "$host" "$base/") 'action="/upload"'
curl -s -H "$host" -F dir=photos -F file=@"$root/root/cat.jpg" "$base/upload" >"$work/page"
check "an upload through it succeeds" contains "$work/page" 'href="/uploads/photos/cat.jpg"'
check "... is stored in the storage root" test "$(cat "$root/var/lib/sitedrop/www/uploads/photos/cat.jpg" 2>/dev/null)" = HELLO
check "... owned by the service's user" test "$(in_root stat -c %U /var/lib/sitedrop/www/uploads/photos/cat.jpg)" = sitedrop
check "... and served back" test "$(curl -s -H "$host" "$base/uploads/photos/cat.jpg")" = HELLO
curl -s -H "$host" -F dir=photos -F file=@"$root/root/cat.jpg" "$base/upload" >"$work/page"
check "a second upload of the name is refused" contains "$work/page" $'Ce fichier existe d\xe9j\xe0 !'
check "the example page loads its tus-js-client" test "$(curl -s -H "$host" "$base/tus.min.js" | cmp - "$repo/site/tus.min.js" && echo same)" = same
check "a resumable upload (tus) is stored" test "$(tus_upload "$base" "$host" tus.jpg)" = HELLO
head -c 31000000 /dev/zero >"$work/huge.jpg"
check "a body over --max-body gets the example site's 413 page" \
  contains <(curl -s -H "$host" -F dir=x -F file=@"$work/huge.jpg" "$base/upload") "Fichier trop volumineux"
check "the access log is written in /var/log/sitedrop" \
  grep -qE '"POST /upload HTTP/1.1" 200 [0-9]+' "$root/var/log/sitedrop/access.log"
curl -s -o /dev/null -H 'Host: unknown.test' -F dir=x -F file=@"$root/root/cat.jpg" "$base/upload"
check "a Host without a section is named in the log with the settings file" \
  grep -qF 'unknown.test' <(grep -F /usr/lib/sitedrop/sitedrop.ini "$root/var/log/sitedrop/access.log")
# What logrotate does: move the log away, then the unit's reload (SIGHUP); the next line is in a new file.
mv "$root/var/log/sitedrop/access.log" "$root/var/log/sitedrop/access.log.1"
kill -HUP "$pid"
for _ in $(seq 50); do  # the signal is handled apart from the requests: give it a moment
  curl -s -o /dev/null -H "$host" "$base/after-rotation"
  grep -qsF '"GET /after-rotation' "$root/var/log/sitedrop/access.log" && break
  sleep 0.1
done
check "after a rotation and SIGHUP the log is written anew" \
  grep -qF '"GET /after-rotation HTTP/1.1" 404' "$root/var/log/sitedrop/access.log"
check "SIGTERM stops it with status 0" stop_server

# The library reads the settings beside the path the server loaded it from, links not resolved: through a
# linked folder that is the package's file again; a linked library reads the file beside the link.
mkdir -p "$root/srv/via-file"
ln -s /usr/lib/sitedrop "$root/srv/via-dir"
ln -s /usr/lib/sitedrop/sitedrop.so "$root/srv/via-file/sitedrop.so"
sed 's|^HttpRoot=.*|HttpRoot=/via-file/|' "$root/etc/sitedrop/sitedrop.ini" >"$root/srv/via-file/sitedrop.ini"
for via in dir file; do
  start_server "/usr/sbin/sitedrop-server --listen 127.0.0.1:0 --root /var/lib/sitedrop/www \
    --mount /upload=/srv/via-$via/sitedrop.so --access-log off"
  curl -s -H "$host" -F dir=via-$via -F file=@"$root/root/cat.jpg" "$base/upload" >"$work/page"
  expected=/uploads/via-dir/cat.jpg
  [ $via = file ] && expected=/via-file/via-file/cat.jpg
  check "loaded through a linked $via, the library reads the settings beside that path" \
    contains "$work/page" "href=\"$expected\""
  stop_server
done

# --- an edited conffile survives a reinstall; remove keeps the settings; purge takes the user and the
# log but leaves the uploaded files.
echo '; edited' >>"$root/etc/sitedrop/sitedrop.ini"
check "a reinstall succeeds" quiet "$work/dpkg.out" in_root dpkg -i /root/sitedrop.deb
check "... and keeps the edited settings" test "$(tail -1 "$root/etc/sitedrop/sitedrop.ini")" = '; edited'
check "dpkg removes the package" quiet "$work/dpkg.out" in_root dpkg --remove sitedrop
check "... and keeps its settings" test -f "$root/etc/sitedrop/sitedrop.ini" -a ! -e "$root/usr/sbin/sitedrop-server"
check "dpkg purges the package" quiet "$work/dpkg.out" in_root dpkg --purge sitedrop
check "... and its user" test -z "$(grep '^sitedrop:' "$root/etc/passwd")"
check "... its settings, its log and the unfinished resumable uploads" \
  test ! -e "$root/etc/sitedrop" -a ! -e "$root/var/log/sitedrop" -a ! -e "$root/var/lib/sitedrop/resume"
check "... but not the uploaded files" test "$(cat "$root/var/lib/sitedrop/www/uploads/photos/cat.jpg")" = HELLO
check "... and says so" contains "$work/dpkg.out" "still holds uploaded files"

# --- under a real systemd: the root booted in a container of its own (systemd-nspawn, a private network).
# An older package is installed first, as after a purge whose user had another id, and upgraded to this
# one as the README says (apt install ./...deb), keeping an edited setting; the service runs sandboxed and
# takes an upload; settings that fail the check fail the unit at once, with the checker's line in the
# journal; sitedrop-check-service sees what the service sees, drop-ins included.
if command -v systemd-nspawn >/dev/null 2>&1; then
  chown -R 4242:4242 "$root/var/lib/sitedrop/www/uploads"
  # The same package under a version below this one's.
  dpkg-deb --raw-extract "$deb" "$work/older"
  sed -i 's/^Version: .*/Version: 0.9/' "$work/older/DEBIAN/control"
  dpkg-deb --build "$work/older" "$root/root/older.deb" >/dev/null
  timeout 300 systemd-nspawn --quiet -D "$root" --machine="sitedrop-test-$$" --register=no --keep-unit \
    --private-network --console=passive -b >"$work/boot.log" 2>&1 &
  boot_job=$!
  for _ in $(seq 150); do
    nspawn=$(pgrep -P "$boot_job" -x systemd-nspawn)
    [ -n "$nspawn" ] && leader=$(pgrep -P "$nspawn" -x systemd)
    [ -n "$leader" ] && break
    sleep 0.2
  done
fi
if [ -z "$leader" ]; then
  echo "skip systemd could not boot a container here: the service under systemd is not tested"
  sed -n 1,20p "$work/boot.log" 2>/dev/null
else
  in_box() { nsenter -t "$leader" -a "$@"; }
  status_of() { nsenter -t "$leader" -n curl -s -o /dev/null -w '%{http_code}' "$1"; }
  timeout 60 nsenter -t "$leader" -a systemctl is-system-running --wait >/dev/null 2>&1
  check "dpkg installs an older package on the booted system" quiet "$work/dpkg.out" in_box dpkg -i /root/older.deb
  # Type=notify: systemd counts the service as started once the server said it listens, so the port
  # answers as soon as the postinst's start has returned.
  check "... whose postinst started the service, serving at once" test "$(status_of http://127.0.0.1:8080/)" = 200
  echo '; edited before the upgrade' >>"$root/etc/sitedrop/sitedrop.ini"
  check "apt installs this package over it" quiet "$work/apt.out" \
    in_box env DEBIAN_FRONTEND=noninteractive apt-get install -y -q /root/sitedrop.deb
  check "... upgrading it to this version" \
    test "$(in_box dpkg-query -W -f='${Version}' sitedrop)" = "$(dpkg-deb --field "$deb" Version)"
  check "... keeping the edited settings" test "$(tail -1 "$root/etc/sitedrop/sitedrop.ini")" = '; edited before the upgrade'
  check "... and the restarted service serves at once" test "$(status_of http://127.0.0.1:8080/)" = 200
  check "... and is active" in_box systemctl is-active --quiet sitedrop.service ||
    in_box journalctl -u sitedrop.service --no-pager
  answers=""
  for _ in 1 2 3; do answers+="$(in_box systemctl restart sitedrop.service; status_of http://127.0.0.1:8080/) "; done
  check "each systemctl restart returns once the server listens" test "$answers" = "200 200 200 "
  check "... as the server told systemd" test "$(in_box systemctl show -P StatusText sitedrop.service)" = serving
  main=$(in_box systemctl show -P MainPID sitedrop.service)
  check "the service runs as sitedrop" test "$(in_box stat -c %U "/proc/$main")" = sitedrop
  in_box cat "/proc/$main/status" >"$work/status"
  check "... with no capability but binding a low port" grep -qE '^CapEff:\s+0000000000000400$' "$work/status"
  check "... no new privileges" grep -qE '^NoNewPrivs:\s+1$' "$work/status"
  check "... and a system call filter" grep -qE '^Seccomp:\s+2$' "$work/status"
  in_box cat "/proc/$main/mountinfo" >"$work/mountinfo"
  mount_options() { awk -v at="$1" '$5 == at { o = $6 } END { print substr(o, 1, 2) }' "$work/mountinfo"; }
  check "... seeing the system read-only" test "$(mount_options /)" = ro
  check "... and its state (the storage root and ResumeDir on one mount) and the log writable" \
    test "$(mount_options /var/lib/sitedrop) $(mount_options /var/log/sitedrop)" = "rw rw"
  in_box systemd-analyze security --no-pager sitedrop.service >"$work/security" 2>&1
  score=$(sed -n 's/.*Overall exposure level for sitedrop.service: \([0-9.]*\).*/\1/p' "$work/security")
  echo "systemd-analyze security sitedrop.service: ${score:-no score}"
  check "systemd-analyze security rates the sandbox 2.0 or less" awk -v s="${score:-99}" 'BEGIN { exit !(s <= 2.0) }' ||
    grep '✗' "$work/security"
  check "ExecStartPre checked the settings" contains <(in_box journalctl -u sitedrop.service --no-pager) "all sound"
  nsenter -t "$leader" -n curl -s -F dir=photos -F file=@"$root/root/cat.jpg;filename=boot.jpg" \
    http://127.0.0.1:8080/upload >"$work/page"
  check "an upload through the sandboxed service is stored, in a folder left by the purged install" \
    test "$(cat "$root/var/lib/sitedrop/www/uploads/photos/boot.jpg" 2>/dev/null)" = HELLO
  # Beyond --body-buffer the body goes to an unnamed temporary file in the service's private /var/tmp.
  head -c 3000000 /dev/urandom >"$work/large.jpg"
  nsenter -t "$leader" -n curl -s -F dir=photos -F file=@"$work/large.jpg" http://127.0.0.1:8080/upload >"$work/page"
  check "... and so is one larger than the server's body buffer" \
    cmp -s "$work/large.jpg" "$root/var/lib/sitedrop/www/uploads/photos/large.jpg"
  check "... and a resumable one (tus), through the folder of unfinished uploads" \
    test "$(tus_upload http://127.0.0.1:8080 'Host: 127.0.0.1:8080' boot-tus.jpg nsenter -t "$leader" -n)" = HELLO
  mv "$root/var/log/sitedrop/access.log" "$root/var/log/sitedrop/access.log.1"
  check "systemctl reload succeeds" in_box systemctl reload sitedrop.service
  for _ in $(seq 50); do
    nsenter -t "$leader" -n curl -s -o /dev/null http://127.0.0.1:8080/after-reload
    grep -qsF '"GET /after-reload' "$root/var/log/sitedrop/access.log" && break
    sleep 0.1
  done
  check "... and reopens the access log" grep -qsF '"GET /after-reload' "$root/var/log/sitedrop/access.log"
  check "... the service active after it" in_box systemctl is-active --quiet sitedrop.service

  # A storage root outside the unit's ReadWritePaths: the service's user may write it, the sandbox does
  # not let it. (Outside the served root as well, which the check warns of besides.)
  elsewhere=/srv/elsewhere
  mkdir -p "$root$elsewhere"
  in_box chown sitedrop:sitedrop "$elsewhere"
  cp "$root/etc/sitedrop/sitedrop.ini" "$work/sitedrop.ini.sound"
  sed -i "s|^DirRoot=.*|DirRoot=$elsewhere/|" "$root/etc/sitedrop/sitedrop.ini"
  in_box sitedrop-check-service >"$work/check-service.out" 2>&1
  check "sitedrop-check-service fails the storage root that the sandbox does not let the service write" \
    test $? = 1 -a -n "$(grep -F "[127.0.0.1:8080] DirRoot: $elsewhere/" "$work/check-service.out")"
  since=$(in_box date '+%Y-%m-%d %H:%M:%S')
  check "with those settings a restart fails" test "$(in_box systemctl restart sitedrop.service 2>/dev/null; echo $?)" != 0
  sleep 5  # more than twice RestartSec: a restart loop would have started again by now
  check "... and the unit stays failed, never restarted" \
    test "$(in_box systemctl show -P ActiveState sitedrop.service) $(in_box systemctl show -P NRestarts sitedrop.service)" = "failed 0"
  in_box journalctl -u sitedrop.service --no-pager --since "$since" >"$work/journal"
  check "... the checker's line in the journal" contains "$work/journal" "[127.0.0.1:8080] DirRoot: $elsewhere/"
  check "... the check run once" \
    test "$(grep -cF "[127.0.0.1:8080] DirRoot: $elsewhere/ is on a read-only file system" "$work/journal")" = 1
  # The drop-in that the README says to add, through systemctl edit.
  mkdir -p "$root/etc/systemd/system/sitedrop.service.d"
  printf '[Service]\nReadWritePaths=%s\n' "$elsewhere" >"$root/etc/systemd/system/sitedrop.service.d/override.conf"
  in_box systemctl daemon-reload
  check "with a ReadWritePaths drop-in for it, sitedrop-check-service passes it" \
    quiet "$work/check-service.out" in_box sitedrop-check-service --host 127.0.0.1:8080
  check "... and the service starts" in_box systemctl restart sitedrop.service
  nsenter -t "$leader" -n curl -s -F dir= -F file=@"$root/root/cat.jpg;filename=there.jpg" \
    http://127.0.0.1:8080/upload >"$work/page"
  check "... storing there" test "$(cat "$root$elsewhere/there.jpg" 2>/dev/null)" = HELLO
  rm -r "$root$elsewhere" "$root/etc/systemd/system/sitedrop.service.d/override.conf"
  cp "$work/sitedrop.ini.sound" "$root/etc/sitedrop/sitedrop.ini"
  in_box systemctl daemon-reload

  # Port 80, which the unprivileged user may bind through the unit's one capability.
  sed -i 's/^SITEDROP_LISTEN=.*/SITEDROP_LISTEN=127.0.0.1:80/' "$root/etc/default/sitedrop"
  in_box systemctl restart sitedrop.service
  check "with SITEDROP_LISTEN=127.0.0.1:80 it serves port 80" test "$(status_of http://127.0.0.1/)" = 200
  check "dpkg purges it there" quiet "$work/dpkg.out" in_box dpkg --purge sitedrop
  check "... its prerm stopped the service" test -z "$(pgrep -P "$leader" -x sitedrop-server)"
  kill -TERM "$nspawn"  # the container's systemd shuts down
  wait "$boot_job"
  nspawn=""
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
