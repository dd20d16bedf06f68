"""A client of ``ssi-cli serve``: drive SSI encoders from Python over the server's Unix socket.

Standard library only::

    from ssi_programmer import Station

    with Station.connect() as station:
        with station.claim("A") as enc:
            print(enc.identify())
            enc.write({"device": "multiturn24", "output_code": "gray",
                       "full_scale": 16777216, "turns": 4096})

Each failure of the server comes as an exception of the outcome it names, all of them
:class:`SsiError`, which carries the server's ``data`` and the exit status ``ssi-cli`` would give.
"""

from __future__ import annotations

import collections
import itertools
import json
import os
import queue
import socket
import threading
from typing import Any, Dict, Iterator, List, Optional, Tuple

__all__ = [
    "Station",
    "Encoder",
    "SsiError",
    "Refused",
    "VerifyFailed",
    "NoAnswer",
    "LinkLost",
    "Busy",
    "BadInput",
    "ProtocolError",
    "default_socket",
]


class SsiError(Exception):
    """A request the server answered with an error.

    ``code`` is the JSON-RPC error code, ``outcome`` the server's name for what happened
    (``"device_error"``, ``"differs"``, ...), ``exit_code`` what ``ssi-cli`` would exit with and
    ``data`` the whole error data.
    """

    def __init__(self, code: int, message: str, data: Optional[Dict[str, Any]] = None) -> None:
        super().__init__(message)
        self.code = code
        self.message = message
        self.data: Dict[str, Any] = data or {}
        self.outcome: Optional[str] = self.data.get("outcome")
        self.exit_code: Optional[int] = self.data.get("exit_code")


class Refused(SsiError):
    """The encoder refused a request (a device error: ``device_code``, ``device_text``)."""

    @property
    def device_code(self) -> Optional[int]:
        return self.data.get("device_code")

    @property
    def device_text(self) -> Optional[str]:
        return self.data.get("device_text")


class VerifyFailed(SsiError):
    """The read-back holds other values than were written (``differences``)."""

    @property
    def differences(self) -> List[Dict[str, Any]]:
        return list(self.data.get("differences", []))


class NoAnswer(SsiError):
    """The encoder gave no answer within the time-out."""


class LinkLost(SsiError):
    """The port went away (a pulled cable), or could not be opened."""


class Busy(SsiError):
    """The slot is claimed by another connection, or already runs a request."""


class BadInput(SsiError):
    """The request or its configuration is not for this encoder; nothing was changed."""


class ProtocolError(SsiError):
    """The server refused the message itself (parse error, unknown method, wrong params)."""


_BY_OUTCOME = {
    "device_error": Refused,
    "aborted": Refused,
    "differs": VerifyFailed,
    "no_answer": NoAnswer,
    "link_lost": LinkLost,
    "busy": Busy,
    "bad_input": BadInput,
    "no_backup": SsiError,
}


def _error(error: Dict[str, Any]) -> SsiError:
    code = int(error.get("code", 0))
    message = str(error.get("message", ""))
    data = error.get("data") or {}
    if -32768 <= code <= -32100:
        return ProtocolError(code, message, data)
    return _BY_OUTCOME.get(data.get("outcome"), SsiError)(code, message, data)


def default_socket() -> str:
    """The socket ``ssi-cli serve`` listens on when given no ``--socket``."""
    base = os.environ.get("XDG_RUNTIME_DIR") or "/tmp"
    return os.path.join(base, "ssi-programmer", "serve.sock")


