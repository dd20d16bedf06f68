#!/usr/bin/env bash
# ssi-cli write with verify against ssi-encoder-sim (wire timing on), at 9600 and 115200 bit/s,
# timed from outside: spawn_clock spawns each program with the port clock preloaded, which notes
# its first byte out to the port and its last byte in (bench/port_clock.h).
#
# Each round runs, in turn: ssi-cli write; frame_replay, the least C++ program, on the frames that
# write's --log shows, keeping the same backup before the first set (written, synced, linked,
# the folder synced); frame_replay on the frames alone; and bench/qt_start, a Qt program that only
# starts and exits (the port clock loaded into it too). Every figure is the median of the rounds'
# own figures, with their range, so that a drift of the machine's speed moves both sides of each:
#   exchanges      each value asked once before the sets, the values set read back, a backup kept
#   spawn to first byte out, minus the bare Qt start and exit of the same round: goal 1.5 ms
#   first byte out to last byte in / frame_replay's with the same backup: goal 1.02 (beside it,
#                  against the frames alone, for the cost of the backup)
#   spawn to exit / the wire time of the frames (bytes x 10 bits / bit/s): goal 1.05 at 9600,
#                  1.5 at 115200; frame_replay's from spawn to exit beside it
# usage: bench/cli_write_bench.sh BUILD_DIR [ROUNDS]
set -uo pipefail
export LC_ALL=C
build=$1
rounds=${2:-11}
cli=$build/ssi-cli
clock=$build/bench/spawn_clock
preload=$build/bench/libport_clock.so
replay=$build/bench/frame_replay
floor=$build/bench/qt_start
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
for tool in "$clock" "$preload" "$replay" "$floor"; do
  if [[ ! -e $tool ]]; then
    echo "missing $tool (a release build with SSI_BENCH=ON)"; exit 1
  fi
done

cat >"$tmp/enc.json" <<'JSON'
{"device": "multiturn24", "output_code": "binary", "full_scale": 65536, "turns": 32}
JSON

