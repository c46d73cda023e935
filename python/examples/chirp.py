#!/usr/bin/python3
"""A linear chirp made with numpy on channels 1 to 4, each channel a quarter
period behind the one before, then output started.

    PYTHONPATH=build/python /usr/bin/python3 python/examples/chirp.py [SLOT]

Without a card: KV6420_PCI=sim in front runs it on simulated cards.
"""
import sys

import numpy as np

import kv6420

SAMPLES = 65536  # per channel; a multiple of 8, as the card plays them
CLOCK = 150_000_000
START_HZ, END_HZ = 100e3, 2e6


def chirp(delay):
    """Samples 0..4095 of a chirp from START_HZ to END_HZ over the segment."""
    t = np.arange(SAMPLES) / CLOCK
    sweep = (END_HZ - START_HZ) / t[-1]
    phase = 2 * np.pi * (START_HZ * t + sweep * t * t / 2) - delay
    return np.rint(2047.5 + 2047.5 * np.sin(phase)).astype(np.uint16)


def main():
    slot = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    with kv6420.Card(slot) as card:
        card.set_clock(CLOCK)
        # Each load rewrites only its own channel's lane; the last one marks
        # the first data row.
        for channel in (1, 2, 3, 4):
            played = card.load(chirp(delay=(channel - 1) * np.pi / 2), channel=channel,
                               marker=channel == 4, verify=True)
        card.run()
        print(f"chirp {START_HZ / 1e3:.0f} kHz to {END_HZ / 1e6:.0f} MHz, {played} samples "
              f"({played / CLOCK * 1e3:.3f} ms) a pass on channels 1-4 of card {slot}; output running")


if __name__ == "__main__":
    main()
