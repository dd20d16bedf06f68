#!/usr/bin/env bash
# A production line without hardware: three simulated encoders on three pseudo-terminals, each
# swapped for a fresh one every few seconds (now and then one of the wrong type), and a production
# run of ssi-cli on them until 12 encoders were handled; then the records.
set -euo pipefail
sim=$1
cli=$2
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/encoder.json" <<'JSON'
{
  "device": "multiturn24",
  "output_code": "binary",
  "full_scale": 1048576,
  "turns": 256
}
JSON

ports=()
for i in 1 2 3; do
  "$sim" --unprogrammed --align-ms 1000 --swap-every-ms $((3000 + 700 * i)) --swap-gap-ms 1500 \
    --swap-types multiturn24,multiturn24,singleturn,multiturn24 --link "$work/line$i" \
    >"$work/sim$i.out" 2>/dev/null &
  pids+=($!)
  ports+=(--port "$work/line$i")
done
for _ in $(seq 50); do
  [ -e "$work/line1" ] && [ -e "$work/line2" ] && [ -e "$work/line3" ] && break
  sleep 0.1
done

echo "== three simulated encoders, swapped every few seconds; programming encoder.json:"
cat "$work/encoder.json"
# The line view follows the run from its first record on: http://127.0.0.1:8080/ (LINE_VIEW_PORT).
(
  while [ ! -s "$work/demo.sqlite" ]; do sleep 0.2; done
  exec "$cli" line-view --record "$work/demo.sqlite" --listen "127.0.0.1:${LINE_VIEW_PORT:-8080}"
) &
pids+=($!)
echo "== the line view: http://127.0.0.1:${LINE_VIEW_PORT:-8080}/ (from the first record on)"
echo "== ssi-cli --timeout 300 program encoder.json ${ports[*]} --count 12"
status=0
"$cli" --timeout 300 program "$work/encoder.json" "${ports[@]}" --count 12 \
  --record "$work/demo.sqlite" || status=$?
echo "== exit status $status (1: not every encoder was programmed and verified)"
echo "== ssi-cli records"
"$cli" records --record "$work/demo.sqlite"
if [ -t 0 ]; then
  read -r -p "== press Enter to stop the line view " _
fi