class Station:
    """One connection to ``ssi-cli serve``. Thread-safe: one reader thread hands answers to the
    callers waiting for them and notifications to their slots' queues."""

    def __init__(self, sock: socket.socket, timeout: float = 30.0) -> None:
        self._sock = sock
        self._timeout = timeout
        self._ids = itertools.count(1)
        self._lock = threading.Lock()
        self._waiting: Dict[int, "queue.Queue[Dict[str, Any]]"] = {}
        self._events: Dict[str, "collections.deque[Dict[str, Any]]"] = {}
        self._positions: Dict[str, "queue.Queue[Dict[str, Any]]"] = {}
        self._program_events: "collections.deque[Dict[str, Any]]" = collections.deque(maxlen=10000)
        self._program_messages: "collections.deque[str]" = collections.deque(maxlen=1000)
        self._program_ended: "queue.Queue[Dict[str, Any]]" = queue.Queue()
        self._closed = False
        self._reader = threading.Thread(target=self._read, name="ssi-station", daemon=True)
        self._reader.start()

    @classmethod
    def connect(cls, path: Optional[str] = None, timeout: float = 30.0) -> "Station":
        """Connects to the server at ``path`` (default: :func:`default_socket`). ``timeout`` is
        the longest wait for one answer, in seconds."""
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.connect(path or default_socket())
        return cls(sock, timeout)

    def __enter__(self) -> "Station":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Closes the connection; the server releases every slot it held."""
        self._closed = True
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._sock.close()

    def call(self, method: str, timeout: Optional[float] = None, **params: Any) -> Any:
        """Sends one request and returns its result, or raises the :class:`SsiError` it got."""
        request_id = next(self._ids)
        answers: "queue.Queue[Dict[str, Any]]" = queue.Queue(maxsize=1)
        with self._lock:
            self._waiting[request_id] = answers
        message = {"jsonrpc": "2.0", "id": request_id, "method": method}
        if params:
            message["params"] = params
        try:
            self._sock.sendall(json.dumps(message).encode() + b"\n")
            try:
                answer = answers.get(timeout=timeout or self._timeout)
            except queue.Empty:
                raise NoAnswer(0, f"{method}: no answer from the server") from None
        finally:
            with self._lock:
                self._waiting.pop(request_id, None)
        if "error" in answer:
            raise _error(answer["error"])
        return answer.get("result")

    def discover(self) -> Dict[str, Any]:
        """The server's OpenRPC description of its methods."""
        return self.call("rpc.discover")

    def slots(self) -> List[Dict[str, Any]]:
        """The slots: ``name``, ``port``, ``claimed``, ``mine``, what each is ``doing``, and its
        cable: ``binding`` (``"place"``, ``"usb_serial"`` or None), ``serial_number``,
        ``bound_at``, ``cable`` (``"present"``, ``"absent"``, ``"other"``, ``"elsewhere"``,
        ``"ambiguous"``, or None where no cable is known), ``at`` and ``said``."""
        return self.call("slots.list")

    def claim(self, slot: str, rebind: bool = False) -> "Encoder":
        """Claims ``slot`` for this connection; use it as a context manager to release it.
        ``rebind`` takes the cable now in the slot's place, which is refused (:class:`LinkLost`)
        when it is another than the one the slot was bound to."""
        if rebind:
            self.call("slot.claim", slot=slot, rebind=True)
        else:
            self.call("slot.claim", slot=slot)
        return Encoder(self, slot)

    def events(self, slot: str) -> List[Dict[str, Any]]:
        """The last events told about ``slot`` (at most 1000), oldest first: each has ``event``
        (``"identified"``, ``"backup_kept"``, ``"verified"``, ...) and what it carries; what the
        server tells of the slot's cable comes as ``"slot.added"``, ``"slot.removed"`` and
        ``"slot.cable"``, with the slot as :meth:`slots` lists it."""
        with self._lock:
            return list(self._events.get(slot, ()))

    def program_start(self, slots: List[str], file: str, record: Optional[str] = None,
                      serial_from: Optional[str] = None, ask_serial: bool = False,
                      rework: bool = False, allow_draft: bool = False,
                      operator: Optional[str] = None, count: Optional[int] = None,
                      align_timeout: Optional[int] = None) -> Dict[str, Any]:
        """Runs the production line of ``ssi-cli program`` on ``slots`` (each free or claimed by
        this connection; the run holds them until it ends), programming the parameter ``file``
        (a path on the server's computer) into one encoder after another, with the records and
        journal of ``program`` at ``record``. Serial numbers are allocated from ``serial_from``
        or, with ``ask_serial``, given one by one by :meth:`program_serial`. Returns ``run``,
        ``file``, ``records`` and ``stations``; the run's events then come to
        :meth:`program_events`, with the JSON of ``program --json``."""
        params: Dict[str, Any] = {"slots": list(slots), "file": file, "ask_serial": ask_serial,
                                  "rework": rework, "allow_draft": allow_draft}
        for name, value in (("record", record), ("serial_from", serial_from),
                            ("operator", operator), ("count", count),
                            ("align_timeout", align_timeout)):
            if value is not None:
                params[name] = value
        with self._lock:
            self._program_events.clear()
            self._program_messages.clear()
            self._program_ended = queue.Queue()
        return self.call("program.start", **params)

    def program_stop(self, mode: str = "end_waits",
                     timeout: Optional[float] = None) -> Dict[str, Any]:
        """Ends the run and returns its last status (with ``summary``, ``all_verified`` and the
        ``exit_code`` of ``program``) once it has ended. ``mode``: ``"end_waits"`` (as
        ``program``'s Ctrl+C: writes under way finish, every wait ends), ``"after_attempt"``
        (attempts under way run to their end) or ``"now"``."""
        return self.call("program.stop", timeout=timeout, mode=mode)

    def program_status(self) -> Dict[str, Any]:
        """The run's ``state`` (``"opening"``, ``"running"``, ``"stopping"``, ``"ended"``, or
        ``"none"``) and each of its ``stations``: ``state``, ``attempt`` and the tallies."""
        return self.call("program.status")

    def program_serial(self, serial: str) -> str:
        """The serial number of the next encoder, for the station that waits first (a run
        started with ``ask_serial``)."""
        return self.call("program.serial", serial=serial)["serial"]

    def program_events(self) -> List[Dict[str, Any]]:
        """The run's events so far, oldest first: ``found``, ``recorded``, ... and last the
        ``summary``, each as a line of ``program --json``."""
        with self._lock:
            return list(self._program_events)

    def program_messages(self) -> List[str]:
        """What the run said for people (prompts, a lost port, a refused serial number)."""
        with self._lock:
            return list(self._program_messages)

    def program_wait(self, timeout: Optional[float] = None) -> Dict[str, Any]:
        """Waits until the run ends by itself (counted out, out of serial numbers, ...) and
        returns its last status, as :meth:`program_stop` does."""
        try:
            return self._program_ended.get(timeout=timeout or self._timeout)
        except queue.Empty:
            raise NoAnswer(0, "the production run did not end within the time-out") from None

    def _following(self, slot: str, on: bool) -> "queue.Queue[Dict[str, Any]]":
        with self._lock:
            if on:
                self._positions[slot] = queue.Queue()
                return self._positions[slot]
            return self._positions.pop(slot, queue.Queue())

    def _read(self) -> None:
        buffer = b""
        while True:
            try:
                chunk = self._sock.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                break
            buffer += chunk
            *lines, buffer = buffer.split(b"\n")
            for line in lines:
                if line.strip():
                    self._dispatch(json.loads(line))
        # The connection ended: whoever waits is told so.
        with self._lock:
            waiting = list(self._waiting.values())
            self._closed = True
        for answers in waiting:
            answers.put({"error": {"code": -32003, "message": "the server closed the connection",
                                   "data": {"outcome": "link_lost"}}})

    def _dispatch(self, message: Dict[str, Any]) -> None:
        if "id" in message and ("result" in message or "error" in message):
            with self._lock:
                answers = self._waiting.get(message["id"]) if message["id"] is not None else None
            if answers is not None:
                answers.put(message)
            return
        params = message.get("params") or {}
        slot = str(params.get("slot", ""))
        method = message.get("method")
        with self._lock:
            if method == "program.event":
                self._program_events.append(params)
            elif method == "program.say":
                self._program_messages.append(str(params.get("message", "")))
            elif method == "program.ended":
                self._program_ended.put(params)
            elif method in ("position", "follow.ended"):
                positions = self._positions.get(slot)
                if positions is not None:
                    positions.put({"method": message.get("method"), **params})
            else:
                if message.get("method") != "event":
                    params = {**params, "event": message.get("method")}
                self._events.setdefault(slot, collections.deque(maxlen=1000)).append(params)


