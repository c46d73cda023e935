"""The SEQuence subsystem of kv6420-scpi, driven by PyVISA on simulated cards:
sequences built step by step and as JSON, loaded, updated in place, checked,
and refused (bad input, file sources outside what the server allows, another
client's lock) without harm to the server or the card."""
import json
import os

import pytest

# `server` is the module-scoped fixture: this module gets a server of its own.
from test_scpi_server import Server, errors, server  # noqa: F401

# Three segments with distinct channel data, repeats, a triggered one and a
# backward next: (name, samples, {channel: values}, repeat, trigger, next number or 0).
SEGMENTS = [
    ("a", 64, {1: [(7 * i) % 4096 for i in range(64)], 3: [4095 - i for i in range(64)]}, 2, False, 0),
    ("b", 128, {2: [(i * 31) % 4096 for i in range(128)]}, 0, True, 0),
    ("c", 32, {8: [100 + i for i in range(32)], 1: [2000] * 32}, 5, False, 2),
]
CHAIN_WORDS = sum(8 * n + 128 for _, n, *_ in SEGMENTS)


def as_json(segments=SEGMENTS):
    doc = {"format": "kv6420-sequence", "version": 1, "segments": []}
    for name, samples, channels, repeat, trigger, nxt in segments:
        seg = {"name": name, "samples": samples, "repeat": repeat, "trigger": trigger,
               "channels": {str(c): {"values": v} for c, v in channels.items()}}
        if nxt:
            seg["next"] = segments[nxt - 1][0]
        doc["segments"].append(seg)
    return json.dumps(doc).encode()


def send_data(inst, payload):
    """SEQ:DATA with a definite-length block."""
    length = str(len(payload))
    inst.write_raw(b"SEQ:DATA #" + str(len(length)).encode() + length.encode() + payload + b"\n")


def build_by_steps(inst, segments=SEGMENTS):
    inst.write("SEQ:DEL:ALL")
    for n, (_, samples, channels, repeat, trigger, nxt) in enumerate(segments, 1):
        inst.write(f"SEQ:SEGM{n}:SAMP {samples};REP {repeat};TRIG {'ON' if trigger else 'OFF'}")
        for c, values in channels.items():
            inst.write_binary_values(f"SEQ:SEGM{n}:DATA:DAC {c},", values, datatype="H")
    # Next numbers once every segment exists.
    for n, (*_, nxt) in enumerate(segments, 1):
        inst.write(f"SEQ:SEGM{n}:NEXT {nxt}")


def memory(inst, words=CHAIN_WORDS):
    return inst.query_binary_values(f"MEM:DATA? 0,{words}", datatype="H", container=list)


def decoded(inst):
    return inst.query_binary_values("MEM:DEC?", datatype="s", container=bytes)


@pytest.fixture
def inst(server):
    i = server.open()
    assert i.query("*RST;*CLS;MEM:CLE;*OPC?") == "1"
    yield i
    i.close()


def test_step_by_step_and_json_give_the_same_memory(inst):
    build_by_steps(inst)
    assert inst.query("SEQ:SEGM:COUN?") == "3"
    inst.write("SEQ:LOAD")
    assert inst.query("*OPC?") == "1" and errors(inst) == []
    by_steps, program = memory(inst), decoded(inst)

    assert inst.query("MEM:CLE;*OPC?") == "1"
    send_data(inst, as_json())
    inst.write("SEQ:LOAD")
    assert inst.query("*OPC?") == "1" and errors(inst) == []
    assert memory(inst) == by_steps
    assert decoded(inst) == program
    # The data is where the chain puts it, and the program plays three segments.
    words = by_steps
    assert words[64 + 11] & 0x0FFF == 0 and words[64 + 3] & 0x0FFF == 7  # channel 1 lane, samples 0 and 1
    segments = json.loads(program)["segments"]
    assert len(segments) == 3
    assert inst.query("SEQ:VER?").startswith(f"0,{CHAIN_WORDS},")


def test_update_changes_a_repeat_count_and_only_command_rows(inst):
    send_data(inst, as_json())
    inst.write("SEQ:LOAD")
    assert inst.query("*OPC?") == "1"
    before = memory(inst)
    inst.write("SEQ:SEGM3:REP 9;:SEQ:UPD")
    assert inst.query("*OPC?") == "1" and errors(inst) == []
    after = memory(inst)
    back = json.loads(inst.query_binary_values("SEQ:CARD:DATA?", datatype="s", container=bytes))
    assert [s.get("repeat", 0) for s in back["segments"]] == [2, 0, 9]
    # Samples keep their low 12 bits; only side nibbles of a few words change.
    changed = [w for w in range(CHAIN_WORDS) if before[w] != after[w]]
    assert changed and all((before[w] ^ after[w]) & 0x0FFF == 0 for w in changed)
    assert len(changed) <= 96
    assert inst.query("SEQ:VER?").startswith("0,")


