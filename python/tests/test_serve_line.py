"""align, speed and the production line (program.*) over a real ``ssi-cli serve``."""

from __future__ import annotations

import json
import os
import signal
import sqlite3
import threading

import pytest

from conftest import WAIT_S, Server, Sim, wait_until
from ssi_programmer import BadInput, Busy, LinkLost, ProtocolError, SsiError, Station

MULTITURN = {"device": "multiturn24", "output_code": "binary", "full_scale": 65536, "turns": 256}


@pytest.fixture(scope="module")
def line(folder: str):
    """Slots U (an unprogrammed multiturn encoder), S (singleturn) and L1, L2 (the line's two
    stations), each on a simulator, behind one server; the line's parameter file and records."""
    sims = {
        "U": Sim(folder, "lineU", ["--no-wire-timing", "--unprogrammed", "--align-ms", "300"]),
        "S": Sim(folder, "lineS", ["--no-wire-timing", "--type", "singleturn"]),
        "L1": Sim(folder, "lineL1", ["--no-wire-timing"]),
        "L2": Sim(folder, "lineL2", ["--no-wire-timing"]),
    }
    server = Server(os.path.join(folder, "line"), {n: s.device for n, s in sims.items()},
                    ["--timeout", "300", "--retries", "0"])
    file = os.path.join(folder, "line.json")
    with open(file, "w") as f:
        json.dump(MULTITURN, f)
    yield server, sims, file
    assert server.stop() == 0, server.proc.stderr.read()
    for sim in sims.values():
        sim.stop()


@pytest.fixture
def station(line):
    server, _, _ = line
    with Station.connect(server.socket, timeout=WAIT_S) as st:
        yield st


def slot(station: Station, name: str) -> dict:
    return next(s for s in station.slots() if s["name"] == name)


def test_align_an_unprogrammed_multiturn_encoder(station):
    with station.claim("U") as enc:
        assert enc.identify()["programmed"] is False
        done = enc.align(wait=5)
        assert done["aligned"] is True and done["ms"] >= 250  # the simulator takes 300 ms
        told = [e for e in station.events("U") if e["event"] in ("aligning", "aligned")]
        assert [e["event"] for e in told] == ["aligning", "aligned"]
        assert told[0]["wait_ms"] == 5000
        # Aligned, it counts its turns; a write then programs it, and it reads back programmed.
        assert enc.write(MULTITURN)["verified"] is True
        assert enc.read() == dict(MULTITURN, programmed=True)
        with pytest.raises(BadInput) as programmed:
            enc.align()
        assert "nothing to align" in str(programmed.value)
        assert programmed.value.exit_code == 2
    with station.claim("S") as enc:
        with pytest.raises(BadInput) as singleturn:
            enc.align()
        assert singleturn.value.data["device"] == "singleturn"
        assert "only a multiturn encoder" in str(singleturn.value)


def test_speed_change_then_reads_at_the_new_speed(line, station, folder):
    _, sims, _ = line
    with station.claim("S") as enc:
        assert enc.speed(19200) == 19200
        # The simulator garbles what comes at another speed than its own: a read that answers
        # is one at the new speed.
        assert "19200 bit/s" in sims["S"].command("status")
        assert enc.read()["device"] == "singleturn"
        assert slot(station, "S")["bps"] == 19200
    # The slot keeps the speed its encoder talks at: a run's station talks at it, and the port,
    # closed after the run, opens at it again.
    singleturn = os.path.join(folder, "singleturn.json")
    with open(singleturn, "w") as f:
        json.dump({"device": "singleturn", "output_code": "gray", "full_scale": 4096}, f)
    station.program_start(["S"], file=singleturn, record=os.path.join(folder, "speed.sqlite"),
                          count=1)
    assert station.program_wait()["summary"]["programmed"] == 1
    with station.claim("S") as enc:
        assert enc.identify()["device"] == "singleturn"
        assert enc.speed(9600) == 9600
        assert "9600 bit/s" in sims["S"].command("status")
        assert enc.read()["device"] == "singleturn"


