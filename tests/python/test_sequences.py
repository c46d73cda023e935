"""Sequences from Python: built in numpy, read and written as files, checked,
loaded, updated in place, read back and rendered, on simulated cards, by the
same core as kv6420ctl sequence and the SCPI server."""
import importlib.util
import json
import os
import shutil
import subprocess
import threading
import time

import numpy as np
import pytest

import kv6420

KV6420CTL = os.environ.get("KV6420CTL", "")


def chain(seq):
    """Words of a sequence's chain: 8 x samples + 128 a segment."""
    return sum(8 * s.samples + 128 for s in seq.segments)


def four_segments(tmp_path=None):
    """Distinct channel data, repeats, mixed triggers, a backward next and markers."""
    rng = np.random.default_rng(7)
    seq = kv6420.Sequence(clock=75_000_000)
    seq.add("idle", channels={1: rng.integers(0, 4096, 256), 5: np.arange(256) * 16}, repeat=3, next="ramp")
    seq.add("burst", samples=512, channels={2: kv6420.shape.sine(cycles=4), 3: kv6420.shape.square(cycles=2, duty=0.25)},
            trigger=True, markers=[(0, 15, 3), (100, 1, 2)])
    seq.add("ramp", samples=128, channels={8: kv6420.shape.ramp_up(cycles=1)}, repeat=16383, lead=0, trail=4095)
    seq.add("back", channels={4: np.full(64, 4095, dtype=np.uint16)}, next="burst", trigger=True)
    return seq


