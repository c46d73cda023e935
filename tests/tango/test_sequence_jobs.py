"""The sequence jobs of kv6420-tango: a full-memory load, Program's span,
the read-back as a sequence file, and Clean."""
import json

import pytest
import tango

from device_helpers import chain, dev, job

A, B = "kv/jobs/1", "kv/jobs/2"
SHAPES = ["sine", "square", "triangle", "ramp_up", "ramp_down", "pulse", "gaussian", "sine"]


@pytest.fixture(scope="module")
def server(system):
    system.register("jobs", {A: {"Slot": 1}, B: {"Slot": 2}})
    system.start_server("jobs")
    return system


def full_memory_of_shapes():
    """32,768 segments of 48 samples, eight shape channels each: 16,777,216 words."""
    return json.dumps({"format": "kv6420-sequence", "version": 1, "segments": [
        {"name": f"s{i + 1}", "samples": 48,
         "channels": {str(c + 1): {"shape": SHAPES[c], "cycles": 1 + (i + c) % 3} for c in range(8)}}
        for i in range(32768)]})


def test_load_returns_and_program_spans_the_chain(server):
    a = dev(A)  # Tango's 3 s timeout: the command must return within it
    # The whole memory, then a short chain over it: Program spans the chain
    # after a load (the words written) as after DecodeMemory (the words read).
    for text, segments, words in ((full_memory_of_shapes(), 32768, 16777216), (chain(), 2, 2 * 128 + 8 * 48)):
        state, load = job(a, "LoadSequence", text)
        assert state == tango.DevState.ON and load["ok"] and load["segments"] == segments, load
        loaded = a.Program
        assert job(a, "DecodeMemory")[0] == tango.DevState.ON
        assert a.Program == loaded
        program = json.loads(loaded)
        assert (program["from"], program["to"]) == (0, words) and len(program["segments"]) == segments


def test_read_sequence_round_trips_and_clean(server):
    a, b = dev(A), dev(B)
    assert job(a, "LoadSequence", chain(repeat_b=3))[0] == tango.DevState.ON
    state, back = job(a, "ReadSequence")
    assert state == tango.DevState.ON and back["ok"] and back["segments"] == 2, back
    read = json.loads(a.ReadBack)
    assert [s["name"] for s in read["segments"]] == ["s1", "s2"] and read["segments"][1]["repeat"] == 3
    assert all(p.startswith("warning: ") for p in a.Problems or []), a.Problems  # what an earlier load left
    # Clean, so that nothing is left past the chain; then the file back on
    # another card is the same program, and reads back as the same file.
    state, clean = job(b, "Clean")
    assert state == tango.DevState.ON and clean["ok"] and clean["words"] == 16776320 and b.Program == "{}", clean
    assert not any(b.ReadWords([0, 65536]))
    assert job(b, "LoadSequence", a.ReadBack)[1]["ok"]
    assert job(b, "VerifySequence", chain(repeat_b=3))[1]["differences"] == 0
    assert job(b, "ReadSequence")[1]["ok"] and not b.Problems and b.ReadBack == a.ReadBack
    # A clean memory holds nothing to read back.
    job(b, "Clean")
    state, back = job(b, "ReadSequence")
    assert state == tango.DevState.ALARM and not back["ok"] and b.ReadBack == "", back
    assert b.status().startswith("ReadSequence failed: ") and "the memory holds no waveform program" in b.status()
    b.Stop()
    assert b.state() == tango.DevState.ON


def test_a_thousand_problems_and_more(server):
    a = dev(A)
    text = json.dumps({"format": "kv6420-sequence", "version": 1,
                       "segments": [{"name": f"s{i + 1}", "samples": 12} for i in range(1200)]})
    state, check = job(a, "CheckSequence", text)
    assert state == tango.DevState.ON and check["error"].startswith("the sequence has 1200 errors"), check
    assert check["error"].endswith("; and 1180 more"), check  # Status and Result name the first twenty
    problems = a.Problems
    assert len(problems) == 1001 and problems[-1] == "and 200 more" and "s1000" in problems[999], problems[-2:]
