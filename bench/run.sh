#!/usr/bin/env bash
# Prints every benchmark figure of a release build with SSI_BENCH=ON.
# usage: bench/run.sh [BUILD_DIR] [READINGS]
set -uo pipefail
export LC_ALL=C
# The Python benches leave no compiled files in the tree.
export PYTHONDONTWRITEBYTECODE=1
build=${1:-build-release}
readings=${2:-500}
# `make bench` takes three pairs a readout figure and ssi-cli at 115200 bit/s, within ten
# minutes on two cores; `make bench-full` (SSI_BENCH_FULL=1) five pairs and every speed.
# The serve figures: writes a speed, pairs of the CPU a reading with its readings each; the
# 10-minute memory soak of the server runs with bench-full only (and alone: make bench-soak).
if [[ ${SSI_BENCH_FULL:-0} == 1 ]]; then
  pairs=5 cli_speeds=9600,19200,115200 write_runs=10 write_rounds=21 serve_runs=20 serve_pairs=5 serve_readings=1000
else
  pairs=3 cli_speeds=115200 write_runs=5 write_rounds=11 serve_runs=10 serve_pairs=3 serve_readings=300
fi
bin=$build/bench
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
broken=0

echo "== machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), $(date -u '+%F %H:%M UTC')"

echo
echo "== receiver: throughput over a mixed stream (Google Benchmark)"
"$bin/receiver_bench" --benchmark_min_time=0.5 || broken=1

echo
echo "== receiver: instructions per byte (callgrind, inside feedStream only) and allocations"
n=1000000
if line=$("$bin/receiver_count" "$n"); then
  echo "$line"
else
  echo "$line (allocations while receiving: goal missed)"
fi
if valgrind --tool=callgrind --toggle-collect=feedStream --callgrind-out-file="$tmp/cg.out" \
  "$bin/receiver_count" "$n" >/dev/null 2>"$tmp/cg.log"; then
  ir=$(awk '/^(summary|totals):/ {print $2; exit}' "$tmp/cg.out")
  awk -v ir="$ir" -v n="$n" 'BEGIN {
    ipb = ir / n
    printf "Ir=%d over %d bytes: %.2f instructions a byte [%s: under 20]\n", ir, n, ipb,
      (ipb < 20 ? "goal met" : "goal missed") }'
else
  echo "callgrind failed:"; cat "$tmp/cg.log"; broken=1
fi

echo
echo "== start-up of ssi-programmer (offscreen): process start to main window painted, ports listed"
probe=$bin/libstartup_probe.so
times=()
for i in 1 2 3 4 5; do
  out=$(SSI_BENCH_T0=$EPOCHREALTIME LD_PRELOAD=$probe QT_QPA_PLATFORM=offscreen \
    "$build/ssi-programmer" 2>/dev/null | grep '^startup')
  echo "run $i: $out"
  t=$(sed -n 's/.*startup_ms=\([0-9.]*\).*/\1/p' <<<"$out")
  [[ -n $t ]] && times+=("$t") || broken=1
