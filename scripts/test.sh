#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: a normal build, an address+undefined
# sanitizer build and a thread sanitizer build of the tests, then a minute of fuzzing, then the Debian
# package and its install, then the Windows build's tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test

jobs=$(nproc)
run_build() {  # name, cmake options...
  local dir="build/$1"; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300)
}

echo "== normal build"
run_build normal
echo "== address+undefined sanitizers"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_build asan -DSITEDROP_SANITIZE=address
echo "== thread sanitizer"
TSAN_OPTIONS=halt_on_error=1 run_build tsan -DSITEDROP_SANITIZE=thread
echo "== fuzzing the form reader and the store (about a minute)"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DSITEDROP_FUZZ=ON -DSITEDROP_SANITIZE=address \
  -DSITEDROP_BUILD_TESTS=OFF >/dev/null
cmake --build build/fuzz -j "$jobs" --target process_upload_fuzzer
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cp tests/fuzz/corpus/* "$corpus"/
build/fuzz/tests/fuzz/process_upload_fuzzer -max_total_time="${SITEDROP_FUZZ_SECONDS:-60}" -timeout=10 \
  -artifact_prefix=build/fuzz/ -print_final_stats=1 "$corpus" 2>&1 | tail -n 12

echo "== the Debian package: built by scripts/package.sh, installed into a throwaway root"
deb=$(scripts/package.sh | tail -n 1)
tests/package/package_test.sh "$deb" || [ $? -eq 77 ]  # 77: skipped, not root

echo "== Windows build (mingw-w64), tests under Wine"
export WINEDEBUG=-all WINEPREFIX="$PWD/build/windows/wineprefix"
cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DSITEDROP_BUILD_TESTS=ON >/dev/null
cmake --build build/windows -j "$jobs"
# Wine's first start makes its prefix, which takes a while: once here, not within a test's time limit.
wine wineboot -i >/dev/null 2>&1
wineserver -w
(cd build/windows && ctest --output-on-failure -j "$jobs" --timeout 300)
# ---- cluster: three sitedrop-servers on a GlusterFS replica-3 volume behind nginx, every host a network
# namespace of the test's own (tests/cluster/cluster_test.sh); about a minute and a half. Needs root and
# /dev/fuse, and the normal build above.
echo "== cluster: GlusterFS replica 3, three sitedrop-servers behind nginx, in network namespaces"
if [ "$(id -u)" -eq 0 ] && [ -c /dev/fuse ]; then
  timeout 600 tests/cluster/cluster_test.sh build/normal/server/sitedrop-server build/normal/src/host/sitedrop.so ||
    [ $? -eq 77 ]  # 77: skipped, a tool missing (it says which)
else
  echo "cluster test skipped: it needs root and /dev/fuse"
fi
# ---- end of cluster

echo "all test builds passed"