# One figure of spawn_clock's line.
field() { sed -n "s/.* $2=\([-0-9.]*\).*/\1/p" <<<" $1"; }
# "median min max" of the numbers on standard input.
stats() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)], a[1], a[NR]}'; }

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
  rm -rf "$tmp/replay-backups" && mkdir "$tmp/replay-backups"
  : >"$tmp/rounds"
  for ((i = 0; i < rounds; i++)); do
    "$clock" "$preload" "$dev" "$tmp/figures" -- "$cli" --port "$dev" --baud "$bps" \
      --log "$tmp/frames.log" write "$tmp/enc.json" 2>"$tmp/err" >"$tmp/out"
    w=$(cat "$tmp/figures")
    if [[ $(field "$w" status) != 0 ]] || ! grep -q 'written and verified' "$tmp/out"; then
      echo "round $i: $w: $(cat "$tmp/out" "$tmp/err")"; broken=1; continue
    fi
    kept=$(grep -c "backup of the encoder's configuration" "$tmp/err")
    rb=$("$clock" "$preload" "$dev" - -- "$replay" "$dev" "$bps" "$tmp/frames.log" \
      --backup "$tmp/replay-backups")
    r=$("$clock" "$preload" "$dev" - -- "$replay" "$dev" "$bps" "$tmp/frames.log")
    q=$("$clock" "$preload" "$dev" - -- "$floor")
    if [[ $(field "$rb" status) != 0 || $(field "$r" status) != 0 || $(field "$q" status) != 0 ]]; then
      echo "round $i: frame_replay or qt_start failed: $rb / $r / $q"; broken=1; continue
    fi
    # The frames: requests (->) and answers (<-), their bytes, and which values were asked and
    # set, in order (a letter and the value's id).
    read -r bytes exchanges asked < <(awk '
      $2 == "->" || $2 == "<-" {
        n = 0
        for (i = 3; i <= NF && $i ~ /^[0-9A-F][0-9A-F]$/; i++) n++
        bytes += n
        if ($2 == "->") { exchanges++; asked = asked (asked == "" ? "" : ",") ($3 == "67" ? "g" : "s") ($4 + 0) }
      }
      END { print bytes, exchanges, asked }' "$tmp/frames.log")
    echo "$(field "$w" spawn_to_first_out_ms) $(field "$q" spawn_to_exit_ms)" \
      "$(field "$w" first_out_to_last_in_ms) $(field "$rb" first_out_to_last_in_ms)" \
      "$(field "$r" first_out_to_last_in_ms) $(field "$w" spawn_to_exit_ms)" \
      "$(field "$rb" spawn_to_exit_ms) $(field "$w" last_in_to_exit_ms) $bytes $exchanges" \
      "$asked $kept" >>"$tmp/rounds"
  done
  kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; sim_pid=
  n=$(wc -l <"$tmp/rounds")
  ((n == 0)) && continue
  col() { awk -v c="$1" '{print $c}' "$tmp/rounds" | stats; }
  # Per round: the start over the floor, the span against the replay with and without the
  # backup, the whole against the wire.
  per() { awk -v bps="$bps" "{ wire = \$9 * 10 * 1000 / bps; print $1 }" "$tmp/rounds" | stats; }
  read -r bytes exchanges asked kept < <(tail -1 "$tmp/rounds" | awk '{print $9, $10, $11, $12}')
  wire=$(awk -v n="$bytes" -v bps="$bps" 'BEGIN {printf "%.2f", n * 10 * 1000 / bps}')
  goal_total=$( ((bps == 9600)) && echo 1.05 || echo 1.5)
  awk -v bps="$bps" -v n="$n" -v bytes="$bytes" -v ex="$exchanges" -v asked="$asked" \
    -v kept="$kept" -v wire="$wire" -v goal_total="$goal_total" \
    -v first="$(col 1)" -v qt="$(col 2)" -v span="$(col 3)" -v spanb="$(col 4)" \
    -v spanr="$(col 5)" -v total="$(col 6)" -v totalr="$(col 7)" -v tail="$(col 8)" \
    -v over="$(per '$1 - $2')" -v ratio="$(per '$3 / $4')" -v ratior="$(per '$3 / $5')" \
    -v whole="$(per '$6 / wire')" -v wholer="$(per '$7 / wire')" '
    function m(s,  a) { split(s, a, " "); return a[1] }
    function range(s, f,  a) { split(s, a, " "); return sprintf(f " to " f, a[2], a[3]) }
    function verdict(v, g) { return v <= g ? "goal met" : "goal missed" }
    BEGIN {
      printf "%6d bit/s, %d rounds: %d exchanges, %d bytes, wire time %.2f ms; medians (range):\n",
             bps, n, ex, bytes, wire
      printf "        ssi-cli: spawn to first byte out %.2f ms (%s), first byte out to last byte in " \
             "%.2f ms (%s), last byte in to exit %.2f ms (%s), spawn to exit %.2f ms (%s)\n",
             m(first), range(first, "%.2f"), m(span), range(span, "%.2f"), m(tail),
             range(tail, "%.2f"), m(total), range(total, "%.2f")
      printf "        frame_replay: first byte out to last byte in %.2f ms (%s) keeping the " \
             "backup, %.2f ms (%s) without; spawn to exit %.2f ms (%s) with it\n",
             m(spanb), range(spanb, "%.2f"), m(spanr), range(spanr, "%.2f"), m(totalr),
             range(totalr, "%.2f")
      printf "        qt_start: spawn to exit %.2f ms (%s)\n", m(qt), range(qt, "%.2f")
      printf "        asked and set, in order: %s\n", asked
      # Each value asked once before the first set; after the last, the values set read back.
      split(asked, a, ","); ok = 1; sets = ""; before = ""; after = ""
      for (i = 1; i in a; i++) {
        if (substr(a[i], 1, 1) == "s") { sets = sets " " substr(a[i], 2); last = i; if (first_set == "") first_set = i }
      }
      for (i = 1; i < first_set; i++) { if (index(before " ", " " a[i] " ")) ok = 0; before = before " " a[i] }
      for (i = last + 1; i in a; i++) after = after " " substr(a[i], 2)
      if (after != sets || kept != 1 || first_set == "") ok = 0
      what = sprintf("ssi-cli write, %d exchanges: no value asked twice, backup and read-back kept, %d bit/s", ex, bps)
      printf "goal: %-86s %s\n", what, ok ? "[goal met]" : "[goal missed]"
      what = sprintf("ssi-cli write, spawn to first byte out minus a bare Qt start, %d bit/s (ms)", bps)
      printf "goal: %-86s %6.2f (%s)  [at most 1.50: %s]\n", what, m(over), range(over, "%.2f"),
             verdict(m(over), 1.5)
      what = sprintf("ssi-cli write, first byte out to last byte in / the C program, %d bit/s", bps)
      printf "goal: %-86s %6.3f (%s)  [at most 1.02: %s]\n", what, m(ratio), range(ratio, "%.3f"),
             verdict(m(ratio), 1.02)
      printf "        the same against the C program on the frames alone, without the backup: " \
             "%.3f (%s)\n", m(ratior), range(ratior, "%.3f")
      what = sprintf("ssi-cli write, spawn to exit / wire time, %d bit/s", bps)
      printf "goal: %-86s %6.3f (%s)  [at most %.2f: %s]\n", what, m(whole), range(whole, "%.3f"),
             goal_total, verdict(m(whole), goal_total)
      printf "        the C program keeping the backup, spawn to exit / wire time: %.3f (%s)\n",
             m(wholer), range(wholer, "%.3f")
    }'
done
exit $broken