def test_update_of_another_layout_is_refused_and_writes_nothing(inst):
    send_data(inst, as_json())
    inst.write("SEQ:LOAD")
    assert inst.query("*OPC?") == "1"
    before = memory(inst)
    inst.write("SEQ:DEL;:SEQ:SEGM1:SAMP 72;:SEQ:SEGM2:SAMP 128;:SEQ:SEGM3:SAMP 32;:SEQ:UPD")
    assert inst.query("*OPC?") == "1"
    found = errors(inst)
    assert found and "full load" in found[0][1]
    assert memory(inst) == before


@pytest.mark.parametrize(
    "query,answer",
    [
        ("SEQ:SEGM:REP? MAX", "16383"),
        ("SEQ:SEGM:REP? MIN", "0"),
        ("SEQ:SEGM:COUN? MAX", "32768"),
        ("SEQ:SEGM:COUN? MIN", "1"),
        ("SEQ:SEGM:SAMP? MIN", "8"),
        ("SEQ:SEGM:LEAD? MAX", "4095"),
        ("SEQ:SEGM:TRA? MIN", "0"),
    ],
)
def test_limit_queries(inst, query, answer):
    assert inst.query(query) == answer
    assert errors(inst) == []


def test_limits_refuse_at_once_and_the_validator_names_places(inst):
    inst.write("SEQ:DEL;:SEQ:SEGM1:SAMP 12")
    assert [c for c, _ in errors(inst)] == [-222]
    inst.write("SEQ:SEGM1:SAMP 16;REP 16384")
    assert [c for c, _ in errors(inst)] == [-222]
    inst.write("SEQ:SEGM5:REP 1")
    assert [c for c, _ in errors(inst)] == [-114]
    # Values above 4095 and wrong lengths are refused when they are given,
    # named as the check names them; block and list alike, nothing kept.
    inst.write_binary_values("SEQ:SEGM1:DATA:DAC 2,", [1, 2, 3, 5000] + [0] * 12, datatype="H")
    found = errors(inst)
    assert [c for c, _ in found] == [-222]
    assert 'segment ""s1"", channel 2, sample 3: value 5,000 is not 0 to 4095' in found[0][1], found
    inst.write("SEQ:SEGM1:DATA:DAC 2," + ",".join(["7"] * 8))
    found = errors(inst)
    assert [c for c, _ in found] == [-224] and "8 values for 16 samples" in found[0][1], found
    inst.write("SEQ:SEGM1:DATA:DAC 2," + ",".join(["7"] * 16))
    assert errors(inst) == []
    assert json.loads(inst.query_binary_values("SEQ:DATA?", datatype="s", container=bytes))["segments"][0][
        "channels"]["2"]["values"] == [7] * 16
    # What only the whole sequence shows comes at the load, with its place.
    inst.write('SEQ:SEGM1:NEXT "nowhere"')
    before = memory(inst, 4096)
    inst.write("SEQ:LOAD")
    assert inst.query("*OPC?") == "1"
    found = errors(inst)
    assert [c for c, _ in found] == [-222]
    # An error's text is a SCPI string: its quotes doubled, as sent.
    assert found[0][1] == '"Data out of range;segment ""s1"", next: names no segment: ""nowhere"""', found
    assert memory(inst, 4096) == before


@pytest.mark.parametrize("query,answer,code", [
    ("SEQ:DEL;:SEQ:VER?", '9.91E+37,0,""', -221),
    ("SEQ:DEL;:SEQ:SEGM2:NAME?", '""', -114),
    ("SEQ:SEGM1:FROB?", "9.91E+37", -113),
    ("MEM:DATA? 16777000,1000", "#10", -222),
    ("SEQ:DEL;:SEQ:SEGM1:SHAP? 1", "NONE", -114),
], ids=["verify_nothing", "name_of_none", "undefined", "past_the_memory", "shape_of_none"])
def test_every_query_answers_even_when_refused(inst, query, answer, code):
    assert inst.query(query) == answer
    assert [c for c, _ in errors(inst)] == [code]


