"""The shipped JSON Schema of sequence files, checked with the jsonschema
package as any outside tool would use it: the example files and what the
core writes (kv6420ctl sequence save) are valid, and files the schema refuses
are refused by kv6420ctl's check too, so a schema-valid editor does not
promise what the card cannot take.

Paths come from ctest: KV6420CTL, KV6420_SEQUENCE_SCHEMA, KV6420_EXAMPLES_DIR.
"""
import copy
import glob
import json
import os
import subprocess

import jsonschema
import pytest

SCHEMA_PATH = os.environ["KV6420_SEQUENCE_SCHEMA"]
EXAMPLES = os.environ["KV6420_EXAMPLES_DIR"]
CTL = os.environ["KV6420CTL"]

with open(SCHEMA_PATH, encoding="utf-8") as f:
    SCHEMA = json.load(f)
VALIDATOR = jsonschema.Draft202012Validator(SCHEMA)


def run_ctl(*args):
    env = dict(os.environ, KV6420_PCI="sim", KV6420_SIM="cards=1")
    return subprocess.run([CTL, *args], env=env, capture_output=True, text=True, timeout=120)


def errors(document):
    return sorted(e.message for e in VALIDATOR.iter_errors(document))


def test_the_schema_is_a_valid_2020_12_schema():
    jsonschema.Draft202012Validator.check_schema(SCHEMA)


EXAMPLE_FILES = sorted(glob.glob(os.path.join(EXAMPLES, "*.json")))


def test_there_are_examples():
    assert EXAMPLE_FILES


@pytest.mark.parametrize("path", EXAMPLE_FILES, ids=os.path.basename)
def test_every_example_is_valid_and_checks(path):
    with open(path, encoding="utf-8") as f:
        assert errors(json.load(f)) == []
    r = run_ctl("sequence", "check", path)
    assert r.returncode == 0, r.stderr


@pytest.mark.parametrize("path", EXAMPLE_FILES, ids=os.path.basename)
def test_what_the_core_writes_is_valid(path, tmp_path):
    saved = tmp_path / "saved.json"
    r = run_ctl("sequence", "load", path, "then", "sequence", "save", str(saved))
    assert r.returncode == 0, r.stderr
    with open(saved, encoding="utf-8") as f:
        document = json.load(f)
    assert document["format"] == "kv6420-sequence"
    assert errors(document) == []


def bench_chain():
    with open(os.path.join(EXAMPLES, "bench_chain.json"), encoding="utf-8") as f:
        return json.load(f)


def changed(change):
    d = copy.deepcopy(bench_chain())
    change(d)
    return d


# Each refused by the schema and by the check, for the same field.
REFUSED = {
    "repeat_above_16383": lambda d: d["segments"][1].update(repeat=16384),
    "samples_not_multiple_of_8": lambda d: d["segments"][0].update(samples=1020),
    "value_above_4095": lambda d: d["segments"][2]["channels"]["3"]["values"].__setitem__(5, 4096),
    "marker_nibble_16": lambda d: d["segments"][1]["markers"][0].update(first=16),
    "channel_33": lambda d: d["segments"][0]["channels"].update({"33": {"shape": "dc"}}),
    "unknown_key": lambda d: d["segments"][0].update(repeats=2),
    "unknown_shape": lambda d: d["segments"][0]["channels"]["1"].update(shape="saw"),
    "amplitude_above_1": lambda d: d["segments"][1]["channels"]["1"].update(amplitude=1.5),
    "not_a_clock": lambda d: d.update(clock=100000000),
    "lead_above_4095": lambda d: d["segments"][0].update(lead=5000),
    "version_2": lambda d: d.update(version=2),
    "no_segments": lambda d: d.update(segments=[]),
}


@pytest.mark.parametrize("name", sorted(REFUSED))
def test_refused_by_the_schema_and_by_the_check(name, tmp_path):
    document = changed(REFUSED[name])
    assert errors(document) != [], name
    path = tmp_path / "bad.json"
    path.write_text(json.dumps(document), encoding="utf-8")
    # The file source is found beside the sequence file.
    (tmp_path / "ramp.csv").write_bytes(open(os.path.join(EXAMPLES, "ramp.csv"), "rb").read())
    r = run_ctl("sequence", "check", str(path))
    assert r.returncode == 2, (name, r.stderr)
    assert "nothing written" in r.stderr
