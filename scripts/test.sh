#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: a normal build, an address+undefined
# sanitizer build and a thread sanitizer build of the library's tests.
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
echo "all test builds passed"