def test_next_may_name_a_segment_not_yet_there_and_the_load_checks_it(inst):
    inst.write("SEQ:DEL;:SEQ:SEGM1:SAMP 64;NEXT 3")
    assert errors(inst) == []
    assert inst.query("SEQ:SEGM1:NEXT?") == '"s3"'  # no segment 3 yet: its name
    before = memory(inst, 4096)
    inst.write("SEQ:LOAD")
    assert inst.query("*OPC?") == "1"
    found = errors(inst)
    assert [c for c, _ in found] == [-222] and 'next: names no segment: ""s3""' in found[0][1], found
    assert memory(inst, 4096) == before
    # Built in order, the loop closes: 1 -> 3 -> 1, segment 2 never played.
    inst.write('SEQ:SEGM2:SAMP 32;:SEQ:SEGM3:SAMP 16;NEXT "s1";:SEQ:LOAD')
    assert inst.query("*OPC?") == "1" and errors(inst) == []
    assert inst.query("SEQ:SEGM1:NEXT?;:SEQ:SEGM3:NEXT?") == "3;1"
    back = json.loads(inst.query_binary_values("SEQ:CARD:DATA?", datatype="s", container=bytes))["segments"]
    assert [s["samples"] for s in back] == [64, 32, 16]
    # (The last segment going back to the first needs no next in the file.)
    assert back[0]["next"] == back[2]["name"] and "next" not in back[2]
    # A renamed segment keeps the references to it.
    inst.write('SEQ:SEGM3:NAME "loop"')
    assert inst.query("SEQ:SEGM1:NEXT?;:SEQ:SEGM3:NAME?") == '3;"loop"'
    assert inst.query("SEQ:VER?").startswith("0,")


def test_check_gives_every_problem_and_writes_nothing(inst):
    inst.write("SEQ:DEL;:SEQ:SEGM1:SAMP 64;:SEQ:SEGM1:DATA:DAC 1," + ",".join(["9"] * 64))
    inst.write('SEQ:SEGM2:SAMP 64;NAME "s1";:SEQ:SEGM1:NEXT "nowhere";SAMP 32')
    assert errors(inst) == []
    before = memory(inst, 4096)
    counts = inst.query("SEQ:CHEC?")
    errs, warns, found = counts.split(",", 2)
    assert (errs, warns) == ("3", "0"), counts
    for text in ['the name is used already by segment 1', 'names no segment: ""nowhere""',
                 "64 values for 32 samples"]:
        assert text in found, (text, counts)
    assert memory(inst, 4096) == before and errors(inst) == []


@pytest.mark.parametrize("command", [
    "SEQ:SEGM1:REP 2.5", "SEQ:SEGM1:SAMP 64.5", "SEQ:SEGM1:LEAD 100.5", "SEQ:SEGM1:NEXT 1.5",
    "SEQ:SEGM1:MARK1 3.5,1", "SEQ:SEGM1:MARK1 3,1.5", "SEQ:SEGM1:DATA:DAC 1.5," + ",".join(["1"] * 64),
    "SEQ:SEGM1:DATA:DAC 1," + ",".join(["1"] * 63) + ",2.5", "SEQ:SEGM1:SHAP 1,NOISE,SEED,1.5",
    "SOUR1:ATT 2.5", "FREQ 75000000.5", "MEM:CLE 1024.5", "*ESE 1.5", "INST:SEL 1.5",
])
def test_fractional_integers_are_refused(inst, command):
    inst.write("SEQ:DEL;:SEQ:SEGM1:SAMP 64")
    snapshot = "SEQ:SEGM1:REP?;SAMP?;LEAD?;NEXT?;MARK:COUN?;:SEQ:SEGM1:SHAP? 1;:SOUR1:ATT?;:FREQ?;*ESE?;:INST:SEL?"
    before = inst.query(snapshot)
    inst.write(command)
    found = errors(inst)
    assert [c for c, _ in found] == [-224], found
    assert "is not a whole number" in found[0][1] or "must be a whole number" in found[0][1], found
    assert inst.query(snapshot) == before


