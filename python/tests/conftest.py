"""Simulated encoders on pseudo-terminals and a real ``ssi-cli serve`` in front of them."""

from __future__ import annotations

import os
import shutil
import socket
import subprocess
import tempfile
import time
from typing import Dict, Iterator, List, Optional

import pytest

CLI = os.environ.get("SSI_CLI", "ssi-cli")
SIM = os.environ.get("SSI_SIM", "ssi-encoder-sim")
WAIT_S = 10.0


def wait_until(condition, what: str, timeout: float = WAIT_S):
    """Polls ``condition`` until it gives something true, at most ``timeout`` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.01)


class Sim:
    """One ssi-encoder-sim; its device path is the first line it prints."""

    def __init__(self, folder: str, name: str, args: List[str]) -> None:
        self.control = os.path.join(folder, f"{name}.ctl")
        self.proc = subprocess.Popen([SIM, "-q", "--control", self.control, *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.device = self.proc.stdout.readline().strip()
        assert self.device.startswith("/dev/"), f"the simulator printed {self.device!r}"
        wait_until(lambda: os.path.exists(self.control), "the simulator's control socket")

    def command(self, line: str) -> str:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(WAIT_S)
            s.connect(self.control)
            s.sendall(line.encode() + b"\n")
            return s.makefile().readline().strip()

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(timeout=WAIT_S)


class Server:
    """One ``ssi-cli serve`` on its own socket and state folder."""

    def __init__(self, folder: str, slots: Dict[str, str], extra: Optional[List[str]] = None):
        self.socket = os.path.join(folder, "run", "serve.sock")
        self.state = os.path.join(folder, "state")
        args = [CLI, *(extra or []), "serve", "--socket", self.socket]
        for name, device in slots.items():
            args += ["--slot", f"{name}={device}"]
        env = dict(os.environ, XDG_STATE_HOME=self.state)
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     text=True, env=env)
        wait_until(self._answers, "the server's socket")

    def _answers(self) -> bool:
        assert self.proc.poll() is None, self.proc.stderr.read()
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.connect(self.socket)
            return True
        except OSError:
            return False

    def stop(self) -> int:
        if self.proc.poll() is None:
            self.proc.terminate()
        return self.proc.wait(timeout=WAIT_S)


@pytest.fixture(scope="module")
def folder() -> Iterator[str]:
    # Short: a Unix socket's path has at most 107 bytes.
    path = tempfile.mkdtemp(prefix="ssi-serve-")
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture(scope="module")
def rig(folder: str):
    """Slots A (multiturn24), T (singleturn), F (refuses to set the full scale), N (stores no
    set) and P (to be pulled), each on a simulator, behind one server."""
    sims = {
        "A": Sim(folder, "A", ["--no-wire-timing"]),
        "T": Sim(folder, "T", ["--no-wire-timing", "--type", "singleturn"]),
        "F": Sim(folder, "F", ["--no-wire-timing", "--type", "singleturn",
                               "--fault-id", "3", "--fault-status", "5"]),
        "N": Sim(folder, "N", ["--no-wire-timing", "--type", "singleturn", "--fault-no-store"]),
        "P": Sim(folder, "P", ["--no-wire-timing"]),
    }
    server = Server(folder, {name: sim.device for name, sim in sims.items()},
                    ["--timeout", "300", "--retries", "0"])
    yield server, sims
    assert server.stop() == 0, server.proc.stderr.read()
    for sim in sims.values():
        sim.stop()


pytest_plugins = ["pytester"]
