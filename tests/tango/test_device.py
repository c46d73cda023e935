"""kv6420-tango against a real Tango database, driven by PyTango."""
import json
import os
import queue
import subprocess
import sys
import textwrap
import threading
import time

import pytest
import tango

from device_helpers import chain, dev, job, sequence, wait_idle

A, B, BAD_SLOT, ABSENT = "kv/card/1", "kv/card/2", "kv/card/9", "kv/card/3"
PACED = "kv/paced/1"


@pytest.fixture(scope="module")
def server(system, tmp_path_factory):
    files = tmp_path_factory.mktemp("sequences")
    (files / "ramp.txt").write_text("".join(f"{k * 16}\n" for k in range(64)))
    (tmp_path_factory.mktemp("outside") / "secret.txt").write_text("1\n" * 64)
    system.register("test", {A: {"Slot": 1, "SequenceDirectory": files}, B: {"Slot": 2},
                             BAD_SLOT: {"Slot": 9}, ABSENT: {"Slot": 3}})
    system.start_server("test")
    system.files = files
    return system


# Word in a 16-word row of sample 2k (first) and 2k+1 (second) of channels 1..8.
LANES = [(11, 3), (10, 2), (9, 1), (8, 0), (15, 7), (14, 6), (13, 5), (12, 4)]


def channel(words, c):
    first, second = LANES[c - 1]
    out = []
    for row in range(0, len(words), 16):
        out += [words[row + first] & 0xFFF, words[row + second] & 0xFFF]
    return out


def until(condition, timeout=20):
    """Events arrive on their own time."""
    end = time.monotonic() + timeout
    while not condition() and time.monotonic() < end:
        time.sleep(0.02)


def test_states_on_running_fault(server):
    a = dev(A)
    assert a.state() == tango.DevState.ON and "output stopped" in a.status()
    a.Run()
    assert a.state() == tango.DevState.RUNNING
    a.Stop()
    assert a.state() == tango.DevState.ON
    assert not a.Armed
    a.Arm()
    assert a.Armed and a.TriggerMode == 1 and a.state() == tango.DevState.RUNNING
    a.Stop()
    assert not a.Armed
    a.TriggerMode = 0
    bad, absent = dev(BAD_SLOT), dev(ABSENT)
    assert bad.state() == tango.DevState.FAULT and "Slot property is 9" in bad.status()
    assert absent.state() == tango.DevState.FAULT
    assert "slot number above the card count" in absent.status() and "Remedy" in absent.status()
    with pytest.raises(tango.DevFailed, match="not open"):
        absent.Run()


def test_attributes(server):
    a, b = dev(A), dev(B)
    assert a.SerialNumber != 0 and a.SerialNumber != b.SerialNumber
    assert a.Clock == 150000000
    for hz in (75000000, 37500000, 150000000):
        a.Clock = hz
        assert a.Clock == hz
    a.TriggerMode = 1
    assert a.TriggerMode == 1 and list(a.get_attribute_config("TriggerMode").enum_labels) == ["free-running", "external"]
    a.Run()
    assert "external trigger" in a.status()
    a.SoftTrigger()
    a.Stop()
    a.TriggerMode = 0
    a.Attenuation = [10, 20]
    assert list(a.Attenuation) == [10, 20, -1, -1]
    a.Attenuation = [1, 2, 3, 63]
    assert list(a.Attenuation) == [1, 2, 3, 63]
    assert b.Clock == 150000000 and list(b.Attenuation) == [-1, -1, -1, -1]  # the other card is untouched
    a.Clock = 400000000  # above the card's clocks: the external clock input
    assert a.Clock == 400000000
    a.Clock = 150000000
    # The limits clients show and Tango holds writes to.
    clock, atten = a.get_attribute_config("Clock"), a.get_attribute_config("Attenuation")
    assert (clock.min_value, clock.max_value) == ("37500000", "4294967295")
    assert (atten.min_value, atten.max_value) == ("0", "63")
    with pytest.raises(tango.DevFailed) as e:
        a.Attenuation = [64]
    assert e.value.args[0].reason == "API_WAttrOutsideLimit"


