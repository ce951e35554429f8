#!/usr/bin/env bash
# Configures the project with station settings that are wrong, and with a few
# that are right: CMake must stop on each wrong one, naming the setting, and
# write each right one into the generated header.
#   check_settings.sh SOURCE_DIR WORK_DIR
set -uo pipefail
[ $# -eq 2 ] || { echo "usage: check_settings.sh SOURCE_DIR WORK_DIR" >&2; exit 2; }
source=$1 work=$2
rm -rf "$work"
mkdir -p "$work"
failed=0
n=0

# configure SETTING VALUE WANT EXPECTED: WANT is "refused" or "accepted";
# EXPECTED is a line of the configure output (refused) or of the generated
# header (accepted).
configure() {
  local setting=$1 value=$2 want=$3 expected=$4 build status=0
  n=$((n + 1))
  build=$work/$n
  cmake -S "$source" -B "$build" "-D$setting=$value" -DVORLANIC_BUILD_TESTS=OFF \
    -DVORLANIC_BUILD_EXAMPLES=OFF -DVORLANIC_BUILD_BENCHMARKS=OFF >"$build.log" 2>&1 || status=$?
  if [ "$want" = refused ]; then
    if [ "$status" -eq 0 ] || ! grep -qF -- "$expected" "$build.log"; then
      echo "$setting=\"$value\": not refused with \"$expected\" (status $status)"
      cat "$build.log"
      failed=1
    fi
  elif [ "$status" -ne 0 ] || ! grep -qF -- "$expected" "$build/generated/vorlanic_settings.h"; then
    echo "$setting=\"$value\": not accepted as \"$expected\" (status $status)"
    cat "$build.log"
    failed=1
  fi
}

guard="VORLANIC_PROGRAM_GUARD must be two hex bytes"
configure VORLANIC_PROGRAM_GUARD "0x55" refused "$guard"
configure VORLANIC_PROGRAM_GUARD "0x55,0xAA,0x00" refused "$guard"
configure VORLANIC_PROGRAM_GUARD "0x155,0xAA" refused "$guard"
configure VORLANIC_PROGRAM_GUARD "85,170" refused "$guard"
configure VORLANIC_PROGRAM_GUARD "0x55,0xAG" refused "$guard"
configure VORLANIC_PROGRAM_GUARD "" refused "$guard"
configure VORLANIC_PROGRAM_GUARD "0x00,0xff" accepted "ProgramGuard[2] = {0x00,0xff};"
configure VORLANIC_PROGRAM_GUARD "0X5, 0xFE" accepted "ProgramGuard[2] = {0X5, 0xFE};"
configure VORLANIC_EXPECTED_MAKER "VRLN" refused "VORLANIC_EXPECTED_MAKER must be 5 letters"
configure VORLANIC_EXPECTED_MODEL "VORLANIC-BS-RX240" refused \
  "VORLANIC_EXPECTED_MODEL must be 18 characters"

[ "$failed" -eq 0 ] && echo "settings: every wrong one refused, every right one written"
exit "$failed"
