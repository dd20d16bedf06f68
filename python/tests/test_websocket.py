"""The same methods over a WebSocket (--listen), with and without a token, on a client of a few
lines of the standard library."""

from __future__ import annotations

import base64
import json
import os
import socket
import struct
import subprocess
from urllib.parse import urlparse

import pytest

from conftest import CLI, WAIT_S, Sim


class WebSocket:
    """Just enough of RFC 6455 for a client: the handshake, masked text frames out, and whole
    unfragmented frames in."""

    def __init__(self, url: str, token: str = "") -> None:
        u = urlparse(url)
        self.sock = socket.create_connection((u.hostname, u.port), timeout=WAIT_S)
        key = base64.b64encode(os.urandom(16)).decode()
        auth = f"Authorization: Bearer {token}\r\n" if token else ""
        self.sock.sendall((f"GET {u.path} HTTP/1.1\r\nHost: {u.netloc}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           f"Sec-WebSocket-Version: 13\r\n{auth}\r\n").encode())
        self.file = self.sock.makefile("rb")
        self.status = int(self.file.readline().split()[1])
        while self.file.readline() not in (b"\r\n", b""):
            pass

    def send(self, text: str) -> None:
        data = text.encode()
        mask = os.urandom(4)
        head = bytes([0x81])
        if len(data) < 126:
            head += bytes([0x80 | len(data)])
        else:
            head += bytes([0x80 | 126]) + struct.pack("!H", len(data))
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def receive(self):
        """The next message's opcode and payload."""
        first, second = self.file.read(2)
        size = second & 0x7F
        if size == 126:
            size = struct.unpack("!H", self.file.read(2))[0]
        elif size == 127:
            size = struct.unpack("!Q", self.file.read(8))[0]
        return first & 0x0F, self.file.read(size)

    def call(self, method: str, **params) -> dict:
        self.send(json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params}))
        while True:
            opcode, payload = self.receive()
            message = json.loads(payload)
            if "id" in message:
                return message

    def close(self) -> None:
        self.file.close()
        self.sock.close()


def serve(folder: str, device: str, *extra: str) -> subprocess.Popen:
    return subprocess.Popen([CLI, "serve", "--slot", f"A={device}", "--socket",
                             os.path.join(folder, "ws", "serve.sock"), *extra],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


@pytest.fixture(scope="module")
def sim(folder):
    s = Sim(folder, "ws", ["--no-wire-timing"])
    yield s
    s.stop()


def test_loopback_needs_no_token(folder, sim):
    server = serve(folder, sim.device, "--listen", "127.0.0.1:0")
    try:
        url = server.stdout.readline().strip()
        assert url.startswith("ws://127.0.0.1:") and url.endswith("/rpc")
        ws = WebSocket(url)
        assert ws.status == 101
        assert ws.call("slot.claim", slot="A")["result"]["slot"] == "A"
        assert ws.call("identify", slot="A")["result"]["device"] == "multiturn24"
        assert ws.call("erase")["error"]["code"] == -32601
        ws.close()
    finally:
        server.terminate()
        assert server.wait(timeout=WAIT_S) == 0


def test_a_token_is_shown_or_the_client_is_refused(folder, sim):
    token_file = os.path.join(folder, "token")
    with open(os.open(token_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write("a-long-enough-secret-token\n")
    server = serve(folder, sim.device, "--listen", "127.0.0.1:0", "--token-file", token_file)
    try:
        url = server.stdout.readline().strip()
        wrong = WebSocket(url, "a-long-enough-secret-tokex")
        assert wrong.status == 401
        wrong.close()
        right = WebSocket(url, "a-long-enough-secret-token")
        assert right.status == 101
        assert [s["name"] for s in right.call("slots.list")["result"]] == ["A"]
        right.close()
    finally:
        server.terminate()
        assert server.wait(timeout=WAIT_S) == 0


def test_no_token_no_listening_beyond_loopback(folder, sim):
    server = serve(folder, sim.device, "--listen", "0.0.0.0:0")
    assert server.wait(timeout=WAIT_S) == 2
    assert "token" in server.stderr.read()
