"""What the benches of ssi-cli serve share: simulators on pseudo-terminals, a server on them, and
the figures taken of a process from /proc.
"""

from __future__ import annotations

import os
import statistics
import subprocess
import sys
from typing import Dict, List, Optional, Sequence

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))


class Simulator:
    """ssi-encoder-sim on a pseudo-terminal, switched to `bps` with `ssi-cli speed`."""

    def __init__(self, build: str, bps: int = 9600, extra: Sequence[str] = ()) -> None:
        self.proc = subprocess.Popen(
            [os.path.join(build, "ssi-encoder-sim"), "-q", "--type", "multiturn24", *extra],
            stdout=subprocess.PIPE, text=True)
        self.device = self.proc.stdout.readline().strip()
        if not self.device:
            raise RuntimeError("the simulator did not start")
        if bps != 9600:
            subprocess.run([os.path.join(build, "ssi-cli"), "--port", self.device, "speed",
                            str(bps)], check=True, capture_output=True)

    def stop(self) -> None:
        self.proc.terminate()
        self.proc.wait()


class Server:
    """ssi-cli serve on the given slots, its socket and its backups in `folder`."""

    def __init__(self, build: str, folder: str, slots: Dict[str, str], bps: int,
                 log: Optional[str] = None) -> None:
        self.socket = os.path.join(folder, "serve.sock")
        args = [os.path.join(build, "ssi-cli"), "--baud", str(bps)]
        if log:
            args += ["--log", log]
        args.append("serve")
        for name, device in slots.items():
            args += ["--slot", f"{name}={device}"]
        args += ["--socket", self.socket]
        self.proc = subprocess.Popen(args, stderr=subprocess.PIPE, text=True,
                                     env=dict(os.environ,
                                              XDG_STATE_HOME=os.path.join(folder, "state")))
        # "serving ...": the socket is there.
        if not self.proc.stderr.readline():
            raise RuntimeError("ssi-cli serve did not start")

    @property
    def pid(self) -> int:
        return self.proc.pid

    def stop(self) -> None:
        self.proc.terminate()
        self.proc.wait()


def cpu_ms(pid: int) -> float:
    """Time on a CPU of every thread of `pid` so far, in ms (schedstat: user and system time, at
    nanosecond resolution where utime and stime count clock ticks)."""
    total = 0
    tasks = f"/proc/{pid}/task"
    for tid in os.listdir(tasks):
        try:
            with open(f"{tasks}/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # a thread that has just ended
    return total / 1e6


def status_kb(pid: int, field: str) -> int:
    """A field of /proc/PID/status given in kB (VmRSS, RssAnon, VmHWM...)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def heap_kb(pid: int) -> int:
    """Resident size of the process's [heap] mapping (malloc's main arena), in kB."""
    kb, in_heap = 0, False
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            if "-" in line.split(" ", 1)[0]:
                in_heap = line.rstrip().endswith("[heap]")
            elif in_heap and line.startswith("Rss:"):
                kb += int(line.split()[1])
    return kb


def slope(xs: List[float], ys: List[float]) -> float:
    """Least-squares slope of ys over xs."""
    if len(xs) < 2:
        return 0.0
    mx, my = statistics.fmean(xs), statistics.fmean(ys)
    sxx = sum((x - mx) ** 2 for x in xs)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx if sxx else 0.0


def goal_line(what: str, value: float, goal: float, at_most: bool = True, digits: int = 3) -> str:
    """The line run.sh collects: what, the figure, the goal and whether it was met."""
    met = value <= goal if at_most else value >= goal
    bound = "at most" if at_most else "at least"
    verdict = "goal met" if met else "goal missed"
    return f"goal: {what:<68s} {value:6.{digits}f}  [{bound} {goal:.2f}: {verdict}]"
