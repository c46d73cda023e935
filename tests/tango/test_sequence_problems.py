"""One table of bad sequence files, each sent through every front end that
takes a sequence: kv6420ctl sequence check, the Python module
(Sequence.load, then check), the SCPI server (SEQuence:DATA, then
SEQuence:LOAD) and the Tango device (LoadSequence, then Problems). Each must give exactly
the problems of the row, in the same words and with the same places: the
core's one check, not five. Add a row, not a test.

A row's problems are written with FILE for the place the front end names the
sequence by (the file's path, "SEQuence:DATA", "sequence") and DIR for the
folder the file sources lie in (the same folder for every front end).
"""
import json
import os
import struct
import time

import pytest
import tango

from front_ends import CTL, SCPI, Scpi, ctl_check, python_check
DEVICE = "kv/problems/1"

HEAD = '{"format": "kv6420-sequence", "version": 1,\n "segments": [\n'


def seq(*segments, top=HEAD):
    """A file: the head on lines 1-2, then one line per segment from line 3."""
    return top + ",\n".join(segments) + "\n]}\n"


def wav_bytes(frames):
    """A 16-bit mono WAV of `frames` zero samples."""
    data = bytes(2 * frames)
    fmt = struct.pack("<HHIIHH", 1, 1, 150000000, 300000000, 2, 16)
    return (b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " + struct.pack("<I", 16) + fmt + b"data" +
            struct.pack("<I", len(data)) + data)


# Source files the rows name, made once in the shared folder.
SOURCES = {
    # More than a single segment's 1,048,448, less than a chain segment's 2,097,136.
    "long.wav": lambda: wav_bytes(1500000),
    # One value more than a chain segment takes.
    "huge.txt": lambda: b"7\n" * 2097137,
    "wave.txt": lambda: b"1\n2\n3\n4\n5\n6\n7\n99999\n",
}

CASES = [
    ("not_json", '{"format": "kv6420-sequence", "version": 1,\n "segments": [,]}\n',
     ["FILE:2: not JSON: illegal value (byte 59)"]),
    ("not_a_sequence_file", '{"format": "kv6420-song", "version": 1, "segments": []}\n',
     ['FILE:1, format: this is not a sequence file: it needs "format": "kv6420-sequence"']),
    ("no_version", '{"format": "kv6420-sequence",\n "segments": []}\n',
     ['FILE, version: the file says no version: a sequence file says "version": 1']),
    ("a_later_version", '{"format": "kv6420-sequence",\n "version": 2, "segments": []}\n',
     ["FILE:2, version: this file is version 2; this program reads version 1 files"]),
    ("samples_as_text", seq('  {"name": "a", "samples": "2048"}'),
     ['FILE:3, segment "a", samples: must be a whole number']),
    ("duty_on_a_sine", seq('  {"name": "a", "samples": 64,\n   "channels": {"1": {"shape": "sine",\n    "duty": 2}}}'),
     ['FILE:5, segment "a", channel 1, duty: a sine takes no duty (it takes cycles, amplitude, offset, phase)']),
    ("each_problem_on_its_own_line",
     seq('  {"name": "a", "samples": 16,\n   "repeat": 20000,\n   "markers": [{"sample": 2, "first": 16}],\n'
         '   "channels": {"2": {"values": [0, 1, 2, 3, 4, 5, 6, 7,\n     8, 9, 4096, 11, 12, 13, 14, 15]}}}',
         '  {"name": "b", "samples": 8, "next": "zz"}', top=HEAD.replace('"version": 1,', '"version": 1, "clock": 100,')),
     ["FILE:1, clock: clock 100 Hz is not one of the card's clocks (150000000, 75000000, 37500000)",
      'FILE:4, segment "a", repeat: repeat 20,000 is not 0 to 16383',
      'FILE:5, segment "a", marker 1, first nibble: marker 16 is not 0 to 15',
      'FILE:8, segment "b", next: names no segment: "zz"',
      'FILE:7, segment "a", channel 2, sample 10: value 4,096 is not 0 to 4095']),
    ("a_long_file_source_is_read_whole", seq('  {"name": "a", "samples": 1500008, "channels": {"1": {"file": "long.wav"}}}'),
     ['DIR/long.wav, segment "a", channel 1, file: holds 1,500,000 samples, the segment 1,500,008']),
    ("a_text_source_over_a_segment", seq('  {"name": "a", "samples": 2097136, "channels": {"1": {"file": "huge.txt"}}}'),
     ['DIR/huge.txt, segment "a", channel 1, file: holds more than 2,097,136 values, the most a segment takes']),
    ("a_text_source_value_on_its_line", seq('  {"name": "a", "samples": 8, "channels": {"3": {"file": "wave.txt"}}}'),
     ["DIR/wave.txt:8, segment \"a\", channel 3, file: no value 0 to 65535 at column 1: '99999\\x0A'"]),
    ("a_channel_33_and_an_unknown_key", seq('  {"name": "a", "samples": 8, "repeats": 1,\n   "channels": {"33": {"values": []}}}'),
     ['FILE:3, segment "a", repeats: unknown key (known: name, samples, channels, repeat, trigger, next, lead, trail, '
      'markers)',
      'FILE:4, segment "a", channels: "33" is no channel: channels are named "1" to "32" (8 a card, of up to four cards)']),
    # A problem of the form and one of the check: both, from every front end.
    ("a_form_problem_and_a_check_problem", seq('  {"name": "a", "samples": 12, "lead": 5000, "colour": "red"}'),
     ['FILE:3, segment "a", colour: unknown key (known: name, samples, channels, repeat, trigger, next, lead, trail, '
      'markers)',
      'FILE:3, segment "a", samples: samples 12 is not 8 to 2097136 samples, a multiple of 8',
      'FILE:3, segment "a", lead: block value 5,000 is not 0 to 4095']),
    ("a_good_sequence", seq('  {"name": "a", "samples": 64, "channels": {"1": {"shape": "gaussian", "phase": 90}}}'), []),
]


