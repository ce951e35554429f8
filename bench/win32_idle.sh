#!/usr/bin/env bash
# Runs vorlanic-win-idle under Wine with as many linked COM pairs as its
# largest station count: the library's ports from COM21 on, the stations'
# from COM121 on, each pair two pseudo-terminals joined by socat.
#
#   bench/win32_idle.sh <build-win32> [vorlanic-win-idle options...]
#
# The Wine prefix is <build-win32>/wine (made on first use).  Every Wine run
# is bounded by `timeout` (the benchmark's by VORLANIC_BENCH_TIMEOUT seconds,
# default 600).
set -euo pipefail
build=$(cd "$1" && pwd)
shift
exe=$build/bench/vorlanic-win-idle.exe
[ -f "$exe" ] || { echo "no $exe: build the cross build first" >&2; exit 2; }

stations=1,20
args=()
while [ $# -gt 0 ]; do
  if [ "$1" = --stations ] && [ $# -ge 2 ]; then stations=$2; shift 2; continue; fi
  args+=("$1"); shift
done
pairs=$(tr ',' '\n' <<<"$stations" | sort -n | tail -1)
library=21 station=121

export WINEPREFIX=${WINEPREFIX:-$build/wine} WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
devices=$WINEPREFIX/dosdevices
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for ((i = 0; i < pairs; i++)); do
    rm -f "$devices/com$((library + i))" "$devices/com$((station + i))"
  done
  timeout 30 wineserver -k >/dev/null 2>&1 </dev/null || true
}
trap cleanup EXIT

timeout 60 wineserver -p >/dev/null 2>&1 </dev/null || true
timeout 240 wine wineboot >/dev/null 2>&1 </dev/null
mkdir -p "$devices"
for ((i = 0; i < pairs; i++)); do
  a=$devices/com$((station + i)) b=$devices/com$((library + i))
  rm -f "$a" "$b"
  socat "pty,raw,echo=0,link=$a" "pty,raw,echo=0,link=$b" </dev/null >/dev/null 2>&1 &
  pids+=($!)
done
for ((i = 0; i < pairs; i++)); do
  for _ in $(seq 100); do
    [ -e "$devices/com$((station + i))" ] && [ -e "$devices/com$((library + i))" ] && break
    sleep 0.05
  done
done

timeout "${VORLANIC_BENCH_TIMEOUT:-600}" wine "$exe" --library-com "$library" --station-com "$station" \
  --stations "$stations" "${args[@]}" </dev/null
