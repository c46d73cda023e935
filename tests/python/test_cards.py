"""Finding, opening and closing cards, their settings, registers and EEPROM."""
from pathlib import Path

import numpy as np
import pytest

import kv6420


@pytest.mark.parametrize(
    "settings,slot,status,text",
    [
        ("cards=2,openfail=1", 1, 2, "refuses to open"),  # the system will not give the card (in use)
        ("cards=2", 3, 6, "slot number above the card count"),
        ("cards=0", 1, 1, "no card found"),
        ("driver=down", 1, 13, "kernel driver"),
    ],
    ids=["busy", "missing", "none", "no driver"],
)
def test_open_failures_raise_card_error_with_the_status(sim, settings, slot, status, text):
    sim(settings)
    with pytest.raises(kv6420.CardError) as e:
        kv6420.Card(slot)
    assert e.value.status == status
    assert text in e.value.text
    assert f"status {status}" in str(e.value)


def test_a_slot_opens_once_and_a_closed_card_refuses_work(card):
    with pytest.raises(kv6420.CardError) as e:
        kv6420.Card(1)
    assert e.value.status == 3
    card.close()
    card.close()
    assert card.closed
    with pytest.raises(kv6420.CardError) as e:
        card.read_words(0, 1)
    assert e.value.status == 5
    with kv6420.Card(1) as again:
        assert again.read_words(0, 1).tolist() == [0]
    assert again.closed


def test_a_card_closed_during_a_call_refuses_it_and_writes_nothing(sim):
    """The samples' own conversion closes the card after the call checked it
    was open, as another thread's close() could: the load must not report
    success for samples that went nowhere, nor write them to a card opened
    on that slot meanwhile."""
    card = kv6420.Card(1)
    reopened = []

    class ClosesTheCard:
        def __array__(self, dtype=None, copy=None):
            card.close()
            reopened.append(kv6420.Card(1))  # the slot opened again by someone else
            return np.full(64, 4000, dtype=np.uint16)

    with pytest.raises(kv6420.CardError) as e:
        card.load(ClosesTheCard())
    assert e.value.status == 5
    assert not kv6420.sim.memory(1, 0, 2048).any()
    reopened[0].close()


def test_cards_lists_slots_identifiers_and_serials(sim):
    sim("cards=2,openfail=2")
    with kv6420.Card(1):  # an open card is listed and stays open
        found = kv6420.cards()
        with pytest.raises(kv6420.CardError) as e:
            kv6420.Card(1)
        assert e.value.status == 3
    assert [(c.slot, c.vendor, c.device) for c in found] == [(1, 0x10B5, 0x9052), (2, 0x10B5, 0x9052)]
    assert (found[0].serial, found[0].status) == (6420001, 0)
    assert (found[1].serial, found[1].status) == (None, 2)
    assert "refuses to open" in found[1].reason
    assert kv6420.cards(id=kv6420.ALTERNATIVE_ID) == []
    sim("driver=down")
    with pytest.raises(kv6420.CardError) as e:
        kv6420.cards()
    assert e.value.status == 13


def test_a_slot_open_on_a_card_of_another_identifier_is_not_listed_as_that_card(sim, tmp_path):
    """Slot 1 of one identifier and slot 1 of another are different cards:
    while slot 1 is open on the first, listing the second kind must not
    report the open card's serial as theirs."""
    image = tmp_path / "eeprom"
    sim(f"cards=2,eeprom={image}")
    with kv6420.Card(2) as second:  # card 2 reprogrammed to the other identifier
        vendor, device = kv6420.ALTERNATIVE_ID >> 16, kv6420.ALTERNATIVE_ID & 0xFFFF
        second.write_eeprom(0, device << 16 | vendor)
    sim(f"cards=2,eeprom={image}")  # powered up again with it
    with kv6420.Card(1):
        [found] = kv6420.cards(id=kv6420.ALTERNATIVE_ID)
        assert (found.slot, found.status, found.serial) == (1, 3, None)
        assert "open on card 10B59052, found by another identifier" in found.reason
    [found] = kv6420.cards(id=kv6420.ALTERNATIVE_ID)
    assert (found.slot, found.status, found.serial) == (1, 0, 6420002)


def test_without_an_identifier_cards_are_found_as_the_tester_finds_them(sim):
    sim(f"cards=1,id={kv6420.ALTERNATIVE_ID:#x}")
    with kv6420.Card(1) as card:
        assert card.config(0) == 0x03131197
    with pytest.raises(kv6420.CardError) as e:
        kv6420.Card(1, id=kv6420.DEFAULT_ID)
    assert e.value.status == 1


def ctrl(register):
    return kv6420.sim.ctrl(1, register)