def test_names_markers_and_shapes_as_the_file_has_them(inst):
    inst.write('SEQ:DEL;:SEQ:SEGM1:SAMP 64;NAME "ramp";MARK1 0,1,2;MARK2 32,4')
    inst.write("SEQ:SEGM1:SHAP 2,CHIRP,START_CYCLES,1,END_CYCLES,8,AMPLITUDE,0.5;SHAP 3,sine,cycles,4")
    assert errors(inst) == []
    assert inst.query("SEQ:SEGM1:NAME?;MARK2?;MARK:COUN?") == '"ramp";32,4,0;2'
    assert inst.query("SEQ:SEGM1:SHAP? 3") == "SINE,CYCLES,4,AMPLITUDE,1,OFFSET,0,PHASE,0"
    doc = json.loads(inst.query_binary_values("SEQ:DATA?", datatype="s", container=bytes))
    seg = doc["segments"][0]
    assert seg["name"] == "ramp"
    assert seg["markers"] == [{"sample": 0, "first": 1, "second": 2}, {"sample": 32, "first": 4, "second": 0}]
    assert seg["channels"]["2"] == {"shape": "chirp", "start_cycles": 1, "end_cycles": 8, "amplitude": 0.5}
    # Refused at once with the file's own words; nothing changes.
    for bad, code, text in [
        ("SEQ:SEGM1:SHAP 3,SINE,DUTY,0.5", -224, "a sine takes no duty"),
        ("SEQ:SEGM1:SHAP 3,SINE,AMPLITUDE,2", -224, "amplitude: amplitude 2 is not 0 to 1"),
        ("SEQ:SEGM1:SHAP 3,WOBBLE", -224, "unknown shape"),
        ("SEQ:SEGM1:MARK1 64,1", -224, "sample 64 is not in the segment's samples 0 to 63"),
        ("SEQ:SEGM1:MARK2 3,16", -222, "marker 2, first nibble"),
        ("SEQ:SEGM1:MARK4 3,1", -114, "MARKer3 adds one"),
    ]:
        inst.write(bad)
        found = errors(inst)
        assert [c for c, _ in found] == [code] and text in found[0][1], (bad, found)
    assert json.loads(inst.query_binary_values("SEQ:DATA?", datatype="s", container=bytes)) == doc
    inst.write("SEQ:SEGM1:MARK:DEL;:SEQ:LOAD")
    assert inst.query("*OPC?") == "1" and errors(inst) == []
    assert inst.query("SEQ:VER?").startswith("0,")


def test_segment_samples_as_a_list_or_a_block_are_the_same(inst):
    values = [(i * 53) % 4096 for i in range(64)]
    inst.write("SEQ:DEL;:SEQ:SEGM1:SAMP 64;:SEQ:SEGM1:DATA:DAC 4," + ",".join(map(str, values)))
    listed = inst.query_binary_values("SEQ:DATA?", datatype="s", container=bytes)
    inst.write_binary_values("SEQ:DEL;:SEQ:SEGM1:SAMP 64;:SEQ:SEGM1:DATA:DAC 4,", values, datatype="H")
    assert inst.query_binary_values("SEQ:DATA?", datatype="s", container=bytes) == listed
    assert json.loads(listed)["segments"][0]["channels"]["4"]["values"] == values
    assert errors(inst) == []


def file_sequence(path):
    doc = {"format": "kv6420-sequence", "version": 1,
           "segments": [{"name": "f", "samples": 16, "channels": {"1": {"file": str(path)}}}]}
    return json.dumps(doc).encode()


def refused_file(inst, path):
    """Loads a sequence with one file source; the error texts, and whether memory stayed."""
    before = memory(inst, 4096)
    send_data(inst, file_sequence(path))
    inst.write("SEQ:LOAD")
    assert inst.query("*OPC?") == "1"
    return errors(inst), memory(inst, 4096) == before


def test_file_sources_are_refused_without_allow_files(inst, tmp_path):
    wave = tmp_path / "wave.txt"
    wave.write_text(" ".join(str(100 * i) for i in range(16)))
    found, unchanged = refused_file(inst, wave)
    assert found and "not accepted" in found[0][1] and unchanged


@pytest.fixture
def files_server(tmp_path):
    allowed = tmp_path / "allowed"
    allowed.mkdir()
    s = Server("--allow-files", str(allowed))
    yield s, allowed
    # Not stop(): the VISA resource manager is one for the process, and the
    # module's server still uses it.
    s.proc.terminate()
    _, err = s.proc.communicate(timeout=30)
    assert s.proc.returncode == 0, err


