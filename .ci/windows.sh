#!/usr/bin/env bash
# CI for the Windows build: cross-build vorlanic.dll and the test suites for
# i686 with MinGW-w64, the Microsoft-style import library vorlanic.lib with
# llvm-dlltool and a Microsoft-ABI host with clang and lld-link, and run them
# under Wine through ctest.  Every Wine run is bounded by `timeout`; a hung
# Wine must never hang CI.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

source scripts/apt.sh
export DEBIAN_FRONTEND=noninteractive
if [ "$(id -u)" = 0 ]; then
  dpkg --add-architecture i386
  vorlanic_apt_get update
  vorlanic_apt_get install -y --no-install-recommends \
    g++-mingw-w64-i686-posix wine wine32:i386 socat cmake ninja-build googletest \
    nlohmann-json3-dev clang lld llvm
fi

echo "::: GoogleTest for i686"
gtest_build=$root/build-win32-gtest
cmake -S /usr/src/googletest -B "$gtest_build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686-mingw.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$gtest_build/prefix" \
  -Dgtest_disable_pthreads=ON >/dev/null
cmake --build "$gtest_build" -j"$jobs" >/dev/null
cmake --install "$gtest_build" >/dev/null

# Header-only packages go into the same prefix, so that no directory of the
# host's own headers (/usr/include) reaches the cross compiler.
mkdir -p "$gtest_build/prefix/include" "$gtest_build/prefix/share/cmake"
cp -r /usr/include/nlohmann "$gtest_build/prefix/include/"
cp -r /usr/share/cmake/nlohmann_json "$gtest_build/prefix/share/cmake/"

echo "::: vorlanic.dll and the suites for i686"
build=$root/build-win32
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686-mingw.cmake" \
  -DCMAKE_CROSSCOMPILING_EMULATOR=wine \
  -DGTest_DIR="$gtest_build/prefix/lib/cmake/GTest" \
  -Dnlohmann_json_DIR="$gtest_build/prefix/share/cmake/nlohmann_json"
cmake --build "$build" -j"$jobs"

echo "::: the suites under Wine"
export WINEPREFIX=$build/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() { timeout 30 wineserver -k >/dev/null 2>&1 </dev/null || true; }
trap cleanup EXIT
# Warm up with every stream closed: Wine's background processes would
# otherwise hold ctest's pipes open and it would never finish.
timeout 60 wineserver -p >/dev/null 2>&1 </dev/null || true
timeout 240 wine wineboot >/dev/null 2>&1 </dev/null
timeout 1200 ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 300

# What idle COM stations cost, both designs side by side: figures for the
# log, never a failure (VORLANIC_WIN_BENCH=0 leaves them out).
if [ "${VORLANIC_WIN_BENCH:-1}" != 0 ]; then
  echo "::: idle COM stations under Wine (figures only)"
  VORLANIC_BENCH_TIMEOUT=240 bash bench/win32_idle.sh "$build" --stations 1,20 --rounds 1 \
    --seconds 2 --busy-seconds 1 || echo "(the Windows idle figures could not be taken)"
fi