def test_program_on_two_slots_events_status_and_stop(line, station, folder):
    server, _, file = line
    records = os.path.join(folder, "line-records.sqlite")
    other = Station.connect(server.socket, timeout=WAIT_S)
    with station.claim("L1"):  # claimed before: still this connection's after the run
        started = station.program_start(["L1", "L2"], file=file, record=records,
                                         serial_from="T-0001")
        assert [s["station"] for s in started["stations"]] == ["L1", "L2"]

        def recorded():
            return {e["station"]: e for e in station.program_events() if e["event"] == "recorded"}

        wait_until(lambda: len(recorded()) == 2, "both stations' records")
        got = recorded()
        assert {e["result"] for e in got.values()} == {"verified"}
        assert {e["serial"] for e in got.values()} == {"T-0001", "T-0002"}
        assert {e["run"] for e in station.program_events()} == {started["run"]}

        status = station.program_status()
        assert status["state"] == "running" and status["mine"] is True
        assert [(s["station"], s["state"], s["programmed"]) for s in status["stations"]] == [
            ("L1", "waiting_removal", 1), ("L2", "waiting_removal", 1)]
        assert other.program_status()["mine"] is False
        for name in ("L1", "L2"):
            assert slot(station, name)["mine"] and slot(station, name)["doing"] == "program"
        # The run's slots and the run itself are this connection's alone.
        with pytest.raises(Busy):
            other.claim("L2")
        with pytest.raises(Busy):
            other.program_start(["U"], file=file, record=records)
        with pytest.raises(Busy):
            other.program_stop()
        with pytest.raises(Busy):
            station.call("identify", slot="L1")
        with pytest.raises(Busy):
            station.call("slot.release", slot="L1")

        final = station.program_stop()
        assert final["state"] == "ended" and final["all_verified"] is True
        assert final["exit_code"] == 0
        assert final["summary"]["programmed"] == 2
        assert station.program_events()[-1]["event"] == "summary"
        assert station.program_status()["run"] == started["run"]
        assert slot(station, "L1")["mine"] and slot(station, "L1")["doing"] is None
        assert not slot(station, "L2")["claimed"]
    with sqlite3.connect(records) as db:
        rows = sorted(db.execute("SELECT station, result, serial, run FROM ssi_records"))
    assert rows == [("L1", "verified", "T-0001", started["run"]),
                    ("L2", "verified", "T-0002", started["run"])]
    with other.claim("L2") as enc:
        assert enc.read() == dict(MULTITURN, programmed=True)
    other.close()


def test_serials_given_counted_out_and_a_dropped_connection_ends_its_run(line, station,
                                                                         folder):
    server, _, file = line
    records = os.path.join(folder, "line-given.sqlite")
    # Counted out: the run ends by itself.
    station.program_start(["L2"], file=file, record=records, serial_from="C-01", count=1)
    ended = station.program_wait()
    assert ended["all_verified"] is True and ended["summary"]["encoders"] == 1
    assert not slot(station, "L2")["claimed"]

    # Serial numbers given one by one; the run goes with its connection.
    conn = Station.connect(server.socket, timeout=WAIT_S)
    conn.program_start(["L1"], file=file, record=records, ask_serial=True)
    wait_until(lambda: "station L1: serial number of the next encoder?"
               in conn.program_messages(), "the station to ask for a serial number")
    with pytest.raises(ProtocolError) as bad:
        conn.program_serial("SN\x07")
    assert bad.value.code == -32602
    assert conn.program_serial(" SN-1 ") == "SN-1"
    wait_until(lambda: any(e["event"] == "recorded" and e["serial"] == "SN-1"
                           for e in conn.program_events()), "the record of SN-1")
    conn.close()
    wait_until(lambda: not slot(station, "L1")["claimed"] and slot(station, "L1")["doing"] is None,
               "the run of the dropped connection to end")
    assert station.program_status()["state"] == "ended"


def test_records_that_cannot_be_opened_give_the_slots_back(line, station, folder):
    _, _, file = line
    nowhere = os.path.join(folder, "no-such-folder", "records.sqlite")
    with pytest.raises(LinkLost) as lost:
        station.program_start(["L1", "L2"], file=file, record=nowhere)
    assert lost.value.exit_code == 3 and "journal" in str(lost.value)
    status = station.program_status()
    assert status["state"] == "ended" and "journal" in status["error"]
    assert all(not s["claimed"] and s["doing"] is None for s in station.slots())
    with station.claim("L1") as enc:
        assert enc.identify()["device"] == "multiturn24"


def draft(folder: str) -> str:
    path = os.path.join(folder, "draft.json")
    with open(path, "w") as f:
        json.dump(dict(MULTITURN, released=False), f)
    return path


