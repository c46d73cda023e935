"""kv6420.CardGroup: cards started, stopped and triggered together."""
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
