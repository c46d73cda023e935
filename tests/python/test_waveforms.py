"""Waveforms from numpy arrays and files into the channel lanes, and what is refused."""
import numpy as np
import pytest

import kv6420
from conftest import DATA_START, lane_words

MAKE_FIRST = [0, 40, 156, 345, 600, 910, 1264, 1648, 2047]


def test_default_make_reads_back_from_channel_1_lane(card):
    made = card.make_sine()
    assert made.dtype == np.uint16 and made.shape == (32768,)
    words = card.read_words(0, 64 + 8 * 32768)
    assert words.dtype == np.uint16
    lane = words[lane_words(1, 32768)] & 0x0FFF  # markers share the first data row
    assert lane[:9].tolist() == MAKE_FIRST
    np.testing.assert_array_equal(lane, made)


@pytest.mark.parametrize("length,made", [(64, 64), (1048576, 1048448)])
def test_make_length_keeps_room_for_the_lead_and_trailing_blocks(card, length, made):
    assert card.make_sine(divisor=4, length=length).shape == (made,)


@pytest.mark.parametrize("channel", [1, 8, (1, 8)])
def test_numpy_load_lands_in_the_channel_lanes(card, channel):
    samples = np.random.default_rng(6420).integers(0, 4096, 4096, dtype=np.uint16)
    assert card.load(samples, channel=channel, marker=False, verify=True) == 4096
    memory = kv6420.sim.memory(1, 0, 64 + 8 * 4096)
    loaded = {channel} if isinstance(channel, int) else set(channel)
    for c in (1, 8):
        lane = memory[lane_words(c, 4096)]
        if c in loaded:
            np.testing.assert_array_equal(lane, samples)
        else:
            assert not lane.any(), f"channel {c} was written"


SAMPLES = np.arange(0, 4096, 4, dtype=np.uint16)  # 1024 samples


@pytest.mark.parametrize(
    "form",
    [
        lambda s: s.astype(np.int64),
        lambda s: s.astype(np.int32),
        lambda s: s.astype(np.float32),
        lambda s: s.tolist(),
        lambda s: np.repeat(s, 2)[::2],  # not contiguous
        lambda s: s.astype(">u2"),  # big-endian
        lambda s: np.array(s.tolist(), dtype=object),
    ],
    ids=["int64", "int32", "float32", "list", "strided", "big-endian", "object"],
)
def test_every_integer_array_like_loads_the_same_words(card, form):
    card.load(SAMPLES, channel=3)
    expected = kv6420.sim.memory(1, 0, 64 + 8 * 1024 + 64)
    card.write_words(0, np.zeros(len(expected), dtype=np.uint16))
    card.load(form(SAMPLES), channel=3)
    np.testing.assert_array_equal(kv6420.sim.memory(1, 0, len(expected)), expected)


@pytest.mark.parametrize(
    "samples,message",
    [
        ([0, 1, 4096, 5, 0, 0, 0, 0], r"sample 2 is 4096, above 4095"),
        (np.array([0] * 7 + [4096], dtype=np.int64), r"sample 7 is 4096, above 4095"),
        (np.array([0.0] * 7 + [65535.0]), r"sample 7 is 65535, above 4095"),
        (np.array([3, -1] + [0] * 6, dtype=np.int16), r"samples\[1\] is -1;"),
        (np.array([70000, 5] + [0] * 6, dtype=np.int32), r"samples\[0\] is 70000;"),  # 70000 wraps to 4464 as uint16
        (np.array([2**63 + 5] + [0] * 7, dtype=np.uint64), r"samples\[0\] is 9223372036854775813;"),
        ([0.0, 1.0, 2.5] + [0.0] * 5, r"samples\[2\] is 2.5;"),
        ([0.0, float("nan")] + [0.0] * 6, r"samples\[1\] is nan;"),
        ([1, 2**70] + [0] * 6, r"samples\[1\] is 1180591620717411303424;"),
        (np.array([1, None, 3] + [0] * 5, dtype=object), r"samples\[1\] is None;"),
        (np.array([True, False] * 4), r"samples\[0\] is True;"),
        (["12", "13"] * 4, r"samples\[0\] is '12';"),
        (np.zeros((16, 2), dtype=np.uint16), "one-dimensional"),
        ("hello", r"a sequence of integers \(a list or a numpy array\), not str"),
        (4095, "a sequence of integers .*, not int"),
        (np.zeros(kv6420.MAX_SAMPLES + 1, dtype=np.uint16), "samples: 2097137 is not 8 to 2097136 samples"),
        (np.arange(7), "samples: 7 is not 8 to 2097136 samples"),
        ([], "samples: 0 is not 8 to 2097136 samples"),
        ([0.5] * 3, "samples: 3 is not 8 to 2097136 samples"),  # the count first, before any value is converted
    ],
    ids=["4096", "4096 in int64", "65535.0", "negative", "wraps", "uint64", "fraction", "nan", "huge", "None", "bool", "text", "2-D", "str", "scalar",
         "too long",
         "too short", "empty", "too short and fractional"],
)
def test_bad_samples_are_refused_and_nothing_is_written(card, samples, message):
    card.make_sine(length=4096, channel=(1, 2, 8))
    card.run()
    memory = kv6420.sim.memory(1, 0, 64 + 8 * 4096 + 64)
    ctrl = [kv6420.sim.ctrl(1, r) for r in range(2)]
    with pytest.raises(ValueError, match=message):
        card.load(samples, channel=(1, 8))
    np.testing.assert_array_equal(kv6420.sim.memory(1, 0, len(memory)), memory)
    assert [kv6420.sim.ctrl(1, r) for r in range(2)] == ctrl, "output was stopped for a refused load"


