"""Inputs as lab scripts give them: the sequence file's own spellings are
taken, and each wrong type or value is refused where it is given, with the
exception type and the words it must have."""
import numpy as np
import pytest

import kv6420

EIGHT = np.arange(8) * 500
NAN, INF = float("nan"), float("inf")


def codes(last):
    """Eight codes, the last one as given."""
    return EIGHT[:7].tolist() + [last]


# (id, call on an empty Sequence, error, text) for what is refused; (id,
# call, None, the same segment in Python's spellings) for what is taken.
INPUTS = [
    ("channel as the file's text", lambda s: s.add("a", channels={"1": EIGHT}), None,
     lambda s: s.add("a", channels={1: EIGHT})),
    ("the file's values", lambda s: s.add("a", channels={1: {"values": EIGHT.tolist()}}), None,
     lambda s: s.add("a", channels={1: EIGHT})),
    ("the file's shape", lambda s: s.add("a", samples=8, channels={"2": {"shape": "sine", "cycles": 2}}), None,
     lambda s: s.add("a", samples=8, channels={2: kv6420.shape.sine(cycles=2)})),
    ("the file's marker", lambda s: s.add("a", samples=8, markers=[{"sample": 3, "first": 5}]), None,
     lambda s: s.add("a", samples=8, markers=[(3, 5, 0)])),
    ("whole floats", lambda s: s.add("a", samples=8.0, repeat=np.float64(2), lead=4095.0), None,
     lambda s: s.add("a", samples=8, repeat=2, lead=4095)),
    ("clock as a float", lambda s: setattr(s, "clock", 150e6), None, lambda s: setattr(s, "clock", 150_000_000)),
    # Wrong types: TypeError naming the argument.
    ("cycles as text", lambda s: kv6420.shape.sine(cycles="4"), TypeError, r"sine\(\): cycles must be a number, not str"),
    ("seed as bool", lambda s: kv6420.shape.noise(seed=True), TypeError, r"noise\(\): seed must be a number, not bool"),
    ("samples as text", lambda s: s.add("a", samples="8"), TypeError, "samples must be an int, not str"),
    ("repeat as text", lambda s: s.add("a", samples=8, repeat="2"), TypeError, "repeat must be an int, not str"),
    ("channel as a float", lambda s: s.add("a", channels={1.0: EIGHT}), TypeError, "channels: a channel is a number 1 to 32"),
    ("codes as text", lambda s: s.add("a", channels={1: ["1"] * 8}), TypeError,
     r"channels\[1\] must be codes 0 to 4095, not text"),
    ("trigger as 1", lambda s: s.add("a", samples=8, trigger=1), TypeError, "trigger must be True or False, not int"),
    ("next as a number", lambda s: s.add("a", samples=8, next=2), TypeError, "next must be a segment's name"),
    ("marker sample as text", lambda s: s.add("a", samples=8, markers=[("0", 1, 1)]), TypeError,
     r"markers\[0\].sample must be an int, not str"),
    ("clock as text", lambda s: kv6420.Sequence(clock="150 MHz"), TypeError, "clock must be a number of Hz, not str"),
    # Codes no sample can hold, named at their sample.
    ("NaN code", lambda s: s.add("a", channels={1: codes(NAN)}), kv6420.SequenceError,
     'segment "a", channel 1, sample 7: nan is not a whole number 0 to 4095'),
    ("inf code", lambda s: s.add("a", channels={1: codes(INF)}), kv6420.SequenceError,
     "sample 7: inf is not a whole number 0 to 4095"),
    ("negative code", lambda s: s.add("a", channels={1: codes(-1)}), kv6420.SequenceError,
     "sample 7: value -1 is not 0 to 4095"),
    ("fractional code", lambda s: s.add("a", channels={1: codes(2.5)}), kv6420.SequenceError,
     "sample 7: 2.5 is not a whole number 0 to 4095"),
    ("code 4096", lambda s: s.add("a", channels={1: codes(4096)}), kv6420.SequenceError,
     "sample 7: value 4,096 is not 0 to 4095"),
    ("code 65535", lambda s: s.add("a", channels={1: np.array(codes(65535), dtype=np.uint16)}), kv6420.SequenceError,
     "sample 7: value 65,535 is not 0 to 4095"),
    ("code 70000", lambda s: s.add("a", channels={1: codes(70000)}), kv6420.SequenceError,
     "sample 7: value 70000 is not 0 to 4095"),
    # Other values out of their ranges.
    ("NaN cycles", lambda s: kv6420.shape.sine(cycles=NAN), ValueError, r"sine\(\): cycles nan is not 0 or more"),
    ("inf amplitude", lambda s: kv6420.shape.sine(amplitude=INF), ValueError, "amplitude inf is not 0 to 1"),
    ("fractional seed", lambda s: kv6420.shape.noise(seed=2.5), ValueError, "seed 2.5 is not a whole number 0 or more"),
    ("fractional repeat", lambda s: s.add("a", samples=8, repeat=2.5), ValueError, "repeat 2.5 is not a whole number"),
    ("NaN lead", lambda s: s.add("a", samples=8, lead=NAN), ValueError, "lead nan is not a whole number"),
    ("negative repeat", lambda s: s.add("a", samples=8, repeat=-1), kv6420.SequenceError,
     'segment "a", repeat: repeat -1 is not 0 to 16383'),
    ("repeat 65535", lambda s: s.add("a", samples=8, repeat=65535), kv6420.SequenceError,
     "repeat 65,535 is not 0 to 16383"),
    ("lead 4096", lambda s: s.add("a", samples=8, lead=4096), kv6420.SequenceError,
     'segment "a", lead: block value 4,096 is not 0 to 4095'),
    ("samples 12", lambda s: s.add("a", samples=12), kv6420.SequenceError,
     "samples 12 is not 8 to 2097136 samples, a multiple of 8"),
    ("values short of samples", lambda s: s.add("a", samples=16, channels={1: EIGHT}), kv6420.SequenceError,
     "channel 1, values: 8 values for 16 samples"),
    ("nibble 16", lambda s: s.add("a", samples=8, markers=[(0, 16, 0)]), kv6420.SequenceError,
     "marker 1, first nibble: marker 16 is not 0 to 15"),
    ("nibble 100", lambda s: s.add("a", samples=8, markers=[(0, 0, 100)]), kv6420.SequenceError,
     "marker 1, second nibble: marker 100 is not 0 to 15"),
    ("marker past the samples", lambda s: s.add("a", samples=8, markers=[(8, 1, 1)]), kv6420.SequenceError,
     "marker 1, sample: sample 8 is not in the segment's samples 0 to 7"),
    ("a name twice", lambda s: (s.add("a", samples=8), s.add("a", samples=8)), kv6420.SequenceError,
     'segment "a", name: the name is used already by segment 1'),
    ("no clock of the card", lambda s: kv6420.Sequence(clock=100e6), ValueError, "the card has no clock of 100000000 Hz"),
    ("fractional clock", lambda s: kv6420.Sequence(clock=150e6 + 0.5), ValueError, "is not a whole number of Hz"),
]


