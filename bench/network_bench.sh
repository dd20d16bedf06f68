#!/usr/bin/env bash
# ssi-cli position --follow over rfc2217:// (Debian's ser2net on the loopback address in front of
# ssi-encoder-sim's pseudo-terminal) against the same on the pseudo-terminal itself, at 9600 and
# 115200 bit/s, each at the link's shortest period. ser2net serves the device twice: as the
# README's bench configuration has it (`tcp(nodelay)`, `chardelay: false`: each answer goes on as
# it comes), and with ser2net's defaults for comparison (it holds what the device sends until the
# line has been quiet for a while, and small segments until the last one is acknowledged). Runs go pty, network, default, default, network, pty at each speed so that a
# load that changes during the runs weighs on all alike; each rate is the readings after 20 to
# settle, over the span of their own send times (the lines' ms field).
# usage: bench/network_bench.sh BUILD_DIR [READINGS]
set -uo pipefail
export LC_ALL=C
build=$1
readings=${2:-300}
warm_up=20
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

ser2net=$(PATH=/usr/sbin:/sbin:$PATH command -v ser2net)
if [[ -z $ser2net ]]; then
  echo "ser2net is not installed (apt-get install ser2net): network readout not measured"
  exit 1
fi

# Listening on the loopback address, from the kernel's table: a test connection would open the
# device as a client does.
listening() {
  local hex
  hex=$(printf '0100007F:%04X' "$1")
  awk -v l="$hex" '$2 == l && $4 == "0A" {found = 1} END {exit !found}' /proc/net/tcp
}

# Readings a second of one run: the command's lines are "ms position", ms the request's send time.
rate() {
  # ser2net may not yet have let go of the device for the connection before (two of its ports
  # serve one device): a connection that follows at once is sometimes closed before it is
  # negotiated. A second between runs is not measured.
  sleep 1
  "$build/ssi-cli" --port "$1" --baud "$2" position --follow --period "$3" \
    --count $((warm_up + readings)) 2>"$work/err" |
    awk -v w="$warm_up" 'NR == w + 1 {t0 = $1} NR > w {t1 = $1; n++}
      END { if (n > 1 && t1 > t0) printf "%.2f\n", (n - 1) * 1000 / (t1 - t0); else exit 1 }' ||
    { echo "FAILED: $(tr '\n' ' ' <"$work/err")" >&2; return 1; }
}

broken=0
for bps in 9600 115200; do
  # The shortest period the link allows (130 bit times, at least 10 ms): MinCyclePeriodMs.
  period=$((bps == 9600 ? 14 : 10))
  device=$work/sim-$bps
  "$build/ssi-encoder-sim" --link "$device" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do [[ -e $device ]] && break; sleep 0.1; done
  if ((bps != 9600)); then
    "$build/ssi-cli" --port "$device" speed "$bps" >/dev/null 2>&1 || { broken=1; continue; }
  fi
  port=$((20000 + RANDOM % 30000))
  cat >"$work/ser2net-$bps.yaml" <<YAML
connection: &bench
  accepter: telnet(rfc2217),tcp(nodelay),127.0.0.1,$port
  connector: serialdev,$(readlink -f "$device"),9600n81,local
  options:
    chardelay: false
connection: &default
  accepter: telnet(rfc2217),tcp,127.0.0.1,$((port + 1))
  connector: serialdev,$(readlink -f "$device"),9600n81,local
YAML
  "$ser2net" -d -u -c "$work/ser2net-$bps.yaml" >"$work/ser2net-$bps.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do listening "$port" && listening $((port + 1)) && break; sleep 0.1; done
  url=rfc2217://127.0.0.1:$port
  held=rfc2217://127.0.0.1:$((port + 1))
  pty1=$(rate "$device" "$bps" "$period") && net1=$(rate "$url" "$bps" "$period") &&
    def1=$(rate "$held" "$bps" "$period") && def2=$(rate "$held" "$bps" "$period") &&
    net2=$(rate "$url" "$bps" "$period") && pty2=$(rate "$device" "$bps" "$period") || {
    broken=1
    cat "$work/ser2net-$bps.log"
    continue
  }
  awk -v b="$bps" -v p="$period" -v a1="$pty1" -v a2="$pty2" -v n1="$net1" -v n2="$net2" \
    -v d1="$def1" -v d2="$def2" -v r="$readings" 'BEGIN {
    pty = (a1 + a2) / 2; net = (n1 + n2) / 2; def = (d1 + d2) / 2; ratio = net / pty
    printf "position --follow %6d bit/s, period %d ms, %d readings a run:\n", b, p, r
    printf "  pseudo-terminal %.2f/s (%.2f, %.2f)\n", pty, a1, a2
    printf "  rfc2217://, README configuration %.2f/s (%.2f, %.2f), ratio %.3f\n", net, n1, n2,
      ratio
    printf "  rfc2217://, ser2net defaults %.2f/s (%.2f, %.2f), ratio %.3f\n", def, d1, d2,
      def / pty
    what = sprintf("ssi-cli position --follow rate, rfc2217:// / pseudo-terminal, %d bit/s", b)
    printf "goal: %-68s %6.3f  [at least 0.95: %s]\n", what, ratio,
      (ratio >= 0.95 ? "goal met" : "goal missed") }'
done
exit $broken