def test_verify_names_the_words_that_do_not_read_back(sim):
    word = lane_words(8, 100)[41]
    sim(f"cards=1,stuck={word}:11:0")
    with kv6420.Card(1) as card:
        samples = np.full(128, 0x0800, dtype=np.uint16)  # bit 11 set everywhere
        with pytest.raises(kv6420.VerifyError) as e:
            card.load(samples, channel=8, verify=True)
        assert e.value.mismatches == [(word, 0x0800, 0)]


@pytest.mark.parametrize(
    "stuck,load,message",
    [
        # A lead block word: 2047 has bit 11 clear.
        ("10:11:1", lambda card, tmp: card.load(np.full(128, 7), verify=True),
         r"^1 of \d+ words differ; the first at word 10 reads 0FFF, written 07FF \(in the bits the download sets\)$"),
        # Channel 1's sample 0 (word 75) of a text file: 7 has bit 2 set.
        ("75:2:0", lambda card, tmp: card.load_file(tmp, marker=False, verify=True),
         r"^1 sample words do not read back; the first, word 75, reads 3 for 7$"),
    ],
    ids=["lead_block", "text_file_sample"],
)
def test_verify_checks_every_word_the_download_writes(sim, tmp_path, stuck, load, message):
    sim(f"cards=1,stuck={stuck}")
    path = tmp_path / "sevens.txt"
    path.write_text("7\n" * 128)
    with kv6420.Card(1) as card:
        with pytest.raises(kv6420.VerifyError, match=message) as e:
            load(card, path)
        assert len(e.value.mismatches) == 1


def test_verify_reads_the_area_through_the_decoder(sim):
    # After a memory test every sample reads back, but the other lanes keep
    # the test's side bits, which the card reads as end fields.
    sim("cards=1")
    with kv6420.Card(1) as card:
        samples = np.arange(1024, dtype=np.uint16)
        assert card.load(samples, channel=1, verify=True) == 1024
        card.memtest()
        with pytest.raises(kv6420.VerifyError, match="words 0 to 8255 hold more than this segment's program: ") as e:
            card.load(samples, channel=1, verify=True)
        assert e.value.mismatches == []


def test_load_file_reads_text_by_the_tester_rules_and_forces_values_above_4095(card, tmp_path):
    path = tmp_path / "wave.txt"
    path.write_text("5000\n-1\n" + "".join(f"{v}\n" for v in range(14)) + "12abc\n7\n")
    with pytest.raises(ValueError, match=r"read 17 values; stopped at line 17, column 3 .*; sample 0 is 5000, above 4095"):
        card.load_file(path, channel=8, marker=False)
    assert not kv6420.sim.memory(1, 0, 64 + 8 * 16).any(), "a refused file wrote"
    got = card.load_file(path, channel=8, marker=False, force=True)
    assert (got.values, got.channels, got.above_4095) == (17, 1, 2)
    assert got.warnings == ["the card plays whole groups of 8, so the last 1 are not played"]
    # 17 values play as 16; values above 4095 go to the card as they are.
    assert kv6420.sim.memory(1, 0, 64 + 8 * 16)[lane_words(8, 16)].tolist() == [5000, 65535] + list(range(14))
    with pytest.raises(OSError, match="missing.txt"):
        card.load_file(tmp_path / "missing.txt")


def test_write_words_and_read_words_meet_at_the_memory_end(card):
    end = kv6420.MEMORY_WORDS
    card.write_words(end - 3, np.array([0x1234, 0xFFFF, 7], dtype=np.int64))
    assert card.read_words(end - 3, 3).tolist() == [0x1234, 0xFFFF, 7]
    with pytest.raises(ValueError, match=r"values\[1\] is 65536;"):
        card.write_words(0, [1, 65536])
    with pytest.raises(ValueError, match="past the memory's last word"):
        card.write_words(end - 2, [1, 2, 3])
    with pytest.raises(ValueError, match="past the memory's last word"):
        card.read_words(end - 2, 3)
    # Far larger than the memory, as views that hold no data: refused before
    # any of it is copied or converted (40 GB as float64).
    for dtype in (np.uint16, np.int64, np.float64):
        with pytest.raises(ValueError, match="past the memory's last word"):
            card.write_words(0, np.broadcast_to(np.array(1, dtype=dtype), (5 * 10**9,)))
    assert not kv6420.sim.memory(1, 0, 1).any()
    assert kv6420.sim.memory(1, end - 3, 3).tolist() == [0x1234, 0xFFFF, 7]


def test_decode_finds_the_segment_a_load_wrote_and_a_stuck_command_row(sim):
    with kv6420.Card(1) as card:
        card.load(np.arange(0, 4096, 16), channel=3)  # 256 samples: a looping single segment
        program = card.decode()
        assert [(s["segment"], s["samples_per_channel"], s["triggered"], s["next_segment"]) for s in program["segments"]] == [
            (1, 256, False, 1)  # numbered from 1, as the read-back names them
        ]
        data = [s for s in program["stretches"] if s["kind"] == "data"][0]
        assert (data["start"], data["end"]) == (DATA_START, DATA_START + 8 * 256)
        assert data["end_code"] in ("01", "11") and data["copies_agree"]
        assert program["findings"] == [] or all(not f["error"] for f in program["findings"])
        with pytest.raises(ValueError, match="must lie above start"):
            card.decode(100, 100)
    # One of the three copies of the data's end row disagrees: a finding at that row.
    end_row = DATA_START + 8 * 256 - 48
    sim(f"cards=1,stuck={end_row}:14:0")  # the end code's low bit
    with kv6420.Card(1) as card:
        card.load(np.arange(0, 4096, 16), channel=3)
        findings = card.decode()["findings"]
        assert any(f["kind"] == "copies_disagree" and f["error"] for f in findings), findings
