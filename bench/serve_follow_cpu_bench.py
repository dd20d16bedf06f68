#!/usr/bin/python3
"""The CPU a position reading costs ssi-cli serve, following at a period for the Python client,
against the same reading by `ssi-cli position --follow` at the same period, each on its own
simulator (wire timing on, the same speed). Both follow at the same time and are sampled at the
same two moments, once both have taken 20 readings to settle: CPU time of the measured process
alone (all its threads, /proc/PID/task/*/schedstat) over the readings between the two moments.
Measured side by side so that the load of a shared machine falls on both alike.

The server's figure counts the server only. The Python client's CPU (the thread that iterates
follow() and the connection's reader thread) is printed beside it and not counted in the ratio.
The goal is on the median of the pairs' ratios; each pair runs on fresh processes. As the
cyclic readout bench does, the bench and everything it starts run on CPU 0 alone, so that both
programs' wake-ups are of one kind: spread over the CPUs of a virtual machine, the pairs' ratios
went from 0.90 to 1.45 at a load average under 1; on CPU 0, from 0.88 to 1.20.

usage: bench/serve_follow_cpu_bench.py BUILD_DIR [PAIRS] [READINGS] [BPS]
"""

from __future__ import annotations

import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from typing import Dict, List

from serve_rig import Server, Simulator, cpu_ms, goal_line
from ssi_programmer import Station

WARM_UP = 20
GOAL = 1.2
# The link's shortest period at each speed (MinCyclePeriodMs).
PERIODS = {9600: 14, 19200: 10, 115200: 10}


def thread_cpu_ms(tid: int) -> float:
    with open(f"/proc/self/task/{tid}/schedstat") as f:
        return int(f.read().split()[0]) / 1e6


class Counter:
    """Readings seen so far by one side, and why it stopped if it did."""

    def __init__(self) -> None:
        self.n = 0
        self.failed = ""


def follow_cli(proc: subprocess.Popen, count: Counter) -> None:
    for _ in proc.stdout:
        count.n += 1
    if proc.poll() not in (None, -9):
        count.failed = f"ssi-cli ended: {proc.stderr.read().decode().strip()}"


def follow_server(station: Station, period: int, count: Counter, stop: threading.Event,
                  tids: List[int]) -> None:
    tids.append(threading.get_native_id())
    try:
        with station.claim("A") as enc:
            for _ in enc.follow(period_ms=period):
                count.n += 1
                if stop.is_set():
                    break
    except Exception as e:  # noqa: BLE001 - told in the figures' place
        count.failed = f"follow: {e}"


def wait_for(counters: List[Counter], n: int, timeout_s: float) -> None:
    end = time.monotonic() + timeout_s
    while any(c.n < n for c in counters):
        for c in counters:
            if c.failed:
                raise RuntimeError(c.failed)
        if time.monotonic() > end:
            raise RuntimeError("the readings did not come")
        time.sleep(0.02)


def pair(build: str, bps: int, period: int, readings: int) -> Dict[str, float]:
    sims = [Simulator(build, bps, ["--rpm", "600"]) for _ in range(2)]
    cli = server = None
    stop = threading.Event()
    try:
        cli = subprocess.Popen(
            [os.path.join(build, "ssi-cli"), "--port", sims[0].device, "--baud", str(bps),
             "position", "--follow", "--period", str(period)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        with tempfile.TemporaryDirectory(prefix="ssi-bench-") as tmp:
            server = Server(build, tmp, {"A": sims[1].device}, bps)
            with Station.connect(server.socket) as station:
                cli_n, srv_n = Counter(), Counter()
                tids: List[int] = []
                threads = [threading.Thread(target=follow_cli, args=(cli, cli_n), daemon=True),
                           threading.Thread(target=follow_server,
                                            args=(station, period, srv_n, stop, tids),
                                            daemon=True)]
                for t in threads:
                    t.start()
                wait_for([cli_n, srv_n], WARM_UP, 10)
                tids.append(station._reader.native_id)

                def sample():
                    return (cli_n.n, cpu_ms(cli.pid), srv_n.n, cpu_ms(server.pid),
                            sum(thread_cpu_ms(t) for t in tids), time.monotonic())

                before = sample()
                # The readings wanted of each, at the period.
                time.sleep(readings * period / 1000)
                after = sample()
                stop.set()
                threads[1].join(5)
            server.stop()
            server = None
    finally:
        if cli:
            cli.kill()
            cli.wait()
        if server:
            server.stop()
        for sim in sims:
            sim.stop()
    d = [a - b for a, b in zip(after, before)]
    return {"cli_n": d[0], "cli_cpu": d[1] / d[0], "srv_n": d[2], "srv_cpu": d[3] / d[2],
            "client_cpu": d[4] / d[2], "s": d[5]}


def main() -> int:
    build = sys.argv[1]
    pairs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    readings = int(sys.argv[3]) if len(sys.argv) > 3 else 300
    bps = int(sys.argv[4]) if len(sys.argv) > 4 else 115200
    period = PERIODS[bps]
    os.sched_setaffinity(0, {0})  # inherited by every process started from here
    ratios = []
    for i in range(pairs):
        r = pair(build, bps, period, readings)
        ratios.append(r["srv_cpu"] / r["cli_cpu"])
        print(f"pair {i + 1}: ssi-cli position --follow {r['cli_cpu']:.3f} ms a reading "
              f"({r['cli_n'] / r['s']:.1f}/s); ssi-cli serve {r['srv_cpu']:.3f} ms "
              f"({r['srv_n'] / r['s']:.1f}/s); ratio {ratios[-1]:.3f}; the Python client "
              f"(not counted) {r['client_cpu']:.3f} ms", flush=True)
    ratio = statistics.median(ratios)
    print(f"{bps} bit/s, period {period} ms, about {readings} readings each after {WARM_UP}, "
          f"all on CPU 0: "
          f"median ratio {ratio:.3f} of {pairs} pairs (spread {min(ratios):.3f} to "
          f"{max(ratios):.3f})")
    print(goal_line(f"serve CPU a position reading / ssi-cli position --follow, {bps} bit/s",
                    ratio, GOAL))
    return 0


if __name__ == "__main__":
    sys.exit(main())
