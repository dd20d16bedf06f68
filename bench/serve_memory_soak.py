#!/usr/bin/python3
"""The memory of ssi-cli serve over a long follow: SLOTS simulators on pseudo-terminals (wire
timing on, 9600 bit/s), each a slot claimed by one connection of the Python client and followed
every PERIOD ms, each slot's readings taken by a thread of its own. Every SAMPLE seconds it
prints the server's resident set (VmRSS), its heap (the resident part of the [heap] mapping,
malloc's main arena) and the readings so far; at the end the growth of both an hour, fitted
through the samples after the warm-up (the first fifth of the run, at least 20 s), against the
goal of at most 0.5 MB an hour on the larger.

usage: bench/serve_memory_soak.py BUILD_DIR [SECONDS] [SLOTS] [PERIOD_MS] [SAMPLE_S]
       (600 s, 8 slots, 50 ms, a sample every 10 s unless told)
"""

from __future__ import annotations

import sys
import tempfile
import threading
import time
from typing import List

from serve_rig import Server, Simulator, goal_line, heap_kb, slope, status_kb
from ssi_programmer import Station

GOAL_MB_AN_HOUR = 0.5


class Follower(threading.Thread):
    """Takes one slot's readings until told to stop; keeps their count and what ended them."""

    def __init__(self, station: Station, slot: str, period: int) -> None:
        super().__init__(daemon=True)
        self.station, self.slot, self.period = station, slot, period
        self.readings = 0
        self.failed = ""
        self.stop = threading.Event()

    def run(self) -> None:
        try:
            with self.station.claim(self.slot) as enc:
                for _ in enc.follow(period_ms=self.period):
                    self.readings += 1
                    if self.stop.is_set():
                        break
        except Exception as e:  # noqa: BLE001 - told at the end
            self.failed = f"{self.slot}: {e}"


def main() -> int:
    build = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 600
    slots = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    period = int(sys.argv[4]) if len(sys.argv) > 4 else 50
    every = float(sys.argv[5]) if len(sys.argv) > 5 else 10
    warm_up = max(20.0, seconds / 5)
    if seconds < warm_up + 3 * every:
        print(f"usage: serve_memory_soak.py BUILD_DIR [SECONDS]: at least "
              f"{warm_up + 3 * every:.0f} s with a sample every {every:.0f} s", file=sys.stderr)
        return 2
    sims: List[Simulator] = []
    server = None
    at: List[float] = []
    rss: List[float] = []
    anon: List[float] = []
    heap: List[float] = []
    failed = []
    try:
        sims = [Simulator(build) for _ in range(slots)]
        with tempfile.TemporaryDirectory(prefix="ssi-bench-") as tmp:
            names = [chr(ord("A") + i) for i in range(slots)]
            server = Server(build, tmp, {n: s.device for n, s in zip(names, sims)}, 9600)
            with Station.connect(server.socket) as station:
                followers = [Follower(station, n, period) for n in names]
                for f in followers:
                    f.start()
                t0 = time.monotonic()
                print(f"serve_memory_soak: {seconds:.0f} s, {slots} slots following every "
                      f"{period} ms, a sample every {every:.0f} s, the fit from {warm_up:.0f} s")
                print(f"{'seconds':>8s} {'readings':>9s} {'a second':>9s} {'resident MB':>12s} "
                      f"{'anonymous MB':>13s} {'heap MB':>9s}")
                last_n, last_t = 0, t0
                k = 1
                while True:
                    time.sleep(max(0.0, t0 + k * every - time.monotonic()))
                    k += 1
                    now = time.monotonic()
                    n = sum(f.readings for f in followers)
                    r_mb = status_kb(server.pid, "VmRSS") / 1000
                    a_mb = status_kb(server.pid, "RssAnon") / 1000
                    h_mb = heap_kb(server.pid) / 1000
                    print(f"{now - t0:8.0f} {n:9d} {(n - last_n) / (now - last_t):9.1f} "
                          f"{r_mb:12.3f} {a_mb:13.3f} {h_mb:9.3f}", flush=True)
                    last_n, last_t = n, now
                    if now - t0 >= warm_up:
                        at.append((now - t0) / 3600)
                        rss.append(r_mb)
                        anon.append(a_mb)
                        heap.append(h_mb)
                    failed = [f.failed for f in followers if f.failed]
                    if failed or now - t0 >= seconds:
                        break
                for f in followers:
                    f.stop.set()
                for f in followers:
                    f.join(5)
            server.stop()
            server = None
    finally:
        if server:
            server.stop()
        for sim in sims:
            sim.stop()
    if failed:
        print("a follow ended:", "; ".join(failed))
        return 3
    growths = [slope(at, rss), slope(at, anon), slope(at, heap)]
    growth = max(growths)
    print(f"after the warm-up ({len(at)} samples from {warm_up:.0f} s), MB an hour: resident "
          f"{growths[0]:+.3f}, anonymous {growths[1]:+.3f}, heap {growths[2]:+.3f}")
    print(goal_line(f"serve memory growth, {slots} slots following at {period} ms, MB an hour",
                    growth, GOAL_MB_AN_HOUR))
    return 0 if growth <= GOAL_MB_AN_HOUR else 1


if __name__ == "__main__":
    sys.exit(main())