def test_load_sequence_read_words_and_program(server):
    a = dev(A)
    values = list(range(0, 4096, 64))
    started = time.monotonic()
    a.LoadSequence(sequence(64, **{"1": {"shape": "sine"}, "2": {"values": values}, "3": {"file": "ramp.txt"}}))
    assert time.monotonic() - started < 3
    assert wait_idle(a) == tango.DevState.ON
    result = json.loads(a.Result)
    assert result["ok"] and result["segments"] == 1
    program = json.loads(a.Program)
    assert len(program["segments"]) == 1 and program["findings"] == []
    data = next(s for s in program["stretches"] if s["kind"] == "data")
    assert data["samples_per_channel"] == 64
    words = a.ReadWords([data["start"], 64 * 8])
    assert channel(words, 2) == values
    assert channel(words, 3) == [k * 16 for k in range(64)]
    assert channel(words, 1)[16] == 4095 and channel(words, 1)[0] == 2048  # a sine: zero, then its peak a quarter in
    assert channel(words, 8) == [2047] * 64  # a channel not named holds mid-scale
    a.DecodeMemory()
    wait_idle(a)
    assert json.loads(a.Result)["job"] == "DecodeMemory" and len(json.loads(a.Program)["segments"]) >= 1


def test_long_work_returns_at_once_with_progress_events(server):
    a = dev(A)
    seen = []
    event_id = a.subscribe_event("Progress", tango.EventType.CHANGE_EVENT,
                                 lambda e: seen.append(e.attr_value.value) if not e.err else None)
    states = []
    state_id = a.subscribe_event("State", tango.EventType.CHANGE_EVENT,
                                 lambda e: states.append(e.attr_value.value) if not e.err else None)
    try:
        # Events flow once the subscription's channel is connected: work
        # until one arrives.
        for _ in range(20):
            a.MemTest("")
            wait_idle(a)
            until(lambda: len(seen) > 1, timeout=0.5)
            if len(seen) > 1:
                break
        until(lambda: states and states[-1] == tango.DevState.ON)
        for command, arg, job in (("MemTest", "", "MemTest"), ("DecodeMemory", None, "DecodeMemory")):
            del seen[1:]  # the value at subscription stays
            states.clear()
            started = time.monotonic()
            a.command_inout(command, arg) if arg is not None else a.command_inout(command)
            assert time.monotonic() - started < 3
            assert a.state() == tango.DevState.MOVING and a.status().count(job) == 1, a.status()  # named once
            with pytest.raises(tango.DevFailed, match="busy: " + job):
                a.Clock = 75000000
            assert wait_idle(a) == tango.DevState.ON
            assert json.loads(a.Result)["job"] == job and json.loads(a.Result)["ok"]
            until(lambda: seen[-1] == 100 and states and states[-1] == tango.DevState.ON)
            assert seen[1] == 0 and seen[-1] == 100 and sorted(seen[1:]) == seen[1:], seen
            assert tango.DevState.MOVING in states and states[-1] == tango.DevState.ON, states
        # The full read reports its way through.
        assert len([v for v in seen if 0 < v < 100]) >= 5, seen
    finally:
        a.unsubscribe_event(event_id)
        a.unsubscribe_event(state_id)


SUBSCRIBER = textwrap.dedent("""
    import sys, time, tango
    d = tango.DeviceProxy(sys.argv[1])
    show = lambda e: print(e.attr_value.name.lower(), e.attr_value.value, flush=True) if not e.err else None
    d.subscribe_event("State", tango.EventType.CHANGE_EVENT, show)
    d.subscribe_event("Clock", tango.EventType.CHANGE_EVENT, show)
    time.sleep(60)
""")


