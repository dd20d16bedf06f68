"""pytest fixtures for test stations: ``ssi_station`` (one connection to ``ssi-cli serve``) and
``ssi_encoder`` (a claimed slot, one test per slot).

Enable with ``-p ssi_programmer.pytest_plugin``. The slots come from ``--ssi-slot NAME``
(repeatable) or ``SSI_SLOTS`` (comma-separated); the socket from ``--ssi-socket`` or
``SSI_SOCKET``, else the server's default.
"""

from __future__ import annotations

import os
from typing import Iterator, List

import pytest

from . import Encoder, Station


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("ssi", "SSI encoder station")
    group.addoption("--ssi-socket", default=None, help="the socket of ssi-cli serve")
    group.addoption("--ssi-slot", action="append", default=None,
                    help="a slot to run ssi_encoder tests on (repeatable)")


def _slots(config: pytest.Config) -> List[str]:
    given = config.getoption("--ssi-slot")
    if given:
        return list(given)
    return [s for s in os.environ.get("SSI_SLOTS", "").split(",") if s]


def pytest_generate_tests(metafunc: pytest.Metafunc) -> None:
    if "ssi_slot" in metafunc.fixturenames:
        metafunc.parametrize("ssi_slot", _slots(metafunc.config) or ["A"], scope="session")


@pytest.fixture(scope="session")
def ssi_station(request: pytest.FixtureRequest) -> Iterator[Station]:
    """One connection to the server for the whole session."""
    path = request.config.getoption("--ssi-socket") or os.environ.get("SSI_SOCKET")
    station = Station.connect(path)
    yield station
    station.close()


@pytest.fixture
def ssi_encoder(ssi_station: Station, ssi_slot: str) -> Iterator[Encoder]:
    """The encoder on one slot, claimed for the test and released after it."""
    with ssi_station.claim(ssi_slot) as enc:
        yield enc
