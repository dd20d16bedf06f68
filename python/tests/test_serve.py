"""The Python client against a real ``ssi-cli serve`` on simulated encoders."""

from __future__ import annotations

import json
import os
import signal
import socket
import threading

import pytest

from conftest import WAIT_S, Server, Sim, wait_until
from ssi_programmer import (BadInput, Busy, LinkLost, ProtocolError, Refused, SsiError,
                            Station, VerifyFailed)

MULTITURN = {"device": "multiturn24", "output_code": "binary", "full_scale": 65536, "turns": 256}
SINGLETURN = {"device": "singleturn", "output_code": "gray", "full_scale": 4096}


@pytest.fixture
def station(rig):
    server, _ = rig
    with Station.connect(server.socket, timeout=WAIT_S) as st:
        yield st


def raw_client(path: str) -> socket.socket:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(WAIT_S)
    s.connect(path)
    return s


def ask(sock: socket.socket, line: bytes) -> dict:
    sock.sendall(line + b"\n")
    return json.loads(sock.makefile("rb").readline())


def test_discover_lists_every_method_with_its_params(station):
    doc = station.discover()
    methods = {m["name"]: m for m in doc["methods"]}
    assert {"rpc.discover", "slots.list", "slot.claim", "slot.release", "identify", "read",
            "diff", "write", "restore", "position", "follow", "unfollow", "align", "speed",
            "program.start", "program.stop", "program.status", "program.serial"} == set(methods)
    write = {p["name"]: p for p in methods["write"]["params"]}
    assert write["config"]["required"] and write["config"]["schema"]["type"] == "object"
    assert write["verify"]["schema"]["type"] == "boolean" and not write["verify"]["required"]


def test_claim_read_write_verify(rig, station):
    server, _ = rig
    assert {s["name"] for s in station.slots()} == {"A", "T", "F", "N", "P"}
    with station.claim("A") as enc:
        assert enc.identify() == {"device": "multiturn24", "device_type": 2, "programmed": True}
        before = enc.read()
        assert before["device"] == "multiturn24"
        assert [d["key"] for d in enc.diff(MULTITURN)] == ["output_code", "turns", "full_scale"]

        dry = enc.write(MULTITURN, dry_run=True)
        assert not dry["written"] and len(dry["would_change"]) == 3
        assert enc.read() == before

        done = enc.write(MULTITURN)
        assert done["verified"] and done["written"]
        assert done["backup"].startswith(server.state)
        with open(done["backup"]) as kept:
            assert json.load(kept)["full_scale"] == before["full_scale"]
        assert enc.diff(MULTITURN) == []
        assert {k: v for k, v in enc.read().items() if k != "programmed"} == MULTITURN
        told = [e["event"] for e in station.events("A")]
        assert "backup_kept" in told and "verified" in told

        # The newest backup of a write goes back; restore's own backup never counts as one.
        for _ in range(2):
            back = enc.restore()
            assert back["verified"] and back["restored"] == done["backup"]
            assert back["backup"] != done["backup"]
            assert enc.read() == before
        with pytest.raises(BadInput):
            enc.restore(file=os.path.join(server.state, "no-such.json"))
        assert station.slots()[0]["mine"]
    assert not next(s for s in station.slots() if s["name"] == "A")["claimed"]


def test_a_pseudo_terminal_is_a_place_with_no_cable_known(station):
    a = next(s for s in station.slots() if s["name"] == "A")
    assert (a["binding"], a["cable"], a["serial_number"]) == ("place", None, None)
    with station.claim("A", rebind=True) as enc:
        assert enc.identify()["device"] == "multiturn24"


@pytest.mark.parametrize("slot, config, error, outcome, exit_code", [
    # A file for another device type: refused before anything is written.
    ("T", MULTITURN, BadInput, "bad_input", 2),
    # The encoder refuses to set the full scale.
    ("F", SINGLETURN, Refused, "device_error", 1),
    # Every set acknowledged, none stored: the read-back tells.
    ("N", dict(SINGLETURN, output_code="binary", full_scale=2048), VerifyFailed, "differs", 1),
])
def test_refused_writes(station, slot, config, error, outcome, exit_code):
    with station.claim(slot) as enc:
        # The faulty encoder will not tell its full scale either.
        before = enc.read() if outcome == "bad_input" else None
        with pytest.raises(error) as refused:
            enc.write(config, backup=False)
        assert refused.value.outcome == outcome and refused.value.exit_code == exit_code
        if outcome == "differs":
            assert {d["key"] for d in refused.value.differences} == {"output_code", "full_scale"}
        elif outcome == "device_error":
            assert refused.value.device_code == 5
            assert refused.value.device_text == "Wrong Parameter Value"
            assert "writing the full scale" in str(refused.value)
        else:
            assert enc.read() == before