done
if ((${#times[@]} > 0)); then
  median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  echo "start-up median: $median ms"
fi
maxrss=$( { LD_PRELOAD=$probe QT_QPA_PLATFORM=offscreen /usr/bin/time -f 'maxrss_kb=%M' \
  "$build/ssi-programmer" >/dev/null; } 2>&1 | grep '^maxrss_kb=')
echo "peak memory of the whole run (/usr/bin/time): ${maxrss#maxrss_kb=} kB"

echo
echo "== cyclic readout against ssi-encoder-sim (wire timing on), $readings readings a speed:"
echo "   the window, then ssi-cli position --follow, each followed by the yardstick on the same"
echo "   simulator at the same speed and period, $pairs pairs in turn, goals on the median ratio;"
echo "   all of them on CPU 0, so that both programs' wake-ups are of one kind; after the"
echo "   yardstick, qt_poller (its cycle on Qt's event loop alone) gives the least a Qt program pays"
echo "   (load average $(cut -d' ' -f1-3 /proc/loadavg))"
"$bin/cyclic_readout_bench" --sim "$build/ssi-encoder-sim" --readings "$readings" --pairs "$pairs" \
  --cpu 0 --yardstick "$bin/yardstick" --qt-floor "$bin/qt_poller" --cli "$build/ssi-cli" \
  --cli-speeds "$cli_speeds" |
  tee "$tmp/cyclic.txt"
status=${PIPESTATUS[0]}
((status == 0 || status == 1)) || broken=1

echo
echo "== monitor windows: instructions a reading (callgrind, inside runReadings) and allocations"
for mode in closed open open-log-cyclic; do
  if valgrind --tool=callgrind --toggle-collect=runReadings --callgrind-out-file="$tmp/mon.out" \
    "$bin/monitor_count" "$mode" 300 >"$tmp/mon.txt" 2>"$tmp/mon.log"; then
    ir=$(awk '/^(summary|totals):/ {print $2; exit}' "$tmp/mon.out")
    awk -v ir="$ir" -v m="$mode" 'BEGIN { printf "%-16s %12.0f instructions a reading\n", m, ir / 300 }'
    grep '^mode=' "$tmp/mon.txt"
  else
    echo "monitor_count $mode failed:"; cat "$tmp/mon.log"; broken=1
  fi
done

echo
echo "== the window's instructions a reading (callgrind, its readings only), 115200 bit/s"
"$(dirname "$0")/window_instructions.sh" "$build" | tee "$tmp/instructions.txt"
((PIPESTATUS[0] == 0 || PIPESTATUS[0] == 1)) || broken=1

echo
echo "== monitor windows' memory over 2 hours of cyclic reading at 90 a second (virtual time)"
"$bin/memory_soak" 2 | tee "$tmp/soak.txt"
((PIPESTATUS[0] == 0 || PIPESTATUS[0] == 1)) || broken=1

echo
echo "== ssi-cli write with verify against ssi-encoder-sim (wire timing on), $write_rounds rounds a speed:"
echo "   ssi-cli, the C program on the same frames (with the same backup, and without), a bare Qt start"
"$(dirname "$0")/cli_write_bench.sh" "$build" "$write_rounds" | tee "$tmp/cli_write.txt"
((PIPESTATUS[0] == 0)) || broken=1

echo
echo "== a write with verify from the Python client through ssi-cli serve, $serve_runs runs a speed"
echo "   (load average $(cut -d' ' -f1-3 /proc/loadavg))"
/usr/bin/python3 "$(dirname "$0")/serve_write_bench.py" "$build" "$serve_runs" | tee "$tmp/serve_write.txt"
((PIPESTATUS[0] == 0)) || broken=1

echo
echo "== ssi-cli serve: CPU a position reading, following for the Python client, against"
echo "   ssi-cli position --follow, side by side at 115200 bit/s on CPU 0, $serve_pairs pairs of $serve_readings readings"
echo "   (load average $(cut -d' ' -f1-3 /proc/loadavg))"
/usr/bin/python3 "$(dirname "$0")/serve_follow_cpu_bench.py" "$build" "$serve_pairs" "$serve_readings" |
  tee "$tmp/serve_cpu.txt"
((PIPESTATUS[0] == 0)) || broken=1

: >"$tmp/serve_soak.txt"
if [[ ${SSI_BENCH_FULL:-0} == 1 ]]; then
  echo
  echo "== ssi-cli serve: memory of 8 slots following at 50 ms for 10 minutes"
  echo "   (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  /usr/bin/python3 "$(dirname "$0")/serve_memory_soak.py" "$build" 600 | tee "$tmp/serve_soak.txt"
  ((PIPESTATUS[0] == 0 || PIPESTATUS[0] == 1)) || broken=1
fi

echo
echo "== production: encoders programmed and verified a minute with 1, 2 and 4 stations, 115200 bit/s"
"$(dirname "$0")/production_bench.sh" "$build" || broken=1

echo
echo "== line view: 1,000,000 records in PostgreSQL, 20 open pages"
"$(dirname "$0")/line_view_bench.sh" "$build" || broken=1

echo
echo "== ssi-cli position --follow over rfc2217:// (ser2net on loopback) against the pseudo-terminal"
"$(dirname "$0")/network_bench.sh" "$build" "$readings" | tee "$tmp/network.txt"
((PIPESTATUS[0] == 0)) || broken=1

echo
echo "== goals of the readout against the yardstick (load average $(cut -d' ' -f1-3 /proc/loadavg))"
cat "$tmp/cyclic.txt" "$tmp/cli_write.txt" "$tmp/serve_write.txt" "$tmp/network.txt" | sed -n 's/^goal: /  /p'
cat "$tmp/instructions.txt" "$tmp/soak.txt" "$tmp/serve_cpu.txt" "$tmp/serve_soak.txt" |
  sed -n 's/^goal: /  /p'

exit $broken
