#!/usr/bin/python3
"""A write with verify driven from the Python client through ssi-cli serve, against
ssi-encoder-sim with wire timing: first request byte to verified answer, against the time the
frames need on the wire at 10 bits a byte (from the server's --log).

usage: bench/serve_write_bench.py BUILD_DIR [RUNS]
"""

from __future__ import annotations

import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from ssi_programmer import Station  # noqa: E402

CONFIGS = [
    {"device": "multiturn24", "output_code": "binary", "full_scale": 65536, "turns": 32},
    {"device": "multiturn24", "output_code": "gray", "full_scale": 16777216, "turns": 4096},
]
GOALS = {9600: 1.05, 115200: 1.3}
HEX = re.compile(r"^[0-9A-F]{2}$")


def wire_bytes(lines):
    """Bytes of the frames in log lines: ms, direction, the bytes in hex, then their meaning."""
    n = 0
    for line in lines:
        for word in line.split()[2:]:
            if not HEX.match(word):
                break
            n += 1
    return n


def main() -> int:
    build = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    cli, sim = os.path.join(build, "ssi-cli"), os.path.join(build, "ssi-encoder-sim")
    broken = 0
    for bps in GOALS:
        with tempfile.TemporaryDirectory(prefix="ssi-bench-") as tmp:
            enc_sim = subprocess.Popen([sim, "-q", "--type", "multiturn24"],
                                       stdout=subprocess.PIPE, text=True)
            device = enc_sim.stdout.readline().strip()
            if bps != 9600:
                subprocess.run([cli, "--port", device, "speed", str(bps)], check=True,
                               capture_output=True)
            sock, log = os.path.join(tmp, "serve.sock"), os.path.join(tmp, "frames.log")
            server = subprocess.Popen(
                [cli, "--baud", str(bps), "--log", log, "serve", "--slot", f"A={device}",
                 "--socket", sock], stderr=subprocess.PIPE, text=True,
                env=dict(os.environ, XDG_STATE_HOME=os.path.join(tmp, "state")))
            times, wires = [], []
            try:
                server.stderr.readline()  # "serving ...": the socket is there
                with Station.connect(sock) as station, station.claim("A") as enc:
                    for i in range(runs):
                        with open(log) as f:
                            before = len(f.readlines())
                        t0 = time.perf_counter()
                        done = enc.write(CONFIGS[i % 2])
                        t1 = time.perf_counter()
                        if not done["verified"]:
                            broken = 1
                        with open(log) as f:
                            n = wire_bytes(f.readlines()[before:])
                        times.append((t1 - t0) * 1000)
                        wires.append(n * 10 * 1000 / bps)
            finally:
                for proc in (server, enc_sim):
                    proc.terminate()
                    proc.wait()
        total, wire = statistics.median(times), statistics.median(wires)
        ratio = total / wire
        print(f"{bps:6d} bit/s: wire time {wire:.2f} ms; first request byte to verified answer "
              f"median {total:.1f} ms (ratio {ratio:.2f}); {runs} runs")
        what = f"serve write with verify from Python / wire time, {bps} bit/s"
        verdict = "goal met" if ratio <= GOALS[bps] else "goal missed"
        print(f"goal: {what:<68s} {ratio:6.3f}  [at most {GOALS[bps]:.2f}: {verdict}]")
    return broken


if __name__ == "__main__":
    sys.exit(main())
