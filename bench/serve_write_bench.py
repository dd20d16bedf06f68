#!/usr/bin/python3
"""A write with verify driven from the Python client through ssi-cli serve, against
ssi-encoder-sim with wire timing: first request byte to verified answer, against the time the
frames need on the wire at 10 bits a byte (from the server's --log).

Beside it, in turn with every measured write, what the time over the wire is made of:
- the floor: the same frames written straight to another simulator's pseudo-terminal, each
  answer read whole before the next request (no server, no JSON): what the simulator and the
  pseudo-terminal add, which no program on them can go below;
- the same write with backup=false on a second slot: the server's and the client's own path,
  without the backup's file kept and synced before the first set.

usage: bench/serve_write_bench.py BUILD_DIR [RUNS]
"""

from __future__ import annotations

import os
import re
import select
import statistics
import sys
import tempfile
import termios
import time
import tty
from typing import List, Tuple

from serve_rig import Server, Simulator, goal_line
from ssi_programmer import Station

CONFIGS = [
    {"device": "multiturn24", "output_code": "binary", "full_scale": 65536, "turns": 32},
    {"device": "multiturn24", "output_code": "gray", "full_scale": 16777216, "turns": 4096},
]
GOALS = {9600: 1.05, 115200: 1.3}
HEX = re.compile(r"^[0-9A-F]{2}$")

Frames = List[Tuple[str, bytes]]  # direction ("->" request, "<-" answer), bytes


def frames_of(lines: List[str]) -> Frames:
    """Frames of log lines: ms, direction, the bytes in hex, then their meaning."""
    frames = []
    for line in lines:
        words = line.split()
        if len(words) < 3 or words[1] not in ("->", "<-"):
            continue
        hexes = []
        for word in words[2:]:
            if not HEX.match(word):
                break
            hexes.append(word)
        frames.append((words[1], bytes.fromhex("".join(hexes))))
    return frames


class Log:
    """The server's frame log, read on from where the last look ended."""

    def __init__(self, path: str) -> None:
        self.path, self.seen = path, 0

    def new_frames(self) -> Frames:
        with open(self.path) as f:
            lines = f.readlines()
        fresh, self.seen = lines[self.seen:], len(lines)
        return frames_of(fresh)


def replay(fd: int, frames: Frames) -> float:
    """Writes each request and reads its answer whole; the time it took, in ms."""
    t0 = time.perf_counter()
    for direction, data in frames:
        if direction == "->":
            os.write(fd, data)
            continue
        got = 0
        while got < len(data):
            if not select.select([fd], [], [], 2.0)[0]:
                raise RuntimeError("the floor's simulator did not answer")
            got += len(os.read(fd, len(data) - got))
    return (time.perf_counter() - t0) * 1000


def open_raw(device: str, bps: int) -> int:
    fd = os.open(device, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    attrs = termios.tcgetattr(fd)
    attrs[4] = attrs[5] = getattr(termios, f"B{bps}")
    termios.tcsetattr(fd, termios.TCSANOW, attrs)
    return fd


def spread(values: List[float]) -> str:
    return f"{min(values):.3f} to {max(values):.3f}"


def main() -> int:
    build = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    broken = 0
    for bps, goal in GOALS.items():
        with tempfile.TemporaryDirectory(prefix="ssi-bench-") as tmp:
            sims = [Simulator(build, bps) for _ in range(3)]
            log_path = os.path.join(tmp, "frames.log")
            server = None
            fd = -1
            try:
                server = Server(build, tmp, {"A": sims[0].device, "B": sims[1].device}, bps,
                                log=log_path)
                fd = open_raw(sims[2].device, bps)
                log = Log(log_path)
                kept, unkept, floor = [], [], []
                with Station.connect(server.socket) as station, \
                        station.claim("A") as enc, station.claim("B") as bare:
                    # Unmeasured: the backups' folder is made, the ports' settings settle.
                    enc.write(CONFIGS[1])
                    bare.write(CONFIGS[1], backup=False)
                    log.new_frames()
                    for i in range(runs):
                        t0 = time.perf_counter()
                        done = enc.write(CONFIGS[i % 2])
                        t1 = time.perf_counter()
                        frames = log.new_frames()
                        kept.append(((t1 - t0) * 1000, sum(len(d) for _, d in frames)))
                        broken |= not done["verified"] or not done["backup"]

                        t0 = time.perf_counter()
                        done = bare.write(CONFIGS[i % 2], backup=False)
                        t1 = time.perf_counter()
                        bare_bytes = sum(len(d) for _, d in log.new_frames())
                        unkept.append(((t1 - t0) * 1000, bare_bytes))
                        broken |= not done["verified"]

                        floor.append((replay(fd, frames), sum(len(d) for _, d in frames)))
            finally:
                if fd >= 0:
                    os.close(fd)
                if server:
                    server.stop()
                for sim in sims:
                    sim.stop()

        def ratios(pairs):
            return [ms / (n * 10 * 1000 / bps) for ms, n in pairs]

        n_bytes = kept[0][1]
        wire = n_bytes * 10 * 1000 / bps
        print(f"{bps:6d} bit/s: {n_bytes} bytes, wire time {wire:.2f} ms; medians of {runs} runs "
              f"in turn (ratio to the wire time, its spread):")
        rows = [("the same frames straight on a pseudo-terminal (the floor)", floor),
                ("through the server, backup=false", unkept),
                ("through the server, backup kept (the figure)", kept)]
        medians = {}
        for what, pairs in rows:
            ms = statistics.median(ms for ms, _ in pairs)
            r = ratios(pairs)
            medians[what] = ms
            print(f"    {what:<58s} {ms:8.2f} ms  ratio {statistics.median(r):.3f} "
                  f"({spread(r)})")
        total, bare_ms, floor_ms = (medians[what] for what, _ in rows[::-1])
        print(f"    over the wire time: the simulator and pseudo-terminal {floor_ms - wire:.2f} ms, "
              f"the server and client {bare_ms - floor_ms:.2f} ms, keeping the backup "
              f"{total - bare_ms:.2f} ms")
        ratio = statistics.median(ratios(kept))
        print(goal_line(f"serve write with verify from Python / wire time, {bps} bit/s", ratio,
                        goal))
    return broken


if __name__ == "__main__":
    sys.exit(main())
