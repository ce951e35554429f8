#!/usr/bin/env bash
# Installs a built tree into a fresh prefix, checks that the licence came
# with it, then builds and runs a C host against it twice: through pkg-config
# and through find_package(vorlanic).
#   check_install.sh BUILD_DIR WORK_DIR C_COMPILER
set -euo pipefail
build=$1 work=$2 cc=$3
here=$(cd "$(dirname "$0")" && pwd)
expected="vorlanic 1.2 from the installed tree"

rm -rf "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

echo "--- licence"
licence=$prefix/share/doc/vorlanic/LICENSE
cmp "$here/../../LICENSE" "$licence"
echo "$licence"

echo "--- pkg-config"
pc=$(find "$prefix" -name vorlanic.pc)
export PKG_CONFIG_PATH=$(dirname "$pc")
libdir=$(pkg-config --variable=libdir vorlanic)
# shellcheck disable=SC2046
"$cc" -Wall -Wextra -o "$work/host-pkg-config" "$here/host.c" \
  $(pkg-config --cflags --libs vorlanic) -Wl,-rpath,"$libdir"
out=$("$work/host-pkg-config")
echo "$out"
[ "$out" = "$expected" ]

echo "--- find_package(vorlanic)"
cmake -S "$here" -B "$work/host-cmake" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="-Wall -Wextra" >/dev/null
cmake --build "$work/host-cmake" >/dev/null
out=$("$work/host-cmake/host")
echo "$out"
[ "$out" = "$expected" ]
