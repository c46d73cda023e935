"""One task done in all four front ends, each on a simulated card of its own:
a three-segment sequence (a triggered start, a repeated middle, a triggered
end looping back to the middle, markers in each) is checked, loaded, read
back as a sequence file, decoded and the memory cleaned, in kv6420ctl, the
Python module, the SCPI server and the Tango device, each the way its own
user would write it. Then a table, a row a concept: what each front end
reports must be the same names and numbers (segments s1, s2, ... and
numbered from 1, as the read-back names them), the same memory words and the
same empty memory after the clean."""
import hashlib
import json
import os
import re
import struct

import pytest
import tango

from device_helpers import dev, job
from front_ends import CTL, SCPI, Scpi, ctl, python

DEVICE = "kv/names/1"
RAMP = list(range(0, 4096, 64))

# The task as a file: what kv6420ctl and the Tango device are given.
TASK = {"format": "kv6420-sequence", "version": 1, "clock": 75000000, "segments": [
    {"name": "arm", "samples": 64, "trigger": True, "channels": {"1": {"values": RAMP}},
     "markers": [{"sample": 0, "first": 15, "second": 0}]},
    {"name": "sweep", "samples": 256, "repeat": 3,
     "channels": {"1": {"shape": "sine", "cycles": 4},
                  "2": {"shape": "square", "cycles": 2, "duty": 0.25, "amplitude": 0.5}},
     "markers": [{"sample": 0, "first": 1, "second": 0}]},
    {"name": "settle", "samples": 128, "repeat": 1, "trigger": True, "next": "sweep",
     "channels": {"3": {"shape": "triangle", "cycles": 2}},
     "markers": [{"sample": 127, "first": 0, "second": 8}]}]}

# The draft a user checks first: "next" misspelled.
DRAFT = json.loads(json.dumps(TASK))
DRAFT["segments"][2]["next"] = "swep"

# The chain's words: a lead and a trailing block of 64 words around each
# segment's 8 words a sample.
CHAIN = sum(8 * s["samples"] + 128 for s in TASK["segments"])

# The same task in Python: numpy codes, shape objects, markers as tuples.
PYTHON_TASK = """
import hashlib
import numpy as np
seq = kv6420.Sequence(clock=75_000_000)
seq.add("arm", samples=64, channels={1: np.arange(0, 4096, 64)}, trigger=True, markers=[(0, 15, 0)])
seq.add("sweep", samples=256, repeat=3, markers=[(0, 1, 0)],
        channels={1: kv6420.shape.sine(cycles=4), 2: kv6420.shape.square(cycles=2, duty=0.25, amplitude=0.5)})
seq.add("settle", samples=128, repeat=1, trigger=True, next="swep", markers=[(127, 0, 8)],
        channels={3: kv6420.shape.triangle(cycles=2)})
chain = int(sys.argv[1])
out = {"draft": [str(p) for p in seq.check()]}
seq["settle"].next = "sweep"
out["check"] = [str(p) for p in seq.check()]
with kv6420.Card(1) as card:
    card.load_sequence(seq)
    out["read_back"] = json.loads(card.read_sequence().json())
    out["program"] = card.decode(0, chain)
    out["words"] = hashlib.sha256(card.read_words(0, chain).astype("<u2").tobytes()).hexdigest()
    card.clean()
    out["clean_words"] = hashlib.sha256(card.read_words(0, chain).astype("<u2").tobytes()).hexdigest()
    out["clean_program"] = card.decode()
    try:
        card.read_sequence()
        out["clean_read_back"] = "read back"
    except kv6420.SequenceError as e:
        out["clean_read_back"] = [str(p) for p in e.problems]
print(json.dumps(out))
"""

# The same task over SCPI: segments by number (NEXT 2 is "sweep"), the
# clock of the card set as any setting; the draft's NEXT comes first.
SCPI_TASK = ["*CLS", "FREQ 75000000",
             "SEQ:SEGM1:SAMP 64", 'SEQ:SEGM1:NAME "arm"', "SEQ:SEGM1:TRIG ON",
             "SEQ:SEGM1:DATA:DAC 1," + ",".join(map(str, RAMP)), "SEQ:SEGM1:MARK1 0,15,0",
             "SEQ:SEGM2:SAMP 256", 'SEQ:SEGM2:NAME "sweep"', "SEQ:SEGM2:REP 3", "SEQ:SEGM2:SHAP 1,SINE,CYCLES,4",
             "SEQ:SEGM2:SHAP 2,SQUARE,CYCLES,2,DUTY,0.25,AMPLITUDE,0.5", "SEQ:SEGM2:MARK1 0,1,0",
             "SEQ:SEGM3:SAMP 128", 'SEQ:SEGM3:NAME "settle"', "SEQ:SEGM3:REP 1", "SEQ:SEGM3:TRIG ON",
             'SEQ:SEGM3:NEXT "swep"', "SEQ:SEGM3:SHAP 3,TRIANGLE,CYCLES,2", "SEQ:SEGM3:MARK1 127,0,8"]


