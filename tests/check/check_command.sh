#!/bin/sh
# The sitedrop-check program itself: the example site's settings (paths made absolute as scripts/serve.sh
# makes them) pass with status 0, a broken file gives 1, a usage error 2.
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

sed -e "s|=site/|=$drive$source_dir/site/|" "$source_dir/site/sitedrop.ini" >"$work/sitedrop.ini"
expect "the example site's settings pass" 0 "$@" --host 127.0.0.1:8080 "$drive$work/sitedrop.ini"
grep -q 'all sound' "$work/out" || { echo "FAIL no summary line"; failures=$((failures + 1)); }
printf '[a.test]\nExtensions=jpg\n' >"$work/broken.ini"
expect "a broken file fails" 1 "$@" "$drive$work/broken.ini"
expect "no file is a usage error" 2 "$@"
expect "--help" 0 "$@" --help
[ "$failures" -eq 0 ]
