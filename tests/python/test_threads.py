"""Other Python threads run while the card works; library calls never overlap."""
import math
import sys
import threading

import numpy as np
import pytest

import kv6420
from conftest import lane_words


@pytest.fixture
def no_forced_switches():
    # The interpreter then passes its lock on only when a thread gives it up,
    # so another thread can run during a call only if the call releases it.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    yield
    sys.setswitchinterval(interval)


def test_another_thread_runs_while_memtest_runs(sim, no_forced_switches):
    with kv6420.Card(1) as one, kv6420.Card(2) as two:
        samples = np.arange(4096, dtype=np.uint16)
        two.load(samples, channel=5)
        result = []
        worker = threading.Thread(target=lambda: result.append(one.memtest()))
        worker.start()  # returns once the worker gives the interpreter lock up
        assert not result, "the main thread ran only after memtest had returned"
        # A call from this thread waits for the memory test instead of
        # switching the library to card 2 under it.
        read = two.read_words(0, 64 + 8 * 4096)
        worker.join()
        assert result == [0]
        np.testing.assert_array_equal(read[lane_words(5, 4096)], samples)
        np.testing.assert_array_equal(kv6420.sim.memory(2, 0, len(read)), read)


def test_eeprom_listings_from_two_threads_do_not_mix(card):
    # Each listing drives the EEPROM bit by bit through one bridge register:
    # two interleaved would garble both.
    expected = card.eeprom_listing()
    got = []
    threads = [threading.Thread(target=lambda: got.extend(card.eeprom_listing() for _ in range(2))) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert got == [expected] * 4


def sine(period):
    return lambda w: math.ceil(2047 * math.cos(2.0 * 3.14159265358979 * (2 * w) * (1 / (2 * period))) + 2047)


# Each test's pattern, p(word).
PATTERNS = {
    "Sine_64x": sine(64),
    "Sine_32x": sine(32),
    "Sine_16x": sine(16),
    "Sine_8x": sine(8),
    "Sine_4x": sine(4),
    "PlacePoint": lambda w: 0xFFFF if w % 16 in (0, 8) else 0,
    "PlacePoint2": lambda w: 0x0FFF if w % 2 else 0,
    "PlacePoint3": lambda w: 0xFFFF if w % 16 < 8 else 0,
    "PlacePoint4": lambda w: w % 4096,
    "Zeros": lambda w: 0x07FF,
}


def test_every_pattern_test_is_there():
    assert set(kv6420.PATTERN_TESTS) == set(PATTERNS)


@pytest.mark.parametrize("name", PATTERNS)
def test_pattern_tests_leave_their_pattern(card, name):
    assert card.pattern_test(name) == 0
    words = [4090 + k for k in range(16)]  # past row 0, which gets the markers
    assert kv6420.sim.memory(1, words[0], 16).tolist() == [PATTERNS[name](w) for w in words]


def test_tests_count_a_stuck_bit(sim):
    sim("cards=1,stuck=8:0:1")  # word 8, bit 0 always reads 1
    with kv6420.Card(1) as card:
        assert card.pattern_test("PlacePoint3", times=2) == 2  # writes 0 to word 8
        assert card.memtest() >= 2  # 0000h and the address 16 read back with bit 0 set
