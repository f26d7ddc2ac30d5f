#!/usr/bin/env bash
# The example page's resumable uploads use tus-js-client's browser build, shipped in site/ so that the
# page needs no network: site/tus.min.js and its licence site/tus-js-client.LICENSE are, byte for byte, the
# files of the version that tests/e2e/package-lock.json pins.
# Usage: scripts/ship-tus-js.sh [--check]
#   Copies them from tests/e2e/node_modules (run `npm ci` there first); with --check, only compares them
#   and exits 1 when one differs. Another version: change it in tests/e2e/package.json, run `npm install`
#   there (the lock follows), then this script, and commit the four files.
set -euo pipefail
cd "$(dirname "$0")/.."
package=tests/e2e/node_modules/tus-js-client
[ -f "$package/package.json" ] || { echo "no $package: run npm ci in tests/e2e" >&2; exit 2; }
pairs=("$package/dist/tus.min.js" site/tus.min.js "$package/LICENSE" site/tus-js-client.LICENSE)
status=0
for ((i = 0; i < ${#pairs[@]}; i += 2)); do
  from=${pairs[i]} to=${pairs[i + 1]}
  if [ "${1:-}" = --check ]; then
    cmp -s "$from" "$to" || { echo "$to is not $from (scripts/ship-tus-js.sh refreshes it)" >&2; status=1; }
  else
    cp "$from" "$to"
  fi
done
[ "${1:-}" = --check ] || echo "site/: tus-js-client $(sed -n 's/^ *"version": "\(.*\)",$/\1/p' "$package/package.json" | head -n 1)"
exit $status