def test_bad_config_is_invalid_params(station):
    with station.claim("T") as enc:
        with pytest.raises(ProtocolError) as bad:
            enc.write(dict(SINGLETURN, full_scale="4096"))
        assert bad.value.code == -32602 and bad.value.exit_code == 2


def test_one_connection_per_slot_and_a_drop_releases_it(rig, station):
    server, _ = rig
    other = Station.connect(server.socket, timeout=WAIT_S)
    enc = other.claim("A")
    with pytest.raises(Busy) as busy:
        station.claim("A")
    assert busy.value.exit_code == 3
    with pytest.raises(Busy):
        station.call("identify", slot="A")
    with pytest.raises(BadInput):
        station.call("identify", slot="T")  # not claimed by anyone yet
    assert enc.identify()["device"] == "multiturn24"

    other.close()  # dropped without releasing
    wait_until(lambda: not next(s for s in station.slots() if s["name"] == "A")["claimed"],
               "slot A to be released")
    with station.claim("A") as mine:
        assert mine.identify()["device"] == "multiturn24"


def test_follow_and_one_procedure_at_a_time(station):
    with station.claim("A") as enc:
        readings = enc.follow(period_ms=20)
        first = [next(readings) for _ in range(3)]
        times = [t for t, _ in first]
        assert times == sorted(times) and times[0] == 0.0
        with pytest.raises(Busy):
            enc.identify()  # the slot is following
        readings.close()  # unfollows
        assert isinstance(enc.position(), int)
        with pytest.raises(ProtocolError):
            next(enc.follow(period_ms=1))  # below the link's least period


def test_pulled_cable(rig, station):
    _, sims = rig
    with station.claim("P") as enc:
        readings = enc.follow(period_ms=20)
        next(readings)
        assert sims["P"].command("pull").startswith("ok")
        with pytest.raises(LinkLost) as lost:
            for _ in readings:
                pass
        assert lost.value.exit_code == 3
        with pytest.raises(LinkLost):
            enc.read()
    # The other slots go on.
    with station.claim("A") as enc:
        assert enc.identify()["device"] == "multiturn24"


@pytest.mark.parametrize("line, code", [
    (b'{"jsonrpc": "2.0", "id": 1, "method": "read"', -32700),
    (b"\xff\xfe not utf-8", -32700),
    (b'[{"jsonrpc": "2.0", "id": 1, "method": "slots.list"}]', -32600),
    (b'{"id": 1, "method": "slots.list"}', -32600),
    (b'{"jsonrpc": "2.0", "id": {"a": 1}, "method": "slots.list"}', -32600),
    (b'{"jsonrpc": "2.0", "id": 1, "method": 7}', -32600),
    (b'{"jsonrpc": "2.0", "id": 1, "method": "erase"}', -32601),
    (b'{"jsonrpc": "2.0", "id": 1, "method": "slot.claim", "params": {"slot": 1}}', -32602),
    (b'{"jsonrpc": "2.0", "id": 1, "method": "slot.claim", "params": ["A"]}', -32602),
    (b'{"jsonrpc": "2.0", "id": 1, "method": "slot.claim"}', -32602),
    (b'{"jsonrpc": "2.0", "id": 1, "method": "slot.claim", "params": {"slot": "Z"}}', -32602),
    (b'{"jsonrpc": "2.0", "id": 1, "method": "follow", '
     b'"params": {"slot": "A", "period_ms": 2.5}}', -32602),
    (b'{"jsonrpc": "2.0", "id": 1, "method": "slots.list", "params": {"x": true}}', -32602),
])
def test_malformed_requests_each_get_their_error(rig, station, line, code):
    server, _ = rig
    with raw_client(server.socket) as s:
        answer = ask(s, line)
        assert answer["error"]["code"] == code
        assert answer["error"]["data"]["exit_code"] == 2
        # The same connection, and any other, is still served.
        assert "result" in ask(s, b'{"jsonrpc": "2.0", "id": 2, "method": "slots.list"}')
    assert station.slots()


