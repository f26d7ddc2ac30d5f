#!/usr/bin/env bash
# Builds the Debian package from a Release build: build/package/package/sitedrop_<version>_<arch>.deb
# (its path is the one line on standard output). Installs what is missing first.
#   sudo apt install ./build/package/package/sitedrop_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh package

build=build/package
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DSITEDROP_BUILD_TESTS=OFF -DSITEDROP_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "${SITEDROP_JOBS:-$(nproc)}" >&2
rm -f "$build"/package/sitedrop_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
ls "$PWD/$build"/package/sitedrop_*.deb
