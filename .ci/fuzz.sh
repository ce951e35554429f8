#!/usr/bin/env bash
# Builds every libFuzzer target and runs each for a bounded time on a copy of
# its seed corpus.  Prints each target's executions; fails on any finding
# (the crashing input is left in build-fuzz/findings/<what>/; once fixed, it
# is kept as tests/fuzz/corpus/<what>/regression_<what>_<n>.bin, so every
# later run replays it first).  FUZZ_SECONDS sets the time per target
# (default 60).  The test suites' packages (GoogleTest, nlohmann-json) come
# from .ci/run.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
if ! command -v clang++-14 >/dev/null ||
   ! ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    source scripts/apt.sh
    vorlanic_apt_get install -y --no-install-recommends clang-14 libclang-rt-14-dev ||
      { vorlanic_apt_get update && vorlanic_apt_get install -y --no-install-recommends clang-14 libclang-rt-14-dev; }
  else
    echo "fuzz: clang-14 and libclang-rt-14-dev are needed" >&2
    exit 1
  fi
fi

# A tree configured with another compiler would drop the options below.
if [ -f build-fuzz/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++-14$' build-fuzz/CMakeCache.txt; then
  rm -rf build-fuzz
fi
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DVORLANIC_FUZZ=ON \
  -DVORLANIC_BUILD_TESTS=OFF -DVORLANIC_BUILD_EXAMPLES=OFF -DVORLANIC_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)"

targets=()
for source in tests/fuzz/fuzz_*.cpp; do
  name=$(basename "$source" .cpp)
  targets+=("${name#fuzz_}")
done

# The targets run side by side: each is one process with one worker.
pids=()
for what in "${targets[@]}"; do
  work=build-fuzz/run/$what
  rm -rf "$work" "build-fuzz/findings/$what"
  mkdir -p "$work/corpus" "build-fuzz/findings/$what"
  (
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      "build-fuzz/tests/fuzz/fuzz_$what" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="build-fuzz/findings/$what/" \
      "$work/corpus" "tests/fuzz/corpus/$what" >"$work/log" 2>&1
  ) &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  what=${targets[$i]}
  status=0
  wait "${pids[$i]}" || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "build-fuzz/run/$what/log" | tail -1)
  if [ "$status" -ne 0 ] || ls "build-fuzz/findings/$what"/* >/dev/null 2>&1; then
    echo "fuzz_$what: FINDING after ${runs:-?} executions (exit $status)"
    tail -n 60 "build-fuzz/run/$what/log"
    failed=$((failed + 1))
  else
    echo "fuzz_$what: ${runs:-?} executions in ${seconds} s, no finding"
  fi
done
passed=$(( ${#targets[@]} - failed ))
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
