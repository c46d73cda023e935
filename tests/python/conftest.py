"""Simulated cards for the module's tests, powered up afresh for each test."""
import gc

import numpy as np
import pytest

import kv6420

# Channel lanes in a row of 16 words: (word of sample 2k, word of sample 2k+1).
LANES = {1: (11, 3), 2: (10, 2), 3: (9, 1), 4: (8, 0), 5: (15, 7), 6: (14, 6), 7: (13, 5), 8: (12, 4)}
# A single segment's data follows its 64-word lead block.
DATA_START = 64


def lane_words(channel, n):
    """Memory word addresses of samples 0..n-1 of a channel in a single segment."""
    first, second = LANES[channel]
    i = np.arange(n)
    return DATA_START + 16 * (i // 2) + np.where(i % 2 == 0, first, second)


@pytest.fixture
def sim():
    """sim(settings) powers the simulated cards up afresh; two cards to begin with."""

    def configure(settings="cards=2"):
        gc.collect()  # a Card a failed test left behind gives its slot back
        kv6420.sim.configure(settings)

    configure()
    return configure


@pytest.fixture
def card(sim):
    with kv6420.Card(1) as c:
        yield c
