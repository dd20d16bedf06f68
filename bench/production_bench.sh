#!/usr/bin/env bash
# Production throughput: encoders programmed and verified per minute with 1, 2 and 4 stations,
# each on its own ssi-encoder-sim at 115200 bit/s (wire timing on). Each encoder is swapped for a
# fresh one (SIGUSR1) as soon as its station has printed its line, with a gap long enough for the
# station to see it go; so the figure is one station's whole cycle: find, write, read back,
# record, notice the unplug, find the next.
# usage: bench/production_bench.sh BUILD_DIR [ENCODERS_A_STATION]
set -uo pipefail
export LC_ALL=C
build=$1
per_station=${2:-20}
timeout_ms=50 # one answer at 115200 bit/s takes about a millisecond
gap_ms=400    # longer than the station's pause (200 ms) and two silent polls
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
printf '{"device": "multiturn24", "output_code": "binary", "full_scale": 1048576, "turns": 256}\n' \
  >"$work/encoder.json"

run_stations() {
  local n=$1 i
  local -a sim_pid ports
  for ((i = 1; i <= n; i++)); do
    # A fresh encoder starts at 9600 bit/s, as a real one does; the line measured here runs at
    # 115200, so each fresh one answers at whatever speed the station's port is set to.
    "$build/ssi-encoder-sim" --swap-programmed --swap-gap-ms "$gap_ms" --link "$work/s$n-$i" \
      --any-speed >/dev/null 2>&1 &
    sim_pid[i]=$!
    pids+=($!)
  done
  for ((i = 1; i <= n; i++)); do
    for _ in $(seq 50); do [ -e "$work/s$n-$i" ] && break; sleep 0.1; done
    "$build/ssi-cli" --port "$work/s$n-$i" speed 115200 >/dev/null || return 1
    ports+=(--port "$work/s$n-$i" --station "S$i")
  done
  local count=$((n * per_station)) lines=0 t0 t1
  t0=$EPOCHREALTIME
  while IFS= read -r line; do
    if [[ $line =~ ^station\ S([0-9]+), ]]; then
      kill -USR1 "${sim_pid[${BASH_REMATCH[1]}]}"
      lines=$((lines + 1))
    fi
  done < <("$build/ssi-cli" --baud 115200 --timeout "$timeout_ms" program "$work/encoder.json" \
    "${ports[@]}" --count "$count" --record "$work/records-$n.sqlite" 2>/dev/null)
  t1=$EPOCHREALTIME
  for ((i = 1; i <= n; i++)); do kill "${sim_pid[i]}" 2>/dev/null; done
  local verified median
  # One JSON object a record: a cell of the CSV may hold commas (the configuration found before).
  verified=$("$build/ssi-cli" records --record "$work/records-$n.sqlite" --json |
    grep -c '"result":"verified"' || true)
  median=$("$build/ssi-cli" records --record "$work/records-$n.sqlite" --json |
    sed -n 's/.*"seconds":\([-0-9.eE+]*\).*/\1/p' | sort -g |
    awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  awk -v n="$n" -v c="$lines" -v v="$verified" -v t0="$t0" -v t1="$t1" -v m="$median" 'BEGIN {
    s = t1 - t0
    printf "%d station(s): %d encoders (%d verified) in %.2f s: %.1f verified a minute; " \
      "median %.3f s from found to recorded\n", n, c, v, s, v / s * 60, m }'
  echo "$lines $verified $t0 $t1" >"$work/result-$n"
}

echo "$per_station encoders a station, time-out $timeout_ms ms, swap gap $gap_ms ms"
for n in 1 2 4; do
  run_stations "$n" || { echo "$n station(s): failed"; exit 1; }
done
awk 'FNR == 1 { rate[FILENAME] = $2 / ($4 - $3) * 60 } END {
  one = rate[ARGV[1]]; four = rate[ARGV[2]]
  printf "ratio 4 stations to 1: %.2f (4.00 would be perfectly linear)\n", four / one }' \
  "$work/result-1" "$work/result-4"