def test_settings_reach_the_control_registers(card):
    card.set_clock(75_000_000)
    assert ctrl(0) & 0x0FC0 == 0x0040
    card.run()
    assert card.running and ctrl(1) & 0x1000 and not ctrl(0) & 0x8000
    card.set_clock(37_500_000)  # restarts output as it ran
    assert ctrl(0) & 0x0FC0 == 0x0080 and ctrl(1) & 0x1000
    card.run(external_trigger=True)
    assert ctrl(0) & 0x8000
    card.stop()
    assert not card.running and not ctrl(1) & 0x1000
    card.ram_offset(5)
    assert (ctrl(1) >> 9) & 7 == 5
    card.set_attenuation(2, 37)  # shifted out MSB first: the data line ends on bit 0
    assert ctrl(0) & 0x3F == 0x01
    card.set_markers(70, 255, 3)
    assert kv6420.sim.memory(1, 67, 9)[[0, 8]].tolist() == [0xF000, 0x3000]


@pytest.mark.parametrize("hz", [75e6, np.float32(75e6), np.int64(75_000_000)], ids=["float", "float32", "int64"])
def test_a_whole_number_of_any_type_sets_the_clock_as_an_int_does(card, hz):
    card.set_clock(75_000_000)
    by_int = [kv6420.sim.ctrl(1, r) for r in range(5)]
    card.set_clock(150e6)
    assert [kv6420.sim.ctrl(1, r) for r in range(5)] != by_int
    card.set_clock(hz)
    assert [kv6420.sim.ctrl(1, r) for r in range(5)] == by_int


def test_clean_zeroes_the_segment_area_a_memory_test_filled(card):
    card.memtest()
    area = 8 * 2097024 + 128  # the words of the longest single segment and two blocks more
    assert kv6420.sim.memory(1, 0, area).any()
    beyond = kv6420.sim.memory(1, area, kv6420.MEMORY_WORDS - area)
    card.clean()
    assert not kv6420.sim.memory(1, 0, area).any()
    np.testing.assert_array_equal(kv6420.sim.memory(1, area, kv6420.MEMORY_WORDS - area), beyond)


def test_clean_of_a_shorter_segment_zeroes_its_area_only(card):
    card.memtest()
    area = 8 * 1024 + 128
    beyond = kv6420.sim.memory(1, area, 4096)
    card.clean(samples=1024)
    assert not kv6420.sim.memory(1, 0, area).any()
    np.testing.assert_array_equal(kv6420.sim.memory(1, area, 4096), beyond)
    with pytest.raises(ValueError, match="samples"):
        card.clean(samples=4)
    np.testing.assert_array_equal(kv6420.sim.memory(1, area, 4096), beyond)


def test_the_module_has_its_version():
    major, minor, patch = kv6420.__version__.split(".")
    assert all(part.isdigit() for part in (major, minor, patch))


@pytest.mark.parametrize(
    "call,args,error,message",
    [
        ("set_clock", (100_000_000,), ValueError, "150000000, 75000000, 37500000"),
        ("set_clock", (150e6 + 0.5,), ValueError, r"150000000.5 is not a whole number of Hz; the card's clocks are 150000000"),
        ("set_clock", ("150 MHz",), TypeError, "a number of Hz, not str; the card's clocks are 150000000"),
        ("set_clock", (True,), TypeError, "not bool"),
        ("set_clock", (1e300,), ValueError, "not one of the card's clocks"),
        ("set_attenuation", (5, 10), ValueError, "attenuator channel: 5 is not 1 to 4"),
        ("set_attenuation", (1, 64), ValueError, "attenuator level: 64"),
        ("ram_offset", (8,), ValueError, "RAM offset: 8"),
        ("set_markers", (kv6420.MEMORY_WORDS, 1, 1), ValueError, "memory word: 16777216"),
        ("set_markers", (0, 256, 1), ValueError, "marker value: 256"),
        ("make_sine", (33,), ValueError, "divisor 33"),
        ("make_sine", (32, 1048577), ValueError, "MAKE samples: 1048577"),
        ("load", ([1, 2], 9), ValueError, "channel: 9"),
        ("load", ([1, 2], ()), ValueError, "no channel"),
        ("read_words", (-1, 1), ValueError, "outside the memory"),
        ("config", (2,), ValueError, "configuration offset: 2"),
        ("local", (0x80,), ValueError, "local register offset: 128"),
        ("eeprom", (0x80,), ValueError, "EEPROM offset: 128"),
        ("write_eeprom", (0x7E, 0), ValueError, "EEPROM offset: 126"),
        ("memtest", (0,), ValueError, "runs: 0 is not 1 to 1000"),
        ("pattern_test", ("Sine_3x",), ValueError, "PlacePoint4, Zeros"),
    ],
)
def test_bad_arguments_are_refused_before_the_card_is_touched(card, call, args, error, message):
    before = [kv6420.sim.ctrl(1, r) for r in range(5)], kv6420.sim.memory(1, 0, 1024)
    with pytest.raises(error, match=message):
        getattr(card, call)(*args)
    after = [kv6420.sim.ctrl(1, r) for r in range(5)], kv6420.sim.memory(1, 0, 1024)
    assert before[0] == after[0]
    np.testing.assert_array_equal(before[1], after[1])


