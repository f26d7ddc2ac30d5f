#!/usr/bin/env bash
# Builds sitedrop.dll for IIS (Windows x64) with Debian's mingw-w64, build/windows/src/host/sitedrop.dll, and
# the settings checker build/windows/tools/check/sitedrop-check.exe.
# Installs the cross compiler first when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh windows
cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DSITEDROP_BUILD_TESTS=OFF >/dev/null
cmake --build build/windows -j "$(nproc)"
echo "built build/windows/src/host/sitedrop.dll and build/windows/tools/check/sitedrop-check.exe"