def test_subscriber_in_another_process_sees_another_clients_run(server):
    b = dev(B)
    b.Stop()
    b.Clock = 150000000
    sub = subprocess.Popen([sys.executable, "-c", SUBSCRIBER, B], stdout=subprocess.PIPE, text=True,
                           env=dict(os.environ, TANGO_HOST=server.tango_host))
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(line.split()) for line in sub.stdout], daemon=True).start()

    def next_event(timeout=20):
        try:
            return lines.get(timeout=timeout)
        except queue.Empty:
            pytest.fail("the subscriber saw no event")

    try:
        # A subscription delivers once its event channel is connected: a
        # clock change the subscriber sees shows that it is.
        assert sorted([next_event(), next_event()]) == [["clock", "150000000"], ["state", "ON"]]
        for k in range(100):
            b.Clock = [75000000, 37500000][k % 2]
            try:
                if lines.get(timeout=0.2)[0] == "clock":
                    break
            except queue.Empty:
                pass
        while not lines.empty():
            lines.get()
        b.Run()
        assert next_event() == ["state", "RUNNING"]
        b.Stop()
        assert next_event() == ["state", "ON"]
    finally:
        sub.kill()
        sub.wait()
    b.Clock = 150000000


def failed(call):
    with pytest.raises(tango.DevFailed) as e:
        call()
    return e.value.args[0].desc


BAD_INPUT = [
    # (what, call, words the error must name)
    ("clock the card lacks", lambda a: setattr(a, "Clock", 100000000),
     ["Clock: the card has no clock of 100000000 Hz", "150000000, 75000000, 37500000", "external clock"]),
    # Outside the attributes' declared limits: Tango's own refusal.
    ("clock below the slowest", lambda a: setattr(a, "Clock", 1000), ["Clock", "below the minimum"]),
    ("clock above 32 bits", lambda a: setattr(a, "Clock", 1 << 32), ["Clock", "above the maximum"]),
    ("attenuation level", lambda a: setattr(a, "Attenuation", [10, 64]), ["Attenuation", "above the maximum"]),
    ("attenuation negative", lambda a: setattr(a, "Attenuation", [-1]), ["Attenuation", "below the minimum"]),
    ("trigger mode", lambda a: setattr(a, "TriggerMode", 5), ["TriggerMode"]),
    ("ReadWords arity", lambda a: a.ReadWords([0]), ["[first, count]"]),
    ("ReadWords past the memory", lambda a: a.ReadWords([16777215, 2]),
     ["ReadWords: 2 words from word 16777215 run to word 16777216"]),
    ("ReadWords count", lambda a: a.ReadWords([0, 0]), ["count 0"]),
    ("unknown test", lambda a: a.MemTest("nosuchtest"), ["nosuchtest"]),
]


@pytest.mark.parametrize("what,call,words", BAD_INPUT, ids=[b[0] for b in BAD_INPUT])
def test_bad_input_refused_naming_the_problem(server, what, call, words):
    a = dev(A)
    a.Clock = 75000000
    before = list(a.ReadWords([0, 1024]))
    desc = failed(lambda: call(a))
    for w in words:
        assert w in desc, desc
    assert desc.count("ReadWords") <= 1, desc  # no word said twice
    # Nothing reached the card, and the server goes on.
    assert a.state() == tango.DevState.ON and a.Clock == 75000000
    assert list(a.ReadWords([0, 1024])) == before


# Sequences are parsed and checked in the job (a full memory's JSON takes a
# second to parse): the command returns, and a bad one ends in ALARM.
BAD_SEQUENCES = [
    # (what, the sequence's JSON, words Status and Problems must name)
    ("garbage JSON", "{not json", ["not JSON"]),
    ("wrong format", '{"format": "x", "version": 1}', ["format"]),
    ("value above 4095", sequence(8, **{"1": {"values": [0] * 7 + [4096]}}), ["channel 1, sample 7", "4,096"]),
    ("samples not a multiple of 8", sequence(12), ["samples", "multiple of 8"]),
    ("channel 9", sequence(8, **{"9": {"shape": "sine"}}),
     ["channel 9 plays on a second card: load the sequence on a card group"]),
    ("channel 33", sequence(8, **{"33": {"shape": "sine"}}), ['"33" is no channel']),
    ("file outside the folder", sequence(64, **{"1": {"file": "../outside0/secret.txt"}}),
     ["channel 1, file", "outside the directory"]),
    ("file name cut by a NUL", sequence(64, **{"1": {"file": "../outside0/secret.txt\x00"}}),
     ["channel 1, file", "control character \\x00"]),
    ("key given twice", '{"format": "kv6420-sequence", "version": 1, "version": 1}', ["version", "given twice"]),
    ("two sources", sequence(8, **{"1": {"shape": "sine", "values": [1] * 8}}), ["exactly one"]),
    ("two problems", sequence(12, **{"1": {"values": [0] * 11 + [4096]}}), ["multiple of 8", "sample 11: value 4,096"]),
]