class Encoder:
    """The encoder on a claimed slot. Each method is one request to the server."""

    def __init__(self, station: Station, slot: str) -> None:
        self.station = station
        self.slot = slot

    def __enter__(self) -> "Encoder":
        return self

    def __exit__(self, *exc: object) -> None:
        self.release()

    def release(self) -> None:
        """Gives the slot back. A request still running on it (from another thread) is ended
        first, with an aborted error; a write or speed change under way finishes first."""
        try:
            self.station.call("slot.release", slot=self.slot)
        except (SsiError, OSError):
            pass

    def identify(self) -> Dict[str, Any]:
        """``device`` (its key), ``device_type`` (its number) and ``programmed``."""
        return self.station.call("identify", slot=self.slot)

    def read(self) -> Dict[str, Any]:
        """The configuration the encoder holds, as in a parameter file, with ``programmed``."""
        return self.station.call("read", slot=self.slot)

    def diff(self, config: Dict[str, Any]) -> List[Dict[str, Any]]:
        """What a write of ``config`` would change: ``key``, ``wanted``, ``encoder`` each."""
        return self.station.call("diff", slot=self.slot, config=config)["differences"]

    def write(self, config: Dict[str, Any], verify: bool = True, dry_run: bool = False,
              backup: bool = True, align: bool = True,
              timeout: Optional[float] = None) -> Dict[str, Any]:
        """Writes ``config`` after a backup and reads it back; returns ``written``,
        ``verified``, ``aligned`` and ``backup`` (the file kept, or None). Raises
        :class:`VerifyFailed` when the read-back differs."""
        return self.station.call("write", timeout=timeout, slot=self.slot, config=config,
                                 verify=verify, dry_run=dry_run, backup=backup, align=align)

    def restore(self, file: Optional[str] = None, backup: bool = True, align: bool = True,
                timeout: Optional[float] = None) -> Dict[str, Any]:
        """Writes ``file`` back, or the newest backup a write kept, as :meth:`write` does (with
        a backup of its own first); the result also says the file ``restored``."""
        params: Dict[str, Any] = {"slot": self.slot, "backup": backup, "align": align}
        if file is not None:
            params["file"] = file
        return self.station.call("restore", timeout=timeout, **params)

    def align(self, wait: Optional[int] = None,
              timeout: Optional[float] = None) -> Dict[str, Any]:
        """Aligns an unprogrammed multiturn encoder while its shaft is turned, as ``ssi-cli
        align`` does, waiting at most ``wait`` seconds (default 60): ``aligned`` and ``ms``.
        Any other encoder is refused with :class:`BadInput`."""
        params: Dict[str, Any] = {"slot": self.slot}
        if wait is not None:
            params["wait"] = wait
        return self.station.call("align", timeout=timeout or (wait or 60) + 10.0, **params)

    def speed(self, bps: int) -> int:
        """Negotiates a new link speed with the encoder; the slot talks at it from then on (also
        after a release). Returns the new speed. An answer that did not come may leave the
        encoder at the new speed: the error's ``detail`` says so."""
        return int(self.station.call("speed", slot=self.slot, bps=bps)["speed"])

    def position(self) -> int:
        """One position reading."""
        return int(self.station.call("position", slot=self.slot)["position"])

    def follow(self, period_ms: Optional[int] = None,
               timeout: float = 10.0) -> Iterator[Tuple[float, int]]:
        """Position readings every ``period_ms``: ``(seconds since the first, position)`` until
        the loop ends (which unfollows) or the link does (which raises its error)."""
        events = self.station._following(self.slot, True)
        params: Dict[str, Any] = {"slot": self.slot}
        if period_ms is not None:
            params["period_ms"] = period_ms
        self.station.call("follow", **params)
        try:
            while True:
                try:
                    note = events.get(timeout=timeout)
                except queue.Empty:
                    raise NoAnswer(0, "no position reading within the time-out") from None
                if note.get("method") == "position":
                    yield note["ms"] / 1000.0, int(note["position"])
                elif note.get("method") == "follow.ended":
                    error = note.get("error")
                    if error:
                        raise _error({"code": -32000, "message": error.get("doing", "follow"),
                                      "data": error})
                    return
        finally:
            self.station._following(self.slot, False)
            try:
                self.station.call("unfollow", slot=self.slot)
            except (SsiError, OSError):
                pass