def test_a_sequence_built_in_numpy_gives_the_memory_of_its_file_through_kv6420ctl(sim, tmp_path):
    seq = four_segments()
    path = tmp_path / "four.json"
    seq.save(path)
    with kv6420.Card(1) as card:
        card.load_sequence(seq)
    words = kv6420.sim.memory(1, 0, chain(seq))
    assert words.any()

    # The same file through Python's reader gives the same sequence and memory.
    again = kv6420.Sequence.load(path)
    assert again.json() == seq.json()

    help_text = subprocess.run([KV6420CTL, "--help"], capture_output=True, text=True).stdout if KV6420CTL else ""
    if "sequence load" not in help_text:
        pytest.skip("this kv6420ctl has no sequence load")
    out = tmp_path / "ctl.bin"
    env = dict(os.environ, KV6420_PCI="sim", KV6420_SIM="cards=1")
    r = subprocess.run([KV6420CTL, "sequence", "load", str(path), "then", "memory", "save", str(out),
                        "--count", str(chain(seq))], env=env, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    np.testing.assert_array_equal(np.fromfile(out, dtype="<u2"), words)


def test_an_update_in_place_changes_only_command_rows_and_reads_back(card):
    seq = four_segments()
    card.load_sequence(seq)
    before = kv6420.sim.memory(1, 0, chain(seq))
    seq["ramp"].repeat = 5
    seq["idle"].next = None
    seq["burst"].trigger = False
    up = card.update_sequence(seq)
    after = kv6420.sim.memory(1, 0, chain(seq))
    changed = np.flatnonzero(before != after)
    assert up.words_written == len(changed) > 0
    # Only side nibbles of words in command rows: samples and markers stay.
    assert not ((before[changed] ^ after[changed]) & 0x0FFF).any()
    back = card.read_sequence()
    assert [s.repeat for s in back.segments] == [3, 0, 5, 0]
    assert [s.trigger for s in back.segments] == [False, False, False, True]
    assert card.verify_sequence(seq).ok


def test_an_update_of_another_layout_is_refused_and_writes_nothing(card):
    seq = four_segments()
    card.load_sequence(seq)
    before = kv6420.sim.memory(1, 0, chain(seq) + 64)
    other = four_segments()
    other["ramp"].samples = 136
    other["ramp"].channels = {8: kv6420.shape.ramp_up(cycles=1)}
    with pytest.raises(kv6420.SequenceError, match="full load"):
        card.update_sequence(other)
    np.testing.assert_array_equal(kv6420.sim.memory(1, 0, chain(seq) + 64), before)


def test_read_sequence_round_trips(card, tmp_path):
    seq = four_segments()
    card.load_sequence(seq)
    words = kv6420.sim.memory(1, 0, chain(seq))
    back = card.read_sequence()
    assert back.names == ["s1", "s2", "s3", "s4"]
    assert [s.samples for s in back.segments] == [s.samples for s in seq.segments]
    assert [s.next for s in back.segments] == ["s3", None, None, "s2"]
    assert back["s2"].markers == [(0, 15, 3), (100, 1, 2)]
    # Samples come back as numpy arrays: the computed shapes as their codes.
    np.testing.assert_array_equal(back["s2"].channels[2], kv6420.shape.sine(cycles=4).codes(512))
    assert back["s1"].channels[1].dtype == np.uint16
    assert (back["s3"].lead, back["s3"].trail) == (0, 4095)
    # Saved, read and loaded again: the same memory.
    back.save(tmp_path / "back.json")
    card.clean()
    card.load_sequence(kv6420.Sequence.load(tmp_path / "back.json"))
    np.testing.assert_array_equal(kv6420.sim.memory(1, 0, chain(seq)), words)


# What only the whole sequence shows, or a file can hold: the check finds it,
# and a load refuses it with every problem. (A value given in Python is
# judged where it is given: test_inputs.py.)
BAD = [
    ({"samples": 12}, "samples"),
    ({"samples": 16, "repeat": 16384}, "repeat"),
    ({"samples": 16, "next": "nowhere"}, "next"),
    ({"channels": {"3": {"values": [0] * 15 + [4096]}}}, "channels.3.values[15]"),
    ({"samples": 16, "channels": {"1": {"shape": "square", "duty": 1.5}}}, "channels.1.duty"),
    ({"samples": 16, "channels": {"2": {"file": "no-such-file.txt"}}}, "channels.2"),
    ({"samples": 16, "lead": 5000}, "lead"),
    ({"samples": 16, "markers": [{"sample": 16, "first": 1, "second": 1}]}, "markers"),
]


def test_bad_sequences_are_refused_with_every_problem_and_nothing_written(card):
    card.make_sine(length=4096, channel=(1, 8))
    before = kv6420.sim.memory(1, 0, 64 * 1024)
    segments = [{"name": "ok", "samples": 16}] + [dict(fields, name=f"bad{k}") for k, (fields, _) in enumerate(BAD, 1)]
    seq = kv6420.Sequence.from_json(json.dumps({"format": "kv6420-sequence", "version": 1, "segments": segments}))
    problems = [p for p in seq.check() if p.error]
    for k, (_, field) in enumerate(BAD, 1):
        assert any(p.segment == f"bad{k}" and p.segment_number == k + 1 and field in p.field for p in problems), \
            (field, [str(p) for p in problems])
    with pytest.raises(ValueError) as refused:
        card.load_sequence(seq)
    assert isinstance(refused.value, kv6420.SequenceError)
    assert [str(p) for p in refused.value.problems if p.error] == [str(p) for p in problems]
    np.testing.assert_array_equal(kv6420.sim.memory(1, 0, 64 * 1024), before)


def test_segment_numbers_count_from_1_as_the_read_back_names_them(card):
    seq = four_segments()
    card.load_sequence(seq)
    _, _, events = card.render_program(samples=12000)
    assert events and all(e.segment == f"s{e.number}" for e in events)
    _, _, events = seq.render(samples=12000)
    assert all(seq.names[e.number - 1] == e.segment for e in events)
    seq["ramp"].next = "nowhere"
    [problem] = [p for p in seq.check() if p.error]
    assert (problem.segment, problem.segment_number) == ("ramp", 3)

@pytest.mark.parametrize(
    "values,error,message",
    [(b"hello", TypeError, "not bytes"), ([1, 2.5], ValueError, r"sample 1: 2.5 is not a whole number"),
     ([70000], ValueError, r"sample 0: value 70000"), ([-1], ValueError, r"sample 0: value -1"),
     (np.zeros((2, 8)), ValueError, "one-dimensional"), ([True] * 8, TypeError, "bool")],
    ids=["bytes", "fraction", "above 16 bits", "negative", "2-D", "bool"],
)
def test_values_the_model_cannot_hold_are_refused_when_added(values, error, message):
    seq = kv6420.Sequence()
    with pytest.raises(error, match=message):
        seq.add("a", samples=8, channels={1: values})
    assert len(seq) == 0


@pytest.mark.parametrize(
    "call,error,message",
    [(lambda: kv6420.shape.sine(duty=0.3), TypeError, r"a sine takes no duty \(it takes cycles, amplitude, offset, phase\)"),
     (lambda: kv6420.shape.dc(amplitude=0.5), TypeError, "a dc takes no amplitude"),
     (lambda: kv6420.shape.noise(seed=-1), ValueError, "seed -1 is not a whole number 0 or more"),
     (lambda: kv6420.shape.square(colour=1), TypeError, "unexpected keyword argument 'colour'"),
     (lambda: one_segment().render(samples=8, triggers=[900, 100], external_trigger=True), ValueError,
      r"trigger time 2: 100 comes before trigger time 1 \(900\)"),
     (lambda: one_segment().render(samples=8, triggers=[-5], external_trigger=True), ValueError, "trigger time 1: -5 is negative")],
    ids=["duty on a sine", "amplitude on dc", "negative seed", "unknown keyword", "falling triggers", "negative trigger"],
)
def test_shape_keywords_and_trigger_times_follow_the_cores_rules(call, error, message):
    with pytest.raises(error, match=message):
        call()


def one_segment():
    seq = kv6420.Sequence()
    seq.add("a", channels={1: np.arange(8)}, trigger=True)
    return seq


def test_a_gaussian_takes_its_phase():
    # The tester offers phase for a gaussian because the shape applies it.
    moved = kv6420.shape.gaussian(phase=90).codes(64)
    assert list(moved) != list(kv6420.shape.gaussian().codes(64))


def test_render_holds_the_trailing_value_until_the_trigger_then_plays_the_repeats():
    seq = kv6420.Sequence()
    seq.add("a", channels={1: np.arange(8) + 100}, repeat=1, trigger=True, lead=500, markers=[(0, 9, 6)])
    seq.add("b", channels={1: np.arange(8) + 200})
    codes, markers, events = seq.render(samples=300, triggers=[100], external_trigger=True)
    assert codes.shape == (8, 300) and codes.dtype == np.uint16 and markers.shape == (300,)
    # Lead block, data, trailing block; then the end waits, holding the trailing value.
    assert [(e.sample, e.kind, e.segment) for e in events] == [(0, "segment", "a"), (24, "waiting", "a"),
                                                               (100, "triggered", "a"), (100, "repeat", "a"),
                                                               (124, "waiting", "a")]
    assert (codes[0][:8] == 500).all() and codes[0][8:16].tolist() == list(range(100, 108))
    assert markers[8] == 0x96
    assert (codes[0][16:100] == 2047).all()
    # The repeat goes back to the lead block; block values are every output's, unnamed channels play 2047.
    assert (codes[0][100:108] == 500).all() and codes[0][108:116].tolist() == list(range(100, 108))
    assert (codes[1][:8] == 500).all() and (codes[1][8:16] == 2047).all()
    assert "repeat + 1" in kv6420.PLAY_ASSUMPTIONS and "external trigger" in kv6420.PLAY_ASSUMPTIONS


def test_without_the_external_trigger_nothing_waits_and_trigger_times_are_refused():
    seq = kv6420.Sequence()
    seq.add("a", samples=8, trigger=True)
    seq.add("b", samples=8)
    codes, markers, events = seq.render(samples=100)
    assert not any(e.kind in ("waiting", "triggered") for e in events)
    assert [(e.sample, e.segment) for e in events if e.kind == "segment"][:2] == [(0, "a"), (24, "b")]
    with pytest.raises(kv6420.SequenceError, match="without the external trigger nothing waits"):
        seq.render(samples=100, triggers=[10])
    assert "trailing value" in kv6420.Segment.trigger.__doc__


def test_another_thread_runs_during_a_full_memory_load(card):
    seq = kv6420.Sequence()
    # Eight distinct channels filling the memory: 2,097,024 samples and 128 words of blocks.
    n = (kv6420.MEMORY_WORDS - 128) // 8 // 8 * 8
    seq.add("full", channels={c: (np.arange(n) * c) % 4096 for c in range(1, 9)})
    ticks = []
    stop = threading.Event()

    def count():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.001)

    progress = []
    ticker = threading.Thread(target=count)
    ticker.start()
    try:
        started = time.monotonic()
        load = card.load_sequence(seq, progress=lambda done, total: progress.append((threading.get_ident(), done, total)))
        ended = time.monotonic()
    finally:
        stop.set()
        ticker.join()
    assert load.written == load.words == 8 * n + 128
    during = [t for t in ticks if started < t < ended]
    assert len(during) >= 3, (len(during), ended - started)
    # progress runs on the caller's thread and ends at the total.
    assert {p[0] for p in progress} == {threading.get_ident()}
    assert progress[-1][1:] == (load.words, load.words)


