#!/usr/bin/env bash
# Installs the Debian packages that sitedrop needs and the machine lacks.
#   scripts/deps.sh build   the compiler, CMake, Boost and libsystemd (for the server), ICU (names in one
#                           Unicode form), OpenSSL's libcrypto (checksums)
#   scripts/deps.sh test    the package packages, GoogleTest, clang's fuzzer runtime, curl, mingw-w64 and Wine, Chromium, Node.js,
#                           tuspy, GlusterFS and FUSE (the cluster test)
#   scripts/deps.sh windows CMake and the mingw-w64 cross compiler (the Windows build of sitedrop.dll)
#   scripts/deps.sh package the build packages and what the Debian package needs (dpkg-shlibdeps, file, go-md2man)
#   scripts/deps.sh bench   the build packages, nginx (the reference server), wrk, curl and python3 (scripts/bench.sh),
#                           perf (profiles), Node.js and npm (@tus/server, the resumable workloads' peer)
set -euo pipefail

build_packages=(g++ cmake ninja-build make libboost1.81-dev libsystemd-dev pkgconf libicu-dev libssl-dev)
package_packages=("${build_packages[@]}" dpkg-dev file go-md2man)
test_packages=("${package_packages[@]}" libgtest-dev clang libclang-rt-14-dev curl
               g++-mingw-w64-x86-64-posix wine64 chromium)
# The Windows test build compiles GoogleTest from the sources of Debian's googletest package.
test_packages+=(googletest wine)
# The resumable uploads' real-client test.
test_packages+=(python3-tuspy)
# Which server a connection reached, in the resumable uploads' test behind nginx.
test_packages+=(iproute2)
# The package's test (a throwaway Debian root booted by systemd-nspawn, the logrotate file) and the
# load-balancer test's nginx.
test_packages+=(mmdebstrap systemd-container logrotate nginx-light)
# The cluster test (tests/cluster): a GlusterFS volume, its FUSE mounts, and getfattr for the bricks.
test_packages+=(glusterfs-server glusterfs-client fuse3 attr)
windows_packages=(cmake ninja-build g++-mingw-w64-x86-64-posix)
bench_packages=("${build_packages[@]}" nginx-light wrk curl python3 linux-perf)

case "${1:-build}" in
  build) wanted=("${build_packages[@]}") ;;
  test) wanted=("${test_packages[@]}") ;;
  windows) wanted=("${windows_packages[@]}") ;;
  package) wanted=("${package_packages[@]}") ;;
  bench) wanted=("${bench_packages[@]}") ;;
  *) echo "usage: $0 [build|test|windows|package|bench]" >&2; exit 2 ;;
esac
# Node.js comes from Debian unless the machine already has it.
if [ "${1:-build}" = test ] && ! command -v npm >/dev/null 2>&1; then wanted+=(nodejs npm); fi
# The benchmark's resumable workloads start @tus/server (npm) under Node.js.
if [ "${1:-build}" = bench ] && ! command -v npm >/dev/null 2>&1; then wanted+=(nodejs npm); fi

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing: ${missing[*]}"
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