def test_registers_and_eeprom_dwords(card):
    assert card.config(0) == card.eeprom(0) == 0x905210B5
    assert card.eeprom(0x74) == 6420001
    card.write_eeprom(0x74, 6420042)
    assert card.eeprom(0x74) == 6420042
    line = card.config(0x3C)
    card.write_local(0x00, 0x0FF00000)
    assert card.local(0x00) == 0x0FF00000 and card.config(0x3C) == line
    card.write_config(0x3C, 0x12345607)  # only the interrupt line is writable
    assert card.config(0x3C) == (line & ~0xFF) | 0x07 and card.local(0x00) == 0x0FF00000
    rows = card.eeprom_listing()
    assert len(rows) == 32
    assert rows[0].startswith("00h  905210B5   Device ID|Vendor ID")
    assert rows[29].startswith(f"74h  {6420042:08X}   Serial Number")


def listing_file(path, rows, **dwords):
    """An EEPROM file: the listing rows with some dwords replaced (dwords={'x74': value})."""
    out = []
    for row in rows:
        key = "x" + row[:2].lower()
        out.append(row[:5] + f"{dwords[key]:08X}" + row[13:] if key in dwords else row)
    path.write_bytes(("\r\n".join(out) + "\r\n").encode())
    return path


def test_eeprom_write_file_writes_only_the_dwords_that_differ(card, tmp_path):
    rows = card.eeprom_listing()
    result = card.eeprom_write_file(listing_file(tmp_path / "eeprom.txt", rows, x74=0x0061F62A))
    assert result.changes == [(0x74, 6420001, 0x0061F62A)]
    assert card.eeprom(0x74) == 0x0061F62A
    assert Path(result.backup_path).read_text().splitlines() == rows


def test_an_interrupted_eeprom_write_warns_at_open_until_its_backup_is_restored(sim, tmp_path, monkeypatch):
    sim("cards=1")
    monkeypatch.setenv("XDG_STATE_HOME", str(tmp_path / "state"))
    with kv6420.Card(1) as card:
        rows = card.eeprom_listing()
        before = [card.eeprom(4 * k) for k in range(32)]
        backup = tmp_path / "card.backup.txt"
        backup.write_text("\r\n".join(rows) + "\r\n")
        # What a write of 6Ch killed between its halves leaves: the record made
        # before its first word, and the dword half old, half new.
        image = list(before)
        image[27] = before[27] ^ 0xFFFFFFFF
        record = tmp_path / "state" / "kv6420" / "eeprom-write.txt"
        record.parent.mkdir(parents=True)
        record.write_text("kv6420 EEPROM write in progress\nbackup " + str(backup) + "\nbefore " +
                          " ".join(f"{v:08X}" for v in before) + "\nimage " + " ".join(f"{v:08X}" for v in image) + "\n")
        card.write_eeprom(0x6C, (before[27] & 0xFFFF0000) | (image[27] & 0xFFFF))
    with pytest.warns(RuntimeWarning, match="card 1: an EEPROM write was interrupted: dword 6Ch reads"):
        card = kv6420.Card(1)
    with card:
        [(text, path)] = card.interrupted_eeprom_writes()
        assert path == str(backup)
        assert f"neither the old {before[27]:08X} nor the new {image[27]:08X}" in text
        card.eeprom_restore(path)
        assert card.eeprom_listing() == rows
        assert card.interrupted_eeprom_writes() == []
    assert not record.exists()


def test_eeprom_write_back_restores_after_a_worn_cell(sim, tmp_path):
    sim("cards=1,eepromstuck=0:1")  # bit 0 of every programmed word comes out 1
    with kv6420.Card(1) as card:
        rows = card.eeprom_listing()
        with pytest.raises(kv6420.EepromVerifyError) as e:
            card.eeprom_write_file(listing_file(tmp_path / "eeprom.txt", rows, x74=6420002))
        assert e.value.restored
        assert e.value.mismatches == [(0x74, 6420002, 6420003)]
        assert card.eeprom_listing() == rows
        assert Path(e.value.backup_path).read_text().splitlines() == rows


@pytest.mark.parametrize(
    "make,message",
    [
        (lambda rows, p: p.write_text("\n".join(rows[:31])), "line 32"),
        (lambda rows, p: listing_file(p, rows, x04=0x12345678).write_text(p.read_text().replace("12345678", "1234567G")),
         "line 2"),
        (lambda rows, p: listing_file(p, rows, x00=0x03131197), "identifier 03131197 is not the card's 905210B5"),
    ],
    ids=["short", "not hex", "another card"],
)
def test_refused_eeprom_files_write_nothing(card, tmp_path, make, message):
    rows = card.eeprom_listing()
    path = tmp_path / "eeprom.txt"
    make(rows, path)
    with pytest.raises(ValueError, match=message):
        card.eeprom_write_file(path)
    assert card.eeprom_listing() == rows
    assert list(tmp_path.iterdir()) == [path], "a backup was made for a refused file"


def test_force_writes_another_cards_identifier(card, tmp_path):
    rows = card.eeprom_listing()
    card.eeprom_write_file(listing_file(tmp_path / "eeprom.txt", rows, x00=0x03131197), force=True)
    assert card.eeprom(0) == 0x03131197