def test_an_exception_from_progress_stops_the_load_and_is_raised(card):
    seq = kv6420.Sequence()
    seq.add("big", channels={1: np.zeros(1 << 20, dtype=np.uint16)})

    def stop_at_once(done, total):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        card.load_sequence(seq, progress=stop_at_once)


def test_a_sequence_cannot_change_while_a_card_uses_it(card):
    seq = kv6420.Sequence()
    seq.add("big", channels={1: np.zeros(1 << 20, dtype=np.uint16)})
    seen = []

    def change(done, total):
        try:
            seq["big"].repeat = 3
        except RuntimeError as e:
            seen.append(str(e))

    card.load_sequence(seq, progress=change)
    assert seen and "in use" in seen[0]
    assert seq["big"].repeat == 0


def test_the_cards_program_renders_as_the_sequence_does(card):
    seq = four_segments()
    card.load_sequence(seq)
    for triggers, external in ((None, False), (None, True), ([3000, 9000], True)):
        from_seq = seq.render(samples=12000, triggers=triggers, external_trigger=external)
        from_card = card.render_program(samples=12000, triggers=triggers, external_trigger=external)
        np.testing.assert_array_equal(from_card[0], from_seq[0])
        np.testing.assert_array_equal(from_card[1], from_seq[1])
        assert [(e.sample, e.kind, e.number) for e in from_card[2]] == [(e.sample, e.kind, e.number) for e in from_seq[2]]