def test_over_long_line_drops_only_its_connection(rig, station):
    server, _ = rig
    with raw_client(server.socket) as s:
        try:
            s.sendall(b'{"jsonrpc": "2.0", "id": 1, "method": "' + b"x" * (1 << 20) + b'"}\n')
        except (BrokenPipeError, ConnectionResetError):
            pass  # closed while the rest was on its way
        lines = s.makefile("rb").readlines()
        assert json.loads(lines[0])["error"]["code"] == -32600
        assert len(lines) == 1  # then closed
    assert station.slots()


def test_a_client_that_never_reads_is_dropped(rig, station):
    server, _ = rig
    s = raw_client(server.socket)
    assert "result" in ask(s, b'{"jsonrpc": "2.0", "id": 0, "method": "slot.claim", '
                              b'"params": {"slot": "T"}}')
    request = b'{"jsonrpc": "2.0", "id": 1, "method": "rpc.discover"}\n'

    def flood():
        try:
            s.sendall(request * 4000)
        except OSError:
            pass

    sender = threading.Thread(target=flood)
    sender.start()
    # Its slot comes free once it is dropped; others are answered meanwhile.
    wait_until(lambda: not next(x for x in station.slots() if x["name"] == "T")["claimed"],
               "the client that does not read to be dropped")
    sender.join(WAIT_S)
    s.close()
    with station.claim("T") as enc:
        assert enc.identify()["device"] == "singleturn"


@pytest.mark.parametrize("signals", [1, 2])
def test_sigterm_lets_a_write_under_way_finish(folder, signals):
    """One SIGTERM: the write finishes with its read-back and the server exits 0. A second: the
    write ends now, saying what was acknowledged, and the server exits 130."""
    slow = Sim(folder, f"slow{signals}", ["--latency-ms", "150"])
    server = Server(os.path.join(folder, f"second{signals}"), {"S": slow.device},
                    ["--timeout", "2000"])
    try:
        station = Station.connect(server.socket, timeout=WAIT_S)
        enc = station.claim("S")
        outcome: dict = {}

        def write():
            try:
                outcome["done"] = enc.write(MULTITURN)
            except SsiError as e:
                outcome["error"] = e

        writer = threading.Thread(target=write)
        writer.start()
        wait_until(lambda: any(e["event"] == "backup_kept" for e in station.events("S")),
                   "the backup before the first set")
        server.proc.send_signal(signal.SIGTERM)
        if signals == 2:
            wait_until(lambda: "stopping" in server.proc.stderr.readline(), "the first signal")
            server.proc.send_signal(signal.SIGTERM)
        writer.join(WAIT_S)
        if signals == 1:
            assert outcome["done"]["verified"] is True
            assert server.proc.wait(timeout=WAIT_S) == 0
        else:
            assert "acknowledged" in outcome["error"].data
            assert server.proc.wait(timeout=WAIT_S) == 130
        with pytest.raises(OSError):
            Station.connect(server.socket)  # the socket went with the server
    finally:
        server.stop()
        slow.stop()


@pytest.fixture(scope="module")
def slow(folder: str):
    """Slots S and D (programmed) and U (unprogrammed, aligning for ten minutes), each on a
    simulator that delays every answer by 150 ms, behind one server."""
    sims = {
        "S": Sim(folder, "slowS", ["--latency-ms", "150"]),
        "D": Sim(folder, "slowD", ["--latency-ms", "150"]),
        "U": Sim(folder, "slowU", ["--latency-ms", "150", "--unprogrammed",
                                   "--align-ms", "600000"]),
    }
    server = Server(os.path.join(folder, "slow"), {n: s.device for n, s in sims.items()},
                    ["--timeout", "2000", "--retries", "0"])
    yield server
    assert server.stop() == 0, server.proc.stderr.read()
    for sim in sims.values():
        sim.stop()


class Lines:
    """A raw connection that sees every answer and notification in the order they come."""

    def __init__(self, path: str) -> None:
        self.sock = raw_client(path)
        self.file = self.sock.makefile("rb")

    def send(self, request_id: int, method: str, **params) -> None:
        message = {"jsonrpc": "2.0", "id": request_id, "method": method, "params": params}
        self.sock.sendall(json.dumps(message).encode() + b"\n")

    def until(self, last) -> list:
        """What comes, up to and with the first message that ``last`` accepts."""
        got = []
        while not got or not last(got[-1]):
            got.append(json.loads(self.file.readline()))
        return got

    def answers_until(self, request_id: int) -> list:
        return [m for m in self.until(lambda m: m.get("id") == request_id) if "id" in m]

    def close(self) -> None:
        self.file.close()  # it holds the socket open as well
        self.sock.close()