def sha(words):
    return hashlib.sha256(struct.pack(f"<{len(words)}H", *words)).hexdigest()


def unplaced(problem, place):
    """A problem without the place a front end names its sequence by: PLACE:LINE."""
    head, sep, rest = problem.partition(place + ":")
    if sep and head in ("", "warning: "):
        return head + rest.split(", ", 1)[1]
    return problem


def scpi_check(s):
    """SEQ:CHECk?: the problems' texts, the counts checked against them."""
    errors, warnings, texts = (s.query("SEQ:CHEC?") + ",").split(",", 2)
    texts = [t.replace('""', '"') for t in re.findall(r'"((?:[^"]|"")*)"', texts)]
    assert int(errors) + int(warnings) == len(texts), "SCPI: SEQ:CHEC? counts"
    return texts


def ctl_ok(*args, sim):
    r = ctl(*args, sim=sim)
    assert r.returncode == 0, f"kv6420ctl {' '.join(args)}: {r.stderr}"
    return r


def by_ctl(folder):
    """Separate runs, as a script calls it; the card's memory lasts in a file."""
    sim = f"cards=1,memory={folder}/memory"
    path, draft, back, words = (os.path.join(folder, n) for n in ("task.json", "draft.json", "back.json", "words.bin"))
    for name, task in ((path, TASK), (draft, DRAFT)):
        with open(name, "w") as f:
            json.dump(task, f, indent=1)

    def memory():
        ctl_ok("memory", "save", words, "--from", "0", "--count", str(CHAIN), sim=sim)
        with open(words, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()

    def check(name):
        # Every problem and warning on a line of its own, after its place in
        # the file (name:line); the summary names the file alone.
        r = ctl("sequence", "check", name, sim=sim)
        return [unplaced(l, name) for l in r.stderr.splitlines() if not l.startswith((name + ": ", "kv6420ctl: "))]

    out = {"draft": check(draft), "check": check(path)}
    ctl_ok("sequence", "load", path, sim=sim)
    ctl_ok("sequence", "save", back, sim=sim)
    with open(back) as f:
        out["read_back"] = json.load(f)
    out["program"] = json.loads(ctl_ok("decode", "--json", "--from", "0", "--to", str(CHAIN), sim=sim).stdout)
    out["words"] = memory()
    ctl_ok("clean", sim=sim)
    out["clean_words"] = memory()
    out["clean_program"] = json.loads(ctl_ok("decode", "--json", sim=sim).stdout)
    save = ctl("sequence", "save", back, sim=sim)
    assert save.returncode == 5, save.stderr
    # The problems, each after the place kv6420ctl names: the card.
    out["clean_read_back"] = [l[len("card: "):] for l in save.stderr.splitlines() if l.startswith("card: ")]
    return out


def by_python():
    return python(PYTHON_TASK, str(CHAIN))


def by_scpi():
    s = Scpi()
    try:
        for command in SCPI_TASK:
            s.send(command)
        assert s.errors() == [], "SCPI: the task was refused"
        out = {"draft": scpi_check(s)}
        s.send("SEQ:SEGM3:NEXT 2")
        out["check"] = scpi_check(s)
        assert s.query("SEQ:LOAD;*OPC?") == "1" and s.errors() == [], "SCPI: SEQ:LOAD"
        out["read_back"] = json.loads(s.query_block("SEQ:CARD:DATA?"))
        out["program"] = json.loads(s.query_block(f"MEM:DEC? 0,{CHAIN}"))
        out["words"] = hashlib.sha256(s.query_block(f"MEM:DATA? 0,{CHAIN}")).hexdigest()
        assert s.query("MEM:CLE;*OPC?") == "1" and s.errors() == [], "SCPI: MEM:CLE"
        out["clean_words"] = hashlib.sha256(s.query_block(f"MEM:DATA? 0,{CHAIN}")).hexdigest()
        out["clean_program"] = json.loads(s.query_block("MEM:DEC?"))
        assert s.query_block("SEQ:CARD:DATA?") == b"", "SCPI: a read-back of a clean memory"
        out["clean_read_back"] = s.errors()
        return out
    finally:
        s.close()


def by_tango(d):
    state, check = job(d, "CheckSequence", json.dumps(DRAFT, indent=1))
    assert state == tango.DevState.ON and not check["ok"], check
    out = {"draft": [unplaced(p, "sequence") for p in d.Problems]}
    text = json.dumps(TASK, indent=1)
    state, check = job(d, "CheckSequence", text)
    assert state == tango.DevState.ON and check["ok"], check
    out["check"] = list(d.Problems or [])
    state, load = job(d, "LoadSequence", text)
    assert state == tango.DevState.ON and load["ok"], load
    program = d.Program  # the words the load wrote: the chain
    assert job(d, "DecodeMemory")[0] == tango.DevState.ON and d.Program == program, "Tango: Program read from the card"
    state, back = job(d, "ReadSequence")
    assert state == tango.DevState.ON and back["ok"], back
    out["read_back"] = json.loads(d.ReadBack)
    out["program"] = json.loads(program)
    out["words"] = sha(d.ReadWords([0, CHAIN]))
    state, clean = job(d, "Clean")
    assert state == tango.DevState.ON and clean["ok"], clean
    out["clean_words"] = sha(d.ReadWords([0, CHAIN]))
    assert job(d, "DecodeMemory")[0] == tango.DevState.ON
    out["clean_program"] = json.loads(d.Program)
    state, back = job(d, "ReadSequence")
    assert state == tango.DevState.ALARM and not back["ok"], back
    out["clean_read_back"] = list(d.Problems)
    d.Stop()
    return out


@pytest.fixture(scope="module")
def reports(system, tmp_path_factory):
    system.register("names", {DEVICE: {"Slot": 1}})
    system.start_server("names", sim="cards=1")
    return {"kv6420ctl": by_ctl(str(tmp_path_factory.mktemp("names"))), "Python": by_python(),
            "SCPI": by_scpi(), "Tango": by_tango(dev(DEVICE))}


def segments(key, default=None):
    """One field of every segment of the read-back."""
    return lambda r: [s.get(key, default) for s in r["read_back"]["segments"]]


def decoded(key):
    return lambda r: [s[key] for s in r["program"]["segments"]]


def unclocked(r):
    # A read-back names the clock its session set; a separate kv6420ctl run
    # has set none (its open of the card reset it), so the rest is compared.
    return {k: v for k, v in r["read_back"].items() if k != "clock"}


ZEROS = hashlib.sha256(bytes(2 * CHAIN)).hexdigest()
NO_PROGRAM = "no end field in words 0 to 16,777,215: the memory holds no waveform program"

# (concept, what it is in a front end's reports, what every front end must give;
# None: the same in all four, whatever it is).
ROWS = [
    ("check: the draft's problems", lambda r: r["draft"], ['segment "settle", next: names no segment: "swep"']),
    ("check: problems of the task", lambda r: r["check"], []),
    ("read-back: segment names", segments("name"), ["s1", "s2", "s3"]),
    ("read-back: repeat counts", segments("repeat", 0), [0, 3, 1]),
    ("read-back: triggered", segments("trigger", False), [True, False, True]),
    ("read-back: next targets", segments("next"), [None, None, "s2"]),
    ("read-back: markers (the row's first sample)", segments("markers"),
     [[{"sample": 0, "first": 15, "second": 0}], [{"sample": 0, "first": 1, "second": 0}],
      [{"sample": 126, "first": 0, "second": 8}]]),
    ("read-back: the whole file but its clock", unclocked, None),
    ("decode: segment numbers", decoded("segment"), [1, 2, 3]),
    ("decode: next_segment", decoded("next_segment"), [2, 3, 2]),
    ("decode: returns_to", lambda r: r["program"]["returns_to"], 2),
    ("decode: repeat counts", decoded("repeat"), [0, 3, 1]),
    ("decode: triggered", decoded("triggered"), [True, False, True]),
    ("decode: segment numbers of the stretches", lambda r: [s["segment"] for s in r["program"]["stretches"]],
     [1, 1, 1, 2, 2, 2, 3, 3, 3]),
    ("decode: findings", lambda r: [f["text"] for f in r["program"]["findings"]],
     ["the chain never returns to segment 1: it keeps looping over segments 2, 3"]),
    ("decode: the whole program", lambda r: r["program"], None),
    ("memory after the load (sha256 of the chain's words)", lambda r: r["words"], None),
    ("clean: the chain's words (sha256)", lambda r: r["clean_words"], ZEROS),
    ("clean: decoded segments", lambda r: r["clean_program"]["segments"], []),
    ("clean: decode findings", lambda r: [f["text"] for f in r["clean_program"]["findings"]], [NO_PROGRAM]),
    ("clean: read-back refused", lambda r: r["clean_read_back"], ["sequence: " + NO_PROGRAM]),
]


def shown(value):
    text = json.dumps(value)
    return text if len(text) <= 60 else text[:57] + "..."


@pytest.mark.skipif(not CTL or not SCPI, reason="needs kv6420ctl and kv6420-scpi")
@pytest.mark.parametrize("concept,what,expected", ROWS, ids=[r[0] for r in ROWS])
def test_every_front_end_reports_the_same(concept, what, expected, reports):
    values = {front: what(r) for front, r in reports.items()}
    print(f"\n{concept}:" + "".join(f"\n  {front:10} {shown(v)}" for front, v in values.items()))
    want = values["kv6420ctl"] if expected is None else expected
    for front, value in values.items():
        assert value == want, f"{concept}: {front} reports {shown(value)}, not {shown(want)}"