def test_the_cards_render_takes_the_trigger_source_the_card_runs_with(card):
    seq = kv6420.Sequence()
    seq.add("a", channels={1: np.arange(64) * 64}, trigger=True)
    seq.add("b", channels={2: np.arange(64) * 32}, repeat=2)
    card.load_sequence(seq)
    from_seq = seq.render(samples=2000, triggers=[300, 900], external_trigger=True)
    assert any(e.kind == "waiting" for e in from_seq[2])
    # The load set the trigger source by the core's one rule, output stopped
    # or not: a segment waits, so the external trigger.
    np.testing.assert_array_equal(card.render_program(samples=2000, triggers=[300, 900])[0], from_seq[0])
    card.run(external_trigger=False)
    with pytest.raises(kv6420.SequenceError, match="without the external trigger"):
        card.render_program(samples=100, triggers=[50])
    card.run(external_trigger=True)
    from_card = card.render_program(samples=2000, triggers=[300, 900])
    np.testing.assert_array_equal(from_card[0], from_seq[0])
    card.stop()


def test_the_sweep_example_waits_where_its_text_says():
    path = os.path.join(os.path.dirname(__file__), "..", "..", "python", "examples", "sequence_sweep.py")
    found = importlib.util.spec_from_file_location("sequence_sweep", path)
    example = importlib.util.module_from_spec(found)
    found.loader.exec_module(example)
    seq = example.build()
    _, _, events = seq.render(samples=11000, external_trigger=True)
    # "arm" waits at sample 80, then once a cycle (at 5,280 for a count of 1).
    assert [(e.sample, e.segment) for e in events if e.kind == "triggered"] == [(80, "arm"), (5280, "arm"),
                                                                                 (10480, "arm")]
    waits, periods, _ = example.measure(seq, samples=2 * example.BURST + 4096)
    assert (waits, periods) == (80, 1)
    _, _, free = seq.render(samples=11000)
    assert not any(e.kind in ("waiting", "triggered") for e in free)