@pytest.mark.parametrize("slot, method, params, under_way, outcome", [
    ("S", "identify", {}, None, "aborted"),
    ("S", "read", {}, None, "aborted"),
    ("U", "align", {"wait": 600}, "aligning", "aborted"),
    # Released before its first set: nothing is written.
    ("U", "write", {"config": MULTITURN}, None, "aborted"),
    # Released with its sets under way: it finishes with its read-back first.
    ("S", "write", {"config": MULTITURN}, "backup_kept", "verified"),
    # The answer to a speed change says which speed the encoder talks at: it is waited for.
    ("S", "speed", {"bps": 9600}, None, "speed"),
])
def test_a_release_answers_what_runs_on_the_slot_first(slow, slot, method, params, under_way,
                                                       outcome):
    c = Lines(slow.socket)
    c.send(1, "slot.claim", slot=slot)
    assert "result" in c.answers_until(1)[-1]
    c.send(2, method, slot=slot, **params)
    if under_way:
        c.until(lambda m: m.get("method") == "event" and m["params"]["event"] == under_way)
    c.send(3, "slot.release", slot=slot)
    answers = c.answers_until(3)
    assert [a["id"] for a in answers] == [2, 3]
    if outcome == "verified":
        assert answers[0]["result"]["verified"] is True
    elif outcome == "speed":
        assert answers[0]["result"] == {"speed": 9600}
    else:
        assert answers[0]["error"]["data"]["outcome"] == "aborted"
        assert answers[0]["error"]["data"]["exit_code"] == 1
    assert answers[1]["result"] == {"slot": slot}
    # The request ended is not answered again when its late answer comes from the encoder, and
    # the slot serves the next request.
    c.send(4, "slot.claim", slot=slot)
    c.send(5, "identify", slot=slot)
    answers = c.answers_until(5)
    assert [a["id"] for a in answers] == [4, 5] and "result" in answers[1]
    if outcome == "verified":
        c.send(6, "read", slot=slot)
        assert {k: v for k, v in c.answers_until(6)[-1]["result"].items()
                if k != "programmed"} == MULTITURN
    c.close()


def test_a_dropped_connection_lets_its_write_finish(slow):
    c = Lines(slow.socket)
    c.send(1, "slot.claim", slot="D")
    assert "result" in c.answers_until(1)[-1]
    c.send(2, "write", slot="D", config=MULTITURN)
    c.until(lambda m: m.get("method") == "event" and m["params"]["event"] == "backup_kept")
    c.close()
    with Station.connect(slow.socket, timeout=WAIT_S) as station:
        def d():
            return next(s for s in station.slots() if s["name"] == "D")

        # Nobody's at once, still writing, then free.
        wait_until(lambda: not d()["claimed"] and d()["doing"] == "write",
                   "the slot to be let go while its write finishes")
        wait_until(lambda: d()["doing"] is None, "the write to finish")
        with station.claim("D") as enc:
            assert enc.read() == dict(MULTITURN, programmed=True)


def test_sigterm_then_a_dropped_connection_still_lets_the_write_finish(folder):
    slow = Sim(folder, "slowdrop", ["--latency-ms", "150"])
    server = Server(os.path.join(folder, "sigdrop"), {"S": slow.device}, ["--timeout", "2000"])
    try:
        c = Lines(server.socket)
        c.send(1, "slot.claim", slot="S")
        c.send(2, "write", slot="S", config=MULTITURN)
        c.until(lambda m: m.get("method") == "event" and m["params"]["event"] == "backup_kept")
        server.proc.send_signal(signal.SIGTERM)
        wait_until(lambda: "stopping" in server.proc.stderr.readline(), "the signal")
        c.close()
        assert server.proc.wait(timeout=WAIT_S) == 0
        # What the encoder holds, asked through a server of its own.
        again = Server(os.path.join(folder, "sigdrop2"), {"S": slow.device},
                       ["--timeout", "2000"])
        try:
            with Station.connect(again.socket, timeout=WAIT_S) as st, st.claim("S") as enc:
                assert enc.read() == dict(MULTITURN, programmed=True)
        finally:
            again.stop()
    finally:
        server.stop()
        slow.stop()
