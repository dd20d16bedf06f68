"""An OpenHTF plug for one slot of ``ssi-cli serve``: it claims its slot when OpenHTF makes it at
the start of a test and releases it in ``tearDown()``.

::

    from ssi_programmer.openhtf_plug import SsiEncoderPlug

    EncoderA = SsiEncoderPlug.for_slot("A")

    @htf.plug(encoder=EncoderA)
    def program(test, encoder):
        encoder.write({"device": "singleturn", "output_code": "gray", "full_scale": 4096})

Without OpenHTF installed the plug still works as a plain class (its base is then ``object``
with a ``tearDown()`` that does nothing).
"""

from __future__ import annotations

import os
from typing import Any, Dict, Iterator, List, Optional, Tuple

from . import Encoder, Station

try:
    from openhtf.plugs import BasePlug  # type: ignore[import-not-found]
except ImportError:  # OpenHTF is not installed: the plug needs nothing of its base.

    class BasePlug:  # type: ignore[no-redef]
        """What the plug takes from OpenHTF's base: tearDown()."""

        def tearDown(self) -> None:  # noqa: N802 (OpenHTF's name)
            pass


class SsiEncoderPlug(BasePlug):
    """The encoder on ``slot`` (default ``SSI_SLOT``, else ``"A"``) of the server at
    ``socket_path`` (default ``SSI_SOCKET``, else the server's default)."""

    slot: Optional[str] = None
    socket_path: Optional[str] = None

    def __init__(self) -> None:
        super().__init__()
        self.station = Station.connect(self.socket_path or os.environ.get("SSI_SOCKET"))
        try:
            self.encoder: Encoder = self.station.claim(
                self.slot or os.environ.get("SSI_SLOT") or "A")
        except BaseException:
            self.station.close()
            raise

    @classmethod
    def for_slot(cls, slot: str, socket_path: Optional[str] = None) -> type:
        """A plug class of its own for ``slot``: OpenHTF makes one instance a plug class."""
        return type(f"SsiEncoderPlug_{slot}", (cls,), {"slot": slot, "socket_path": socket_path})

    def tearDown(self) -> None:  # noqa: N802 (OpenHTF's name)
        self.encoder.release()
        self.station.close()
        super().tearDown()

    def identify(self) -> Dict[str, Any]:
        return self.encoder.identify()

    def read(self) -> Dict[str, Any]:
        return self.encoder.read()

    def diff(self, config: Dict[str, Any]) -> List[Dict[str, Any]]:
        return self.encoder.diff(config)

    def write(self, config: Dict[str, Any], **options: Any) -> Dict[str, Any]:
        return self.encoder.write(config, **options)

    def restore(self, file: Optional[str] = None, **options: Any) -> Dict[str, Any]:
        return self.encoder.restore(file, **options)

    def position(self) -> int:
        return self.encoder.position()

    def follow(self, period_ms: Optional[int] = None) -> Iterator[Tuple[float, int]]:
        return self.encoder.follow(period_ms)