def normal(text, source, folder):
    """A problem's text with the front end's own names for the file and folder."""
    if text.startswith(source):
        text = "FILE" + text[len(source):]
    return text.replace(folder, "DIR")


# ---- the front ends (front_ends.py; Tango below)

def by_ctl(path, folder):
    return [normal(l, path, folder) for l in ctl_check(path)]


def by_python(path, folder):
    return [normal(t, path, folder) for t in python_check(path)]


def by_scpi(scpi, body, folder):
    return [normal(t, "SEQuence:DATA", folder) for t in scpi.problems(body)]


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    d = os.path.realpath(str(tmp_path_factory.mktemp("problems")))
    for name, make in SOURCES.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(make())
    return d


@pytest.fixture(scope="module")
def scpi(folder):
    s = Scpi(files=folder)
    yield s
    s.close()


@pytest.fixture(scope="module")
def device(system, folder):
    system.register("problems", {DEVICE: {"Slot": 1, "SequenceDirectory": folder}})
    system.start_server("problems", sim="cards=1")
    d = tango.DeviceProxy(DEVICE)
    d.set_timeout_millis(30000)
    return d


def by_tango(device, body, folder):
    # The load checks in its job: a refused sequence ends in ALARM with every
    # problem in Problems.
    device.LoadSequence(body)
    end = time.monotonic() + 60
    while device.state() == tango.DevState.MOVING and time.monotonic() < end:
        time.sleep(0.02)
    if device.state() == tango.DevState.ALARM:
        device.Stop()
        return [normal(p, "sequence", folder) for p in device.Problems if not p.startswith("warning: ")]
    assert device.state() == tango.DevState.ON and json.loads(device.Result)["ok"], device.Result
    return []


@pytest.mark.skipif(not CTL or not SCPI, reason="needs kv6420ctl and kv6420-scpi")
@pytest.mark.parametrize("name,body,expected", CASES, ids=[c[0] for c in CASES])
def test_every_front_end_names_the_same_problems(name, body, expected, folder, scpi, device):
    path = os.path.join(folder, name + ".json")
    with open(path, "w") as f:
        f.write(body)
    assert by_ctl(path, folder) == expected, "kv6420ctl"
    assert by_python(path, folder) == expected, "Python"
    assert by_scpi(scpi, body, folder) == expected, "SCPI"
    assert by_tango(device, body, folder) == expected, "Tango"
