#!/usr/bin/env bash
# The window's instructions a reading at 115200 bit/s: cyclic_readout_bench under callgrind,
# counting inside its readings only (cyclicReadings), the window alone and with the Communication
# Log and the Position Plot open; each against its goal. Callgrind counts what the program does,
# which the machine's load does not move (the readings are paced by the simulator's wire time, so
# the window under callgrind paints as often a second as it does at full speed).
# usage: bench/window_instructions.sh [BUILD_DIR] [READINGS]
set -uo pipefail
export LC_ALL=C
build=${1:-build-release}
readings=${2:-600}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0

count() { # label goal bench-arguments...
  local label=$1 goal=$2
  shift 2
  if ! valgrind --tool=callgrind --toggle-collect=cyclicReadings --callgrind-out-file="$tmp/cg.out" \
    "$build/bench/cyclic_readout_bench" --sim "$build/ssi-encoder-sim" --readings "$readings" \
    "$@" >"$tmp/run.txt" 2>"$tmp/cg.log"; then
    echo "callgrind of the window ($label) failed:"; cat "$tmp/run.txt" "$tmp/cg.log"
    status=3
    return
  fi
  grep '^cyclic' "$tmp/run.txt"
  local ir
  ir=$(awk '/^(summary|totals):/ {print $2; exit}' "$tmp/cg.out")
  if ! awk -v ir="$ir" -v n="$readings" -v goal="$goal" \
    -v what="window instructions a reading (callgrind), $label" 'BEGIN {
      v = ir / n
      printf "goal: %-68s %6.0f  [at most %d: %s]\n", what, v, goal, (v <= goal ? "goal met" : "goal missed")
      exit !(v <= goal) }'; then
    ((status == 0)) && status=1
  fi
}

count "115200 bit/s" 40000 --speeds 115200 --monitor-speeds ''
count "115200 bit/s, log and plot open" 150000 --speeds '' --monitor-speeds 115200
exit $status
