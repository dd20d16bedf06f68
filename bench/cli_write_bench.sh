#!/usr/bin/env bash
# ssi-cli write with verify against ssi-encoder-sim (wire timing on): time from the program's
# start to verified, against the time the frames need on the wire at 10 bits a byte.
# Beside it, the start and exit of a Qt program that does nothing else (bench/qt_start.cpp): no Qt
# program here can finish in less than that plus the wire time.
# usage: bench/cli_write_bench.sh BUILD_DIR [RUNS]
set -uo pipefail
export LC_ALL=C
build=$1
runs=${2:-10}
cli=$build/ssi-cli
tmp=$(mktemp -d)
# Every write keeps a backup; these stay with the run's own files.
export XDG_STATE_HOME="$tmp/state"
sim_pid=
cleanup() {
  [[ -n $sim_pid ]] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
broken=0

cat >"$tmp/enc.json" <<'JSON'
{"device": "multiturn24", "output_code": "binary", "full_scale": 65536, "turns": 32}
JSON

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# Milliseconds between two $EPOCHREALTIME readings.
ms_between() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.1f", (b - a) * 1000}'; }

floor=
if [[ -x $build/bench/qt_start ]]; then
  starts=()
  for ((i = 0; i < runs; i++)); do
    t0=$EPOCHREALTIME
    "$build/bench/qt_start"
    t1=$EPOCHREALTIME
    starts+=("$(ms_between "$t0" "$t1")")
  done
  floor=$(printf '%s\n' "${starts[@]}" | median)
  echo "a Qt program that only starts and exits (bench/qt_start): median $floor ms"
fi

for bps in 9600 115200; do
  "$build/ssi-encoder-sim" --type multiturn24 >"$tmp/sim.out" 2>/dev/null &
  sim_pid=$!
  for _ in $(seq 50); do [[ -s $tmp/sim.out ]] && break; sleep 0.1; done
  dev=$(head -1 "$tmp/sim.out")
  if [[ -z $dev ]]; then
    echo "the simulator did not start"; broken=1; continue
  fi
  if ((bps != 9600)) && ! "$cli" --port "$dev" speed "$bps" >/dev/null 2>&1; then
    echo "speed change to $bps failed"; broken=1
  fi
  totals=() spans=() wires=()
  for ((i = 0; i < runs; i++)); do
    t0=$EPOCHREALTIME
    "$cli" --port "$dev" --baud "$bps" --log "$tmp/frames.log" write "$tmp/enc.json" \
      >"$tmp/out" 2>"$tmp/err"
    rc=$?
    t1=$EPOCHREALTIME
    if ((rc != 0)); then
      echo "run $i: exit $rc: $(cat "$tmp/err")"; broken=1; continue
    fi
    totals+=("$(ms_between "$t0" "$t1")")
    # Log lines: ms, direction, the bytes in hex, then the meaning (which starts with a word).
    read -r span bytes frames < <(awk '
      { split($0, w, " "); if (NR == 1) first = w[1]; last = w[1]
        for (i = 3; i <= NF && $i ~ /^[0-9A-F][0-9A-F]$/; i++) n++
        f++ }
      END { print last - first, n, f }' "$tmp/frames.log")
    spans+=("$span")
    wires+=("$(awk -v n="$bytes" -v bps="$bps" 'BEGIN {printf "%.2f", n * 10 * 1000 / bps}')")
  done
  kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; sim_pid=
  ((${#totals[@]} == 0)) && continue
  total=$(printf '%s\n' "${totals[@]}" | median)
  span=$(printf '%s\n' "${spans[@]}" | median)
  wire=${wires[0]}
  goal=$( ((bps == 9600)) && echo 1.08 || echo 1.6)
  awk -v bps="$bps" -v total="$total" -v span="$span" -v wire="$wire" -v bytes="$bytes" \
    -v frames="$frames" -v runs="${#totals[@]}" -v goal="$goal" -v floor="$floor" 'BEGIN {
    printf "%6d bit/s: %d frames, %d bytes, wire time %.2f ms; start to verified median %.1f ms " \
           "(ratio %.2f); first frame to last answer median %.0f ms (ratio %.2f); %d runs\n",
           bps, frames, bytes, wire, total, total / wire, span, span / wire, runs
    if (floor != "")
      printf "        the goal allows %.1f ms over the wire time; a bare Qt start and exit takes " \
             "%.1f ms, so a Qt program cannot get below %.2f here\n",
             (goal - 1) * wire, floor, (wire + floor) / wire
    what = sprintf("ssi-cli write with verify, start to exit / wire time, %d bit/s", bps)
    printf "goal: %-68s %6.3f  [at most %.2f: %s]\n", what, total / wire, goal,
           (total / wire <= goal ? "goal met" : "goal missed") }'
done
exit $broken