@pytest.mark.parametrize("what,text,words", BAD_SEQUENCES, ids=[b[0] for b in BAD_SEQUENCES])
def test_bad_sequence_reported(server, what, text, words):
    a = dev(A)
    a.Clock = 75000000
    before = list(a.ReadWords([0, 1024]))
    # Check only: the check's answer, the device stays ON.
    a.CheckSequence(text)
    assert wait_idle(a) == tango.DevState.ON
    check = json.loads(a.Result)
    assert check["job"] == "CheckSequence" and not check["ok"], check
    problems = list(a.Problems)
    errors = [p for p in problems if not p.startswith("warning: ")]
    assert check["error"].startswith(f"the sequence has {len(errors)} error"), check
    for w in words:
        assert w in check["error"] and any(w in p for p in errors), (w, check, problems)
    # The load: ALARM, every problem in Problems and the first in Status.
    a.LoadSequence(text)
    assert wait_idle(a) == tango.DevState.ALARM
    status, result = a.status(), json.loads(a.Result)
    assert status.startswith("LoadSequence failed: the sequence has") and "nothing written" in status, status
    assert result["job"] == "LoadSequence" and not result["ok"] and result["error"] in status, result
    assert list(a.Problems) == problems
    for w in words:
        assert w in status, status
    assert a.Clock == 75000000 and list(a.ReadWords([0, 1024])) == before
    a.Stop()  # the next state change leaves ALARM
    assert a.state() == tango.DevState.ON


def test_wrong_types_refused(server):
    a = dev(A)
    # Sent as they are, past PyTango's own conversions: the server refuses them.
    for command, kind, value in (("ReadWords", tango.DevString, "zero"), ("LoadSequence", tango.DevLong, 5),
                                 ("MemTest", tango.DevVarLongArray, [1, 2])):
        data = tango.DeviceData()
        data.insert(kind, value)
        with pytest.raises(tango.DevFailed, match="(?i)incompatible|type"):
            a.command_inout_raw(command, data)
    with pytest.raises(tango.DevFailed):
        a.Attenuation = [1, 2, 3, 4, 5]  # more channels than the attribute holds
    with pytest.raises((tango.DevFailed, TypeError)):
        a.Clock = "fast"
    assert a.state() == tango.DevState.ON and a.Clock == 75000000


def test_a_file_source_needs_the_property(server):
    b = dev(B)
    assert job(b, "LoadSequence", sequence(64, **{"1": {"file": "ramp.txt"}}))[0] == tango.DevState.ALARM
    assert "set the device property SequenceDirectory" in b.status()
    b.Stop()


def test_chain_load_update_verify(server):
    a = dev(A)
    a.LoadSequence(chain())
    wait_idle(a)
    assert json.loads(a.Result)["ok"] and json.loads(a.Result)["segments"] == 2
    assert a.Clock == 75000000  # the sequence's clock
    program = json.loads(a.Program)
    assert len(program["segments"]) == 2 and not [f for f in program["findings"] if f["error"]]

    # Only the command rows change: the repeat count of b.
    a.UpdateSequence(chain(repeat_b=7))
    wait_idle(a)
    update = json.loads(a.Result)
    assert update["ok"] and 0 < update["words_written"] < 200, update
    assert 7 in [s["repeat"] for s in json.loads(a.Program)["stretches"] if s["repeat"] is not None]

    a.VerifySequence(chain(repeat_b=7))
    wait_idle(a)
    assert json.loads(a.Result) == {"job": "VerifySequence", "ok": True, "compared": json.loads(a.Result)["compared"],
                                    "differences": 0, "first": []}
    a.VerifySequence(chain(repeat_b=7, values_a=[200] * 16))
    wait_idle(a)
    verify = json.loads(a.Result)
    assert not verify["ok"] and verify["differences"] == 16 and '"a"' in verify["first"][0], verify

    # A layout the card does not hold is refused by the update, and nothing is written.
    before = list(a.ReadWords([0, 2048]))
    a.UpdateSequence(sequence(64))
    wait_idle(a)
    refused = json.loads(a.Result)
    assert not refused["ok"] and "full load" in refused["error"], refused
    assert list(a.ReadWords([0, 2048])) == before
    a.Clock = 150000000


