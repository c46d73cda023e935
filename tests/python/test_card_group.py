"""kv6420.CardGroup: cards started, stopped and triggered together."""
import numpy as np
import pytest

import kv6420

HOLD, RUN, EXT_TRIG_EN = 0x0001, 0x1000, 0x8000


def ctrl_writes(trace):
    """(card, register, value) of every control-register write in the bus trace file, then empties it."""
    lines = trace.read_text().split("\n") if trace.exists() else []
    trace.write_text("")
    writes = []
    for line in lines:
        f = line.split()
        if len(f) == 5 and f[1] == "W16" and f[2] == "3":
            writes.append((int(f[0]), int(f[3], 16) // 2, int(f[4], 16)))
    return writes


def test_group_starts_with_the_hold_writes_back_to_back(sim, tmp_path):
    trace = tmp_path / "bus.txt"
    sim(f"cards=4,trace={trace}")
    with kv6420.CardGroup([1, 2, 3, 4]) as group:
        assert group.cards == [1, 2, 3, 4]
        group.set_clock(75e6)
        ctrl_writes(trace)
        group.run(external_trigger=True)
        writes = ctrl_writes(trace)
        assert [w[0] for w in writes[-4:]] == [1, 2, 3, 4]
        assert all(reg == 1 and value & (RUN | HOLD) == RUN for _, reg, value in writes[-4:])
        assert group.running
        for card in range(1, 5):
            assert kv6420.sim.ctrl(card, 0) & EXT_TRIG_EN
        group.stop()
        assert not group.running
    assert group.closed
    # The cards the group opened were given back.
    with kv6420.Card(3):
        pass


@pytest.mark.parametrize(
    "cards, error, says",
    [
        ([1, 1], ValueError, "card 1 is named twice"),
        ([1, 5], ValueError, "slot: 5 is not 1 to 4"),
        ([], ValueError, "0 cards"),
        ([1, 2, 3], kv6420.CardError, "card 3"),
    ],
)
def test_a_bad_group_is_refused_and_opens_nothing(sim, cards, error, says):
    sim("cards=2")
    with pytest.raises(error, match=says):
        kv6420.CardGroup(cards)
    # Nothing stayed open: both cards open again.
    with kv6420.Card(1), kv6420.Card(2):
        pass


def test_cards_of_different_clocks_do_not_run_until_the_group_sets_one(sim, tmp_path):
    trace = tmp_path / "bus.txt"
    sim(f"cards=2,trace={trace}")
    with kv6420.Card(2) as two:
        two.set_clock(37.5e6)
        with kv6420.CardGroup([1, 2]) as group:
            ctrl_writes(trace)
            with pytest.raises(ValueError, match="a group has one clock"):
                group.run()
            assert ctrl_writes(trace) == []
            group.set_clock(150e6)
            group.run()
            assert two.running
        assert not two.closed, "a card opened before the group stays open"


def thirty_two_channels(repeat=2):
    """Two segments over 32 channels; channel c holds 100 c + the sample, a few channels left unnamed."""
    seq = kv6420.Sequence()
    for name, n in (("a", 16), ("b", 8)):
        seq.add(name, channels={c: np.arange(n) + 100 * c for c in range(1, 33) if c % 5}, repeat=repeat)
    return seq


def card_share(seq, k):
    """Card k's (1-based) eight channels as a sequence of its own."""
    one = kv6420.Sequence()
    for s in seq.segments:
        own = {c - 8 * (k - 1): v for c, v in s.channels.items() if 8 * (k - 1) < c <= 8 * k}
        one.add(s.name, channels=own, repeat=s.repeat)
    return one


def test_a_32_channel_sequence_loads_verifies_updates_and_reads_back_on_four_cards(sim):
    sim("cards=4")
    seq = thirty_two_channels()
    steps = []
    cards = [kv6420.Card(k) for k in range(1, 5)]  # open before the group, so that they stay open in it
    with kv6420.CardGroup([1, 2, 3, 4]) as group:
        load = group.load_sequence(seq, verify=True, progress=lambda done, total: steps.append((done, total)))
        assert load.written == load.words == steps[-1][0] == steps[-1][1]
        # Each card's memory is the single-card image of its eight channels.
        for k, card in enumerate(cards, 1):
            assert card.verify_sequence(card_share(seq, k)).ok, k
        assert group.verify_sequence(seq).ok
        for s in seq.segments:
            s.repeat = 40
        assert group.update_sequence(seq).words_written > 0
        assert group.verify_sequence(seq).ok
        back = group.read_sequence()
        assert [s.repeat for s in back.segments] == [40, 40]
        for s, t in zip(seq.segments, back.segments):
            for c, values in s.channels.items():
                assert np.array_equal(t.channels[c], values), c
            assert all(c % 5 for c in t.channels), "an unnamed channel holds 2047 and is left out"
    for card in cards:
        card.close()


def test_a_group_too_small_for_the_sequence_writes_no_card(sim):
    sim("cards=4")
    seq = thirty_two_channels()
    with kv6420.CardGroup([1, 2]) as group:
        with pytest.raises(kv6420.SequenceError, match="channel 17 needs a third card; the group has 2"):
            group.load_sequence(seq)
    with kv6420.Card(1) as one:
        with pytest.raises(kv6420.SequenceError, match="channel 9 plays on a second card"):
            one.load_sequence(seq)
    for card in (1, 2):
        assert not kv6420.sim.memory(card, 0, 4096).any()
