#!/bin/sh
# The sitedrop-check program itself: the example site's settings (paths made absolute, and the ResumeDir
# made, as scripts/serve.sh makes them) pass with status 0, a broken file gives 1, a usage error 2.
# Usage: check_command.sh SOURCE_DIR DRIVE PROGRAM...  (DRIVE: "" or, under Wine, "Z:"; PROGRAM may start
# with the emulator)
set -u
source_dir=$1
drive=$2
shift 2
work=$(mktemp -d /tmp/sitedrop-check.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
expect() {  # name, status, then the arguments
  name=$1 want=$2
  shift 2
  "$@" >"$work/out" 2>"$work/err"
  got=$?
  if [ "$got" = "$want" ]; then echo "ok   $name"; else
    echo "FAIL $name: status $got, not $want"; cat "$work/out" "$work/err"; failures=$((failures + 1)); fi
}

mkdir -p "$source_dir/build/serve/resume"
sed -e "s|=site/|=$drive$source_dir/site/|" -e "s|=build/serve/|=$drive$source_dir/build/serve/|" \
  "$source_dir/site/sitedrop.ini" >"$work/sitedrop.ini"
expect "the example site's settings pass" 0 "$@" --host 127.0.0.1:8080 "$drive$work/sitedrop.ini"
grep -q 'all sound' "$work/out" || { echo "FAIL no summary line"; failures=$((failures + 1)); }
printf '[a.test]\nExtensions=jpg\n' >"$work/broken.ini"
expect "a broken file fails" 1 "$@" "$drive$work/broken.ini"
expect "no file is a usage error" 2 "$@"
expect "--help" 0 "$@" --help

# What a service's sandbox (ProtectSystem=strict) shows the check: DirRoot on a read-only mount, which the
# check tells from missing rights. Needs a mount namespace of its own (root, or unprivileged user namespaces).
if [ -z "$drive" ] && unshare -rm true 2>/dev/null; then
  mkdir "$work/store"
  printf '[ro.test]\nExtensions=txt\nDirRoot=%s/store/\nHttpRoot=/store/\nAllowReplace=no\nPageOk=%s\nPageError=%s\n' \
    "$work" "$source_dir/site/ok.html" "$source_dir/site/error.html" >"$work/ro.ini"
  expect "a writable DirRoot passes" 0 "$@" --root "$work" "$work/ro.ini"
  expect "a read-only mount fails" 1 unshare -rm sh -c 'mount --bind -o ro "$1" "$1" && shift && exec "$@"' sh \
    "$work/store" "$@" --root "$work" "$work/ro.ini"
  want="$work/ro.ini: [ro.test] DirRoot: $work/store/ is on a read-only file system for this process (a service's sandbox, ProtectSystem=strict, lets it write only its ReadWritePaths=): add ReadWritePaths=$work/store/ through systemctl edit sitedrop"
  if [ "$(cat "$work/out")" = "$want" ]; then echo "ok   the read-only mount's advice"; else
    echo "FAIL the read-only mount's advice:"; cat "$work/out"; failures=$((failures + 1)); fi
else
  echo "skip the read-only mount: no mount namespace here (needs root or user namespaces)"
fi
[ "$failures" -eq 0 ]