def test_two_clients_at_once(server):
    # Two processes drive the same card: every call either works or is
    # refused as busy; the server and the card come out whole.
    script = textwrap.dedent("""
        import sys, json, tango
        d = tango.DeviceProxy(sys.argv[1])
        seq = sys.argv[2]
        busy = 0
        for k in range(40):
            try:
                [d.Run, d.Stop, lambda: setattr(d, "Clock", 75000000), lambda: d.ReadWords([0, 64]),
                 lambda: d.LoadSequence(seq)][k % 5]()
            except tango.DevFailed as e:
                assert "busy" in e.args[0].desc, e.args[0].desc
                busy += 1
        print(busy)
    """)
    env = dict(os.environ, TANGO_HOST=server.tango_host)
    procs = [subprocess.Popen([sys.executable, "-c", script, A, sequence(1024)], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, env=env) for _ in range(2)]
    for p in procs:
        out, err = p.communicate(timeout=120)
        assert p.returncode == 0, err
    a = dev(A)
    assert wait_idle(a) in (tango.DevState.ON, tango.DevState.RUNNING)
    a.Stop()
    a.LoadSequence(sequence(64))
    wait_idle(a)
    assert json.loads(a.Result)["ok"]


def test_restart_reads_devices_back_from_the_database(server):
    a = dev(A)
    a.Clock = 37500000
    a.TriggerMode = 1
    serial = a.SerialNumber
    assert server.stop_server("test") in (0, -15)
    server.start_server("test")
    a, bad = dev(A), dev(BAD_SLOT)
    assert a.state() == tango.DevState.ON and a.SerialNumber == serial
    # Memorized settings go back to the card.
    assert a.Clock == 37500000 and a.TriggerMode == 1
    assert bad.state() == tango.DevState.FAULT
    assert sorted(server.db.get_device_name("kv6420-tango/test", "KV6420Card")) == sorted([A, B, BAD_SLOT, ABSENT])
    a.TriggerMode = 0
    a.Clock = 150000000


def test_init_opens_the_card_again(server):
    a = dev(A)
    a.Clock = 75000000
    a.Run()
    a.Init()
    assert a.state() == tango.DevState.ON
    assert a.Clock == 75000000  # the memorized clock goes back to the card
    a.Clock = 150000000


def test_real_pace_no_call_waits(server):
    # The simulated card at its own bus pace: a memory test takes minutes, and
    # every call still answers at once.
    server.register("paced", {PACED: {"Slot": 1}})
    server.start_server("paced", sim="cards=1,timing=real")
    p = dev(PACED)
    calls = []

    def timed(f):
        started = time.monotonic()
        try:
            return f()
        finally:
            calls.append(time.monotonic() - started)

    timed(lambda: p.ReadWords([0, 65536]))
    timed(lambda: p.LoadSequence(sequence(65536)))
    assert timed(lambda: wait_idle(p)) == tango.DevState.ON and json.loads(p.Result)["ok"]
    timed(lambda: p.MemTest(""))
    for _ in range(10):
        assert timed(p.state) == tango.DevState.MOVING
        timed(lambda: p.Progress)
        assert "busy" in failed(lambda: timed(p.Run))
    assert max(calls[:2] + calls[3:]) < 3, calls
    server.stop_server("paced", kill=True)
