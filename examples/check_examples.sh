#!/usr/bin/env bash
# Runs every example against the simulated station (no device named) and
# checks its exit status and the lines that show it did its work; then each
# one's --help, and each one's failure on a port that does not exist.
#   check_examples.sh EXAMPLES_DIR [BENCH_DIR]
set -uo pipefail
usage="usage: check_examples.sh EXAMPLES_DIR [BENCH_DIR]
Runs every example in EXAMPLES_DIR (build/examples) against the simulated
station and checks what it prints; with BENCH_DIR (build/bench), also the
benchmark's --help."
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "$usage" >&2
  exit 2
fi
bin=$1 bench=${2:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# run NAME STATUS COMMAND...: runs it into $work/NAME, checks the status.
run() {
  local name=$1 want=$2
  shift 2
  local status=0
  timeout 120 "$@" >"$work/$name" 2>"$work/$name.err" || status=$?
  if [ "$status" -ne "$want" ]; then
    echo "$name: exit $status, expected $want"
    cat "$work/$name" "$work/$name.err"
    failed=1
  fi
}
# expect NAME PATTERN: a line of its output matches.
expect() {
  if ! grep -qE -- "$2" "$work/$1"; then
    echo "$1: no line matches: $2"
    cat "$work/$1"
    failed=1
  fi
}
# expect_line FILE N TEXT: line N of $work/FILE is TEXT.
expect_line() {
  local line
  line=$(sed -n "$2p" "$work/$1")
  if [ "$line" != "$3" ]; then
    echo "$1: line $2 is \"$line\", expected \"$3\""
    cat "$work/$1"
    failed=1
  fi
}
# count NAME PATTERN N: exactly N lines match.
count() {
  local n
  n=$(grep -cE -- "$2" "$work/$1")
  if [ "$n" -ne "$3" ]; then
    echo "$1: $n lines match $2, expected $3"
    cat "$work/$1"
    failed=1
  fi
}

run list 0 "$bin/vorlanic-list"
expect list '^firmware: 2\.1$'
expect list '^model: Simulated base station'
expect list '^reader ID: 7$'
expect list '^state query 79: answered 0, or the query failed$'
expect list '^state query 94: answered neither 1 nor 2, or the query failed$'

run answers 0 "$bin/vorlanic-demo"
expect answers '^collection started: RES_OK \(1\): success$'
# Three answers and two hand raises, each once, named by what it is whichever
# event brought it.
count answers '^station 1: answer \{"CardID":"[0-9]+",.*"Type":"[0-9]+".*\} \(as EVENT_ANSWERS\)$' 3
expect answers '^station 1: answer \{"CardID":"0000123456","RepeatFlag":"00","Version":"1\.2","Answer":"A C "'
count answers '^station 1: hand raise \{"CardID":"000012345[89]",.*"Hand":"1"\} \(as EVENT_(ANSWERS|HANDS)\)$' 2
count answers '^station 1: (answer|hand raise) ' 5
expect answers '^collection stopped: RES_OK \(1\): success$'

run roster 0 "$bin/vorlanic-roster"
expect roster '^whitelist: 3 cards 0000123456 0000123457 9876543210$'
expect roster '^whitelist: 2 cards 0000123457 9876543210$'
expect roster '^attendance closed for 123456: RES_OK'
expect roster '^station 1: sign-in, 2 cards: 0000123456;0000123457;$'
expect roster '^station 1: sign-in, 1 cards: 9876543210;$'
expect roster '^sign-in closed: RES_OK'
printf '555001\n555002;555003\n' >"$work/cards.txt"
run roster-file 0 "$bin/vorlanic-roster" --cards "$work/cards.txt"
expect roster-file '^whitelist: 3 cards 0000555001 0000555002 0000555003$'
expect roster-file '^whitelist: 2 cards 0000555002 0000555003$'

# 5000 bytes: 39 blocks of 128 and one of 8.
head -c 5000 /dev/urandom >"$work/image.bin"
for how in upgrade program; do
  flag=()
  [ "$how" = program ] && flag=(--program)
  run "$how" 0 "$bin/vorlanic-upgrade" "${flag[@]}" "$work/image.bin"
  count "$how" '^simulated station: block at byte [0-9]+ \((128|8) bytes\) acknowledged$' 40
  for offset in 0 128 4864 4992; do
    expect "$how" "^simulated station: block at byte $offset \\("
  done
  count "$how" '^upgrade: [0-9]+ of 5000 bytes acknowledged' 40
  [ "$(grep -E '^upgrade: ' "$work/$how" | tail -1)" = "upgrade: 5000 of 5000 bytes acknowledged (100 %)" ] ||
    { echo "$how: the last progress line is not 100 %"; failed=1; }
  expect "$how" '^simulated station: 40 blocks, 5000 bytes acknowledged$'
  expect "$how" ' finished: RES_OK \(1\): success$'
done

# --help: the usage on standard output, exit 0.
helps=(vorlanic-list vorlanic-demo vorlanic-roster vorlanic-upgrade)
for example in "${helps[@]}"; do
  run "$example-help" 0 "$bin/$example" --help
  expect "$example-help" '^usage: '
done
if [ -n "$bench" ]; then
  run bench-help 0 "$bench/vorlanic-bench" --help
  expect bench-help '^usage: vorlanic-bench'
fi

# A wrong argument: what was wrong, then the usage, on standard error; exit 2.
# Each case: program|first line|arguments (split at blanks).
wrong=(
  "vorlanic-list|vorlanic-list: unknown option '--x'|--x"
  "vorlanic-list|vorlanic-list: one DEVICE only, 'COM4' is a second|COM3 COM4"
  "vorlanic-demo|vorlanic-demo: unknown option '-v'|-v"
  "vorlanic-roster|vorlanic-roster: '12ab' is not a card number (a DEVICE comes after '--')|12ab"
  "vorlanic-roster|vorlanic-roster: --cards needs a FILE|123 --cards"
  "vorlanic-roster|vorlanic-roster: '--' must be followed by exactly one DEVICE|123 --"
  "vorlanic-upgrade|vorlanic-upgrade: no IMAGE given|--program"
  "vorlanic-upgrade|vorlanic-upgrade: --type needs a value|image.bin --type"
  "vorlanic-upgrade|vorlanic-upgrade: unknown option '--force'|--force image.bin"
)
n=0
for case in "${wrong[@]}"; do
  IFS='|' read -r example first args <<<"$case"
  n=$((n + 1))
  # shellcheck disable=SC2086
  run "wrong-$n" 2 "$bin/$example" $args
  expect_line "wrong-$n.err" 1 "$first"
  expect_line "wrong-$n.err" 2 "$(head -1 "$work/$example-help")"
  [ -s "$work/wrong-$n" ] && { echo "wrong-$n: $example printed on standard output"; failed=1; }
done

# This script itself, without its arguments: the usage, exit 2.
run self-usage 2 bash "$0"
expect self-usage.err '^usage: check_examples.sh EXAMPLES_DIR'

# A port that does not exist: the failure by name, exit 1.
missing=/dev/vorlanic-no-such-port
run list-missing 1 "$bin/vorlanic-list" "$missing"
expect list-missing "^opening $missing failed: ERR_FAILED \\(-1\\)"
run answers-com 1 "$bin/vorlanic-demo" COM250
expect answers-com '^opening COM250 \(/dev/ttyS249\) failed: ERR_FAILED \(-1\)'
run roster-missing 1 "$bin/vorlanic-roster" -- "$missing"
expect roster-missing "^opening $missing failed: ERR_FAILED"
run upgrade-missing 1 "$bin/vorlanic-upgrade" "$work/image.bin" "$missing"
expect upgrade-missing "^opening $missing failed: ERR_FAILED"

[ "$failed" -eq 0 ] && echo "examples: every one did its work"
exit "$failed"
