#!/usr/bin/env bash
# Starts a simulated unprogrammed multiturn 24-bit encoder and the programmer on it; closing the
# window stops the simulator.
set -euo pipefail
sim=$1
programmer=$2
out=$(mktemp)
"$sim" --type multiturn24 --unprogrammed --rpm 6 >"$out" &
sim_pid=$!
trap 'kill "$sim_pid" 2>/dev/null || true; rm -f "$out"' EXIT
for _ in $(seq 50); do
  [ -s "$out" ] && break
  sleep 0.1
done
device=$(head -n 1 "$out")
if [ -z "$device" ]; then
  echo "the simulator did not start" >&2
  exit 1
fi
echo "simulated encoder on $device"
"$programmer" --port "$device"