@pytest.mark.parametrize("method, params, says", [
    ("program.start", {"slots": "L1"}, "array of strings"),
    ("program.start", {"slots": [1]}, "array of strings"),
    ("program.start", {"slots": []}, "at least one"),
    ("program.start", {"slots": ["Z"]}, 'no slot "Z"'),
    ("program.start", {"slots": ["L1", "L1"]}, "given twice"),
    ("program.start", {"slots": ["L1"], "file": None}, 'needs the param "file"'),
    ("program.start", {"slots": ["L1"], "file": "/no/such.json"}, "/no/such.json"),
    ("program.start", {"slots": ["L1"], "file": "draft"}, "allow_draft: true"),
    ("program.start", {"slots": ["L1"], "count": 0}, "count 0"),
    ("program.start", {"slots": ["L1"], "align_timeout": 4000}, "align_timeout"),
    ("program.start", {"slots": ["L1"], "serial_from": "T-1", "ask_serial": True}, "exclude"),
    ("program.start", {"slots": ["L1"], "serial_from": "T"}, "serial_from"),
    ("program.start", {"slots": ["L1"], "rework": True}, "rework needs ask_serial"),
    ("program.start", {"slots": ["L1"], "record": ""}, "record: the record file's name"),
    ("program.start", {"slots": ["L1"], "operator": "  "}, "operator"),
    ("program.stop", {"mode": "later"}, "after_attempt, end_waits or now"),
    ("program.serial", {"serial": 5}, "type string"),
    ("speed", {"slot": "S", "bps": 14400}, "the speeds are"),
    ("align", {"slot": "U", "wait": 0}, "wait 0"),
])
def test_bad_params_are_refused_before_anything_runs(line, station, folder, method, params,
                                                    says):
    _, _, file = line
    params = dict(params)
    if method == "program.start":
        params.setdefault("file", file)
        if params["file"] is None:
            del params["file"]
        elif params["file"] == "draft":
            params["file"] = draft(folder)
        params.setdefault("record", os.path.join(folder, "never.sqlite"))
    held = station.claim(params["slot"]) if "slot" in params else None
    with pytest.raises(ProtocolError) as refused:
        station.call(method, **params)
    assert refused.value.code == -32602 and refused.value.exit_code == 2
    assert says in str(refused.value)
    if held:
        held.release()
    assert station.program_status()["state"] in ("none", "ended")
    assert all(not s["claimed"] and s["doing"] is None for s in station.slots())
    assert not os.path.exists(os.path.join(folder, "never.sqlite"))


def test_sigterm_ends_an_alignment_and_a_run_at_once(folder):
    """An alignment has nothing half written: SIGTERM ends it now, as it ends the waits of a
    run, and the server exits 0 with the run's record kept."""
    slow = Sim(folder, "slowalign", ["--no-wire-timing", "--unprogrammed", "--align-ms", "600000"])
    plain = Sim(folder, "plain", ["--no-wire-timing"])
    server = Server(os.path.join(folder, "sigterm"), {"U": slow.device, "L": plain.device},
                    ["--timeout", "300"])
    file = os.path.join(folder, "sigterm.json")
    with open(file, "w") as f:
        json.dump(MULTITURN, f)
    records = os.path.join(folder, "sigterm.sqlite")
    try:
        st = Station.connect(server.socket, timeout=WAIT_S)
        enc = st.claim("U")
        outcome: dict = {}

        def align():
            try:
                outcome["done"] = enc.align(wait=600)
            except SsiError as e:
                outcome["error"] = e

        aligner = threading.Thread(target=align)
        aligner.start()
        st.program_start(["L"], file=file, record=records)
        wait_until(lambda: any(e["event"] == "aligning" for e in st.events("U")), "the alignment")
        wait_until(lambda: any(e["event"] == "recorded" for e in st.program_events()),
                   "the run's record")
        server.proc.send_signal(signal.SIGTERM)
        aligner.join(WAIT_S)
        assert outcome["error"].outcome == "aborted"
        assert server.proc.wait(timeout=WAIT_S) == 0
        with sqlite3.connect(records) as db:
            assert list(db.execute("SELECT station, result FROM ssi_records")) == [
                ("L", "verified")]
    finally:
        server.stop()
        slow.stop()
        plain.stop()
