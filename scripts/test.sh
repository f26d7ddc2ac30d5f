#!/usr/bin/env bash
# Installs what is missing, then builds and runs the tests, stage by stage:
#   normal   a normal build and every test, the end-to-end tests with it
#   asan     an address+undefined sanitizer build of the tests
#   tsan     a thread sanitizer build of the tests
#   fuzz     a minute of fuzzing the form reader and the store (SITEDROP_FUZZ_SECONDS)
#   package  the Debian package, built and installed into a throwaway root (as root)
#   windows  the Windows build's tests under Wine
#   cluster  three servers on a GlusterFS volume behind nginx, in network namespaces (as root, /dev/fuse)
# Usage: scripts/test.sh [STAGE...]
#   No stage runs them all, in the order above; else the stages named, in the order given.
#   SITEDROP_JOBS sets the parallel jobs of the builds and of ctest (default: the processor count).
set -euo pipefail
cd "$(dirname "$0")/.."

# Every stage, in the order of a full run. A new stage goes here and gets a Stage_<name> function below.
all_stages=(normal asan tsan fuzz package windows cluster)

usage() {
  sed -n '/^# Usage:/,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
  echo "stages: ${all_stages[*]}" >&2
  exit 2
}
stages=()
for arg in "$@"; do
  case "$arg" in
    -h | --help) usage ;;
  esac
  [[ " ${all_stages[*]} " == *" $arg "* ]] || { echo "unknown stage: $arg" >&2; usage; }
  stages+=("$arg")
done
[ ${#stages[@]} -gt 0 ] || stages=("${all_stages[@]}")

# Installs only what is missing: with everything there it runs no apt-get.
scripts/deps.sh test

jobs=${SITEDROP_JOBS:-$(nproc)}
run_build() {  # name, cmake options...
  local dir="build/$1"; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300)
}

Stage_normal() {
  echo "== normal build"
  run_build normal
}

Stage_asan() {
  echo "== address+undefined sanitizers"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_build asan -DSITEDROP_SANITIZE=address
}

Stage_tsan() {
  echo "== thread sanitizer"
  TSAN_OPTIONS=halt_on_error=1 run_build tsan -DSITEDROP_SANITIZE=thread
}

corpus=""
trap '[ -z "$corpus" ] || rm -rf "$corpus"' EXIT
Stage_fuzz() {
  echo "== fuzzing the form reader and the store (about a minute)"
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DSITEDROP_FUZZ=ON -DSITEDROP_SANITIZE=address \
    -DSITEDROP_BUILD_TESTS=OFF >/dev/null
  cmake --build build/fuzz -j "$jobs" --target process_upload_fuzzer
  corpus=$(mktemp -d)
  cp tests/fuzz/corpus/* "$corpus"/
  build/fuzz/tests/fuzz/process_upload_fuzzer -max_total_time="${SITEDROP_FUZZ_SECONDS:-60}" -timeout=10 \
    -artifact_prefix=build/fuzz/ -print_final_stats=1 "$corpus" 2>&1 | tail -n 12
}

Stage_package() {
  echo "== the Debian package: built by scripts/package.sh, installed into a throwaway root"
  local deb
  deb=$(scripts/package.sh | tail -n 1)
  tests/package/package_test.sh "$deb" || [ $? -eq 77 ]  # 77: skipped, not root
}

Stage_windows() {
  echo "== Windows build (mingw-w64), tests under Wine"
  export WINEDEBUG=-all WINEPREFIX="$PWD/build/windows/wineprefix"
  cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DSITEDROP_BUILD_TESTS=ON >/dev/null
  cmake --build build/windows -j "$jobs"
  # One Wine server and its system processes for the whole run, started with Wine's first start (which makes
  # the prefix, and takes a while: here, not within a test's time limit). Without it each test program
  # starts them and waits for them to wind down, and a program that starts while a wineserver is exiting
  # dies at once with no output: a test failed for nothing. Their output goes nowhere, or ctest would wait
  # for them to close its pipe. A server left by a run that was stopped is used as it is.
  wineserver -p </dev/null >/dev/null 2>&1 || true
  wine wineboot -i </dev/null >/dev/null 2>&1
  local rc=0
  (cd build/windows && ctest --output-on-failure -j "$jobs" --timeout 300) || rc=$?
  wineserver -k || true
  return "$rc"
}

Stage_cluster() {
  # Three sitedrop-servers on a GlusterFS replica-3 volume behind nginx, every host a network namespace of
  # the test's own (tests/cluster/cluster_test.sh); about a minute and a half. Needs root and /dev/fuse.
  echo "== cluster: GlusterFS replica 3, three sitedrop-servers behind nginx, in network namespaces"
  if [ "$(id -u)" -ne 0 ] || [ ! -c /dev/fuse ]; then
    echo "cluster test skipped: it needs root and /dev/fuse"
    return 0
  fi
  cmake -S . -B build/normal -G Ninja >/dev/null
  cmake --build build/normal -j "$jobs" --target sitedrop-server sitedrop
  timeout 600 tests/cluster/cluster_test.sh build/normal/server/sitedrop-server build/normal/src/host/sitedrop.so ||
    [ $? -eq 77 ]  # 77: skipped, a tool missing (it says which)
}

for stage in "${stages[@]}"; do "Stage_$stage"; done
if [ $# -eq 0 ]; then
  echo "all test builds passed"
else
  echo "passed: ${stages[*]}"
fi
