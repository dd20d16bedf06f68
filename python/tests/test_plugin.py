"""The pytest plugin's fixtures, in a test session of their own against the real server."""

from __future__ import annotations


def test_ssi_encoder_runs_once_for_each_slot(rig, pytester):
    server, _ = rig
    pytester.makepyfile(
        """
        def test_identify(ssi_encoder, ssi_station):
            mine = [s["name"] for s in ssi_station.slots() if s["mine"]]
            assert mine == [ssi_encoder.slot]
            assert ssi_encoder.identify()["device"] in ("multiturn24", "singleturn")
        """
    )
    result = pytester.runpytest_subprocess(
        "-p", "ssi_programmer.pytest_plugin", "--ssi-socket", server.socket,
        "--ssi-slot", "A", "--ssi-slot", "T", "-v")
    result.assert_outcomes(passed=2)
    result.stdout.fnmatch_lines(["*test_identify?A? PASSED*", "*test_identify?T? PASSED*"])