@pytest.mark.parametrize("call,error,expected", [row[1:] for row in INPUTS], ids=[row[0] for row in INPUTS])
def test_inputs_are_taken_in_the_files_spellings_or_refused_where_given(call, error, expected):
    seq = kv6420.Sequence()
    if error is None:
        call(seq)
        same = kv6420.Sequence()
        expected(same)
        assert seq.json() == same.json()
        return
    with pytest.raises(error, match=expected) as refused:
        call(seq)
    assert type(refused.value) is error
    assert len(seq) <= 1  # the call refused added nothing ("a name twice" added its first)


def test_a_field_set_on_a_segment_is_judged_as_add_judges_it_and_kept_when_refused():
    seq = kv6420.Sequence()
    seg = seq.add("a", channels={1: EIGHT}, repeat=3)
    with pytest.raises(kv6420.SequenceError, match='segment "a", repeat: repeat 16,384 is not 0 to 16383'):
        seg.repeat = 16384
    with pytest.raises(kv6420.SequenceError, match="channel 2, sample 7: value 4,096"):
        seg.channels = {2: codes(4096)}
    sine = kv6420.shape.sine()
    with pytest.raises(TypeError, match="cycles must be a number, not str"):
        sine.cycles = "4"
    assert seg.repeat == 3 and list(seg.channels) == [1] and sine.cycles == 1
    assert isinstance(sine.codes(16), np.ndarray) and sine.codes(16).dtype == np.uint16
