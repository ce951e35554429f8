#!/usr/bin/env bash
# Runs a command with two linked COM ports in the Wine prefix: socat joins
# two pseudo-terminals, reached as COM<station> and COM<library> through
# symlinks in $WINEPREFIX/dosdevices.
#
#   with_com_pair.sh <station-number> <library-number> <command> [args...]
#
# The command sees the names in VORLANIC_STATION_COM and VORLANIC_LIBRARY_COM.
set -euo pipefail
station=$1 library=$2
shift 2
: "${WINEPREFIX:?WINEPREFIX must name the Wine prefix}"
devices=$WINEPREFIX/dosdevices
mkdir -p "$devices"
a=$devices/com$station b=$devices/com$library
rm -f "$a" "$b"

socat "pty,raw,echo=0,link=$a" "pty,raw,echo=0,link=$b" </dev/null >/dev/null 2>&1 &
socat_pid=$!
cleanup() {
  kill "$socat_pid" 2>/dev/null || true
  wait "$socat_pid" 2>/dev/null || true
  rm -f "$a" "$b"
}
trap cleanup EXIT

for _ in $(seq 100); do
  [ -e "$a" ] && [ -e "$b" ] && break
  sleep 0.05
done
if ! [ -e "$a" ] || ! [ -e "$b" ]; then
  echo "socat made no pseudo-terminal pair" >&2
  exit 1
fi

export VORLANIC_STATION_COM=COM$station VORLANIC_LIBRARY_COM=COM$library
status=0
"$@" || status=$?
exit "$status"
