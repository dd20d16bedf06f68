"""The OpenHTF plug against a stand-in of OpenHTF's plug base class (OpenHTF is not in Debian):
made as OpenHTF makes a plug, with no arguments, then torn down."""

from __future__ import annotations

import importlib
import sys
import types


def test_the_plug_claims_its_slot_and_releases_it_on_tear_down(rig, monkeypatch):
    server, _ = rig
    torn_down = []

    class BasePlug:  # what openhtf.plugs.BasePlug gives a plug
        def tearDown(self):
            torn_down.append(type(self).__name__)

    openhtf = types.ModuleType("openhtf")
    plugs = types.ModuleType("openhtf.plugs")
    plugs.BasePlug = BasePlug
    openhtf.plugs = plugs
    monkeypatch.setitem(sys.modules, "openhtf", openhtf)
    monkeypatch.setitem(sys.modules, "openhtf.plugs", plugs)
    monkeypatch.delitem(sys.modules, "ssi_programmer.openhtf_plug", raising=False)
    module = importlib.import_module("ssi_programmer.openhtf_plug")
    assert issubclass(module.SsiEncoderPlug, BasePlug)

    from ssi_programmer import Station

    with Station.connect(server.socket) as watcher:
        def claimed():
            return next(s for s in watcher.slots() if s["name"] == "T")["claimed"]

        plug = module.SsiEncoderPlug.for_slot("T", server.socket)()
        assert claimed()
        assert plug.identify()["device"] == "singleturn"
        plug.tearDown()
        assert torn_down == ["SsiEncoderPlug_T"]
        assert not claimed()
    monkeypatch.delitem(sys.modules, "ssi_programmer.openhtf_plug", raising=False)