def test_with_allow_files_only_files_inside_the_directory_are_read(files_server, tmp_path):
    s, allowed = files_server
    inst = s.open()
    (allowed / "wave.txt").write_text(" ".join(str(100 * i) for i in range(16)))
    secret = tmp_path / "secret.txt"
    secret.write_text(" ".join(str(4000 - i) for i in range(16)))
    (allowed / "link.txt").symlink_to(secret)
    (allowed / "sub").mkdir()

    # Inside: read, relative to the directory.
    send_data(inst, file_sequence("wave.txt"))
    inst.write("SEQ:LOAD")
    assert inst.query("*OPC?") == "1" and errors(inst) == []
    words = memory(inst, 64 + 16 * 8)
    assert [words[64 + 16 * (k // 2) + (11 if k % 2 == 0 else 3)] & 0x0FFF for k in range(16)] == \
        [100 * k for k in range(16)]

    # Outside, however it is named: refused, memory as it was.
    for path in [secret, "../secret.txt", "sub/../../secret.txt", "link.txt", "/etc/passwd"]:
        found, unchanged = refused_file(inst, path)
        assert found and "outside" in found[0][1] and unchanged, (path, found)
    # A NUL (or any control byte) cannot cut the name short to one outside.
    for path in ["../secret.txt\x00", "wave.txt\x00/../../secret.txt", "wave.txt\n"]:
        found, unchanged = refused_file(inst, path)
        assert found and "the name holds the control" in found[0][1] and unchanged, (path, found)
    inst.close()


@pytest.mark.parametrize(
    "message",
    [
        b"SEQ:DATA #15hello\n",
        b"SEQ:DATA #10\n",
        b"SEQ:DATA #213" + b'{"format": 1}' + b"\n",
        b"SEQ:DATA #3100" + b"[" * 100 + b"\n",
        b"SEQ:DATA #14\xff\xfe\x00\x01\n",
        b"SEQ:SEGM1:DATA:DAC 1,#13abc\n",
        b"SEQ:SEGM1:DATA:DAC 9,#12ab\n",
        b"SEQ:SEGM1:DATA:DAC 1,5\n",
        b"SEQ:DATA #9999999999\n",
        b"SEQ:DATA #5123\n",
    ],
    ids=["not_json", "empty", "wrong_format", "deep", "binary", "odd_block", "channel_9", "not_a_block",
         "block_too_long", "cut_block"],
)
def test_bad_blocks_and_json_harm_nothing(server, message):
    inst = server.open()
    assert inst.query("*RST;*CLS;MEM:CLE;*OPC?") == "1"
    send_data(inst, as_json())
    inst.write("SEQ:LOAD")
    assert inst.query("*OPC?") == "1"
    before = memory(inst)
    raw = server.raw()
    raw.sendall(message)
    raw.close()
    # A block announced longer than the limit swallows what its length says:
    # sent on this connection too, it would take every later command along.
    if b"#9999999999" not in message:
        inst.write_raw(message)
    assert inst.query("*IDN?").startswith("KV6420 Linux,KV6420,")
    # The connection's sequence is the one it had, and the card holds it still.
    assert inst.query("SEQ:SEGM:COUN?") == "3"
    assert inst.query("SEQ:VER?").startswith("0,")
    assert memory(inst) == before
    inst.close()


def test_a_sequence_belongs_to_its_connection_and_another_lock_is_respected(server):
    a, b = server.open(), server.open()
    assert a.query("*RST;*CLS;MEM:CLE;*OPC?") == "1"
    b.write("*CLS;SEQ:DEL")
    send_data(a, as_json())
    assert a.query("SEQ:SEGM:COUN?") == "3"
    assert b.query("SEQ:SEGM:COUN?") == "0"
    assert b.query("SYST:LOCK:REQ?") == "1"
    before = memory(a, 4096)
    a.write("SEQ:LOAD")
    assert a.query("*OPC?") == "1"
    found = errors(a)
    assert found and found[0][0] == -200 and "locked" in found[0][1]
    assert memory(a, 4096) == before
    # Building goes on under another's lock; loading waits for its release.
    a.write("SEQ:SEGM1:REP 3")
    assert errors(a) == []
    assert b.query("SYST:LOCK:REL;*OPC?") == "1"  # released before a asks
    a.write("SEQ:LOAD")
    assert a.query("*OPC?") == "1" and errors(a) == []
    assert a.query("SEQ:VER?").startswith("0,")
    a.close()
    b.close()


def test_memory_clear_zeroes_the_segment_area(inst):
    inst.write("DIAG:MEM:TEST? 1")
    inst.read()
    assert any(memory(inst, 4096))
    beyond = memory(inst, 8 * 1024 + 128 + 64)[-64:]
    assert inst.query("MEM:CLE 1024;*OPC?") == "1"
    words = memory(inst, 8 * 1024 + 128 + 64)
    assert not any(words[:-64]) and words[-64:] == beyond
    assert inst.query("MEM:CLE;*OPC?") == "1"
    assert not any(memory(inst, 4096))
    assert errors(inst) == []
    inst.write("MEM:CLE 4")
    assert [c for c, _ in errors(inst)] == [-222]
