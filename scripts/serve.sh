#!/usr/bin/env bash
# Installs what is missing, builds the extension, the server and sitedrop-check, and serves the example
# site at http://127.0.0.1:8080/: the form at /, uploads through /upload, stored files under /uploads/.
# Further arguments go to sitedrop-server (e.g. --access-log off).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
scripts/deps.sh build

build=build/serve-build
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSITEDROP_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target sitedrop sitedrop-server sitedrop-check

# The library reads its settings from the file beside it that bears its name: sitedrop.so, sitedrop.ini.
serve=build/serve
# The unfinished resumable uploads go to build/serve/resume, outside the served root site/.
mkdir -p "$serve/resume" site/uploads
rm -f "$serve/sitedrop.so"
cp "$build/src/host/sitedrop.so" "$serve/sitedrop.so"
sed -e "s|=site/|=$repo/site/|" -e "s|=$serve/|=$repo/$serve/|" site/sitedrop.ini >"$serve/sitedrop.ini"

# A body over the server's limit gets the site's own French page rather than the server's bare one; the
# stored files are served as uploaded content, so that an uploaded page runs no script on the site.
exec "$build/server/sitedrop-server" --listen 127.0.0.1:8080 --root site \
  --mount "/upload=$serve/sitedrop.so" --error-page 413=site/413.html --untrusted /uploads/ "$@"
