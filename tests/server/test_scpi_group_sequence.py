"""SEQuence on coupled cards (INSTrument:COUPle), driven by PyVISA on four
simulated cards: one sequence of 8 x N channels loaded, verified, updated
and read back across the group, each card holding the single-card image of
its eight channels, and a channel beyond the group refused with nothing
written."""
import json

import pytest

from test_scpi_server import Server, errors
from test_scpi_sequence import memory, send_data

# Two segments over 16 channels, every channel its own ramp: (name, samples, repeat, trigger).
SEGMENTS = [("a", 64, 1, False), ("b", 32, 0, True)]
CHANNELS = range(1, 17)
CHAIN_WORDS = sum(8 * n + 128 for _, n, *_ in SEGMENTS)


def values(segment, channel, samples):
    return [(97 * channel + 13 * segment + 5 * i) % 4096 for i in range(samples)]


def as_json(channels, rename=lambda c: c):
    """The sequence with the given channels, each named rename(c) in the file."""
    doc = {"format": "kv6420-sequence", "version": 1, "segments": []}
    for k, (name, samples, repeat, trigger) in enumerate(SEGMENTS):
        doc["segments"].append({
            "name": name, "samples": samples, "repeat": repeat, "trigger": trigger,
            "channels": {str(rename(c)): {"values": values(k, c, samples)} for c in channels}})
    return json.dumps(doc).encode()


@pytest.fixture(scope="module")
def server():
    s = Server(cards=4)
    yield s
    code, err = s.stop()
    assert code == 0, err


@pytest.fixture
def inst(server):
    i = server.open()
    assert i.query("*RST;*CLS;*OPC?") == "1"
    for card in (1, 2, 3, 4):
        assert i.query(f"INST:SEL {card};:MEM:CLE;*OPC?") == "1"
    yield i
    i.close()


def card_memory(inst, card):
    inst.write(f"INST:SEL {card}")
    return memory(inst, CHAIN_WORDS)


def single_card_images(inst):
    """Cards 1 and 2's shares (channels 1-8 and 9-16 as 1-8), each loaded alone to card 4."""
    images = []
    for first in (1, 9):
        send_data(inst, as_json(range(first, first + 8), lambda c: c - first + 1))
        inst.write("INST:SEL 4;:SEQ:LOAD")
        assert inst.query("*OPC?") == "1" and errors(inst) == []
        images.append(memory(inst, CHAIN_WORDS))
    assert images[0] != images[1]
    return images


def test_a_16_channel_sequence_on_two_coupled_cards(inst):
    images = single_card_images(inst)
    # Uncoupled, a card's sequence has eight channels.
    inst.write_binary_values("SEQ:DEL;:SEQ:SEGM1:SAMP 8;:SEQ:SEGM1:DATA:DAC 9,", [1] * 8, datatype="H")
    assert [c for c, _ in errors(inst)] == [-222]

    inst.write("INST:COUP 1,2")
    send_data(inst, as_json(CHANNELS))
    inst.write("SEQ:LOAD")
    assert inst.query("*OPC?") == "1" and errors(inst) == []
    assert card_memory(inst, 1) == images[0]
    assert card_memory(inst, 2) == images[1]
    assert not any(card_memory(inst, 3))
    assert inst.query("SEQ:VER?") == f'0,{2 * CHAIN_WORDS},""'

    # The group's program reads back as one sequence of 16 channels.
    back = json.loads(inst.query_binary_values("SEQ:DATA?", datatype="s", container=bytes))
    for k, seg in enumerate(back["segments"]):
        assert sorted(int(c) for c in seg["channels"]) == list(CHANNELS)
        assert seg["channels"]["16"]["values"] == values(k, 16, SEGMENTS[k][1])

    # An update in place reaches both cards; the samples stay.
    before = [card_memory(inst, c) for c in (1, 2)]
    inst.write("SEQ:SEGM2:REP 7;:SEQ:UPD")
    assert inst.query("*OPC?") == "1" and errors(inst) == []
    for card, old in zip((1, 2), before):
        new = card_memory(inst, card)
        changed = [w for w in range(CHAIN_WORDS) if old[w] != new[w]]
        assert changed and all((old[w] ^ new[w]) & 0x0FFF == 0 for w in changed), card
    back = json.loads(inst.query_binary_values("SEQ:DATA?", datatype="s", container=bytes))
    assert [s.get("repeat", 0) for s in back["segments"]] == [1, 7]
    assert inst.query("SEQ:VER?").startswith(f"0,{2 * CHAIN_WORDS},")

    # A word changed on the second card is found there, by its channels.
    inst.write("INST:SEL 2")
    inst.write_binary_values("MEM:DATA 64,", [(images[1][64] + 1) & 0x0FFF | images[1][64] & 0xF000],
                             datatype="H")
    assert inst.query("*OPC?") == "1"
    differing, compared, first = inst.query("SEQ:VER?").split(",", 2)
    assert (differing, compared) == ("1", str(2 * CHAIN_WORDS))
    assert first.startswith('"card 2 (channels 9 to 16)')
    assert errors(inst) == []


def test_a_channel_beyond_the_coupled_cards_is_refused_with_nothing_written(inst):
    inst.write("INST:COUP 1,2")
    # Step by step: channel 16 is the group's last, 17 is refused at once.
    inst.write("SEQ:DEL;:SEQ:SEGM1:SAMP 8")
    inst.write_binary_values("SEQ:SEGM1:DATA:DAC 16,", [5] * 8, datatype="H")
    assert errors(inst) == []
    inst.write_binary_values("SEQ:SEGM1:DATA:DAC 17,", [5] * 8, datatype="H")
    found = errors(inst)
    assert [c for c, _ in found] == [-222] and "16" in found[0][1]

    # As JSON: channel 17 needs a third card the group does not have.
    send_data(inst, as_json([1, 9, 17]))
    inst.write("SEQ:LOAD")
    assert inst.query("*OPC?") == "1"
    found = errors(inst)
    assert found and all(c == -224 for c, _ in found)
    assert any("channel 17" in t and "third card" in t for _, t in found)
    for card in (1, 2, 3):
        assert not any(card_memory(inst, card)), card
    # Coupled to three cards, the same sequence loads.
    inst.write("INST:COUP 1,2,3;:SEQ:LOAD")
    assert inst.query("*OPC?") == "1" and errors(inst) == []
    assert inst.query("SEQ:VER?").startswith(f"0,{3 * CHAIN_WORDS},")
