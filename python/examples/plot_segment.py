#!/usr/bin/python3
"""Decodes the program on a card and plots the channels' samples of the
first segment it plays.

Card.decode() finds the segments; the samples of channel c lie in its lane
of each 16-word row of a segment's data (kv6420.CHANNEL_LANES).
The plot needs matplotlib, which nothing else needs: on Debian
`apt-get install python3-matplotlib` (for /usr/bin/python3), or
`python3 -m pip install matplotlib` in a virtual environment.

    PYTHONPATH=build/python /usr/bin/python3 python/examples/plot_segment.py [SLOT] [SAMPLES] [PNG]

Without a card: KV6420_PCI=sim in front runs it on simulated cards, after
making the tester's default sine on channel 1.
"""
import os
import sys

import numpy as np

import kv6420

def channel_samples(words, channel):
    """The samples of a channel in data rows read from the card."""
    rows = words.reshape(-1, 16)
    first, second = kv6420.CHANNEL_LANES[channel - 1]
    samples = np.empty(2 * len(rows), dtype=np.uint16)
    samples[0::2], samples[1::2] = rows[:, first], rows[:, second]
    return samples & 0x0FFF  # the top bits carry markers and sequencing fields


def main():
    slot = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 256
    png = sys.argv[3] if len(sys.argv) > 3 else None
    try:
        import matplotlib

        if png:
            matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        sys.exit("plot_segment.py needs matplotlib: apt-get install python3-matplotlib "
                 "(or python3 -m pip install matplotlib in a virtual environment)")
    with kv6420.Card(slot) as card:
        if os.environ.get("KV6420_PCI") == "sim":
            card.make_sine()
        program = card.decode()
        if not program["segments"]:
            sys.exit(f"card {slot} holds no waveform program: {program['findings'][0]['text']}")
        segment = program["segments"][0]  # the first in play order
        n = min(n, segment["samples_per_channel"])
        words = card.read_words(segment["data_start"], 8 * (n + n % 2))
    for channel in range(1, 9):
        samples = channel_samples(words, channel)[:n]
        if samples.any():
            plt.plot(samples, label=f"channel {channel}")
    plt.xlabel("sample")
    plt.ylabel("value (0 to 4095)")
    plt.title(f"card {slot}, segment {segment['segment']}: its first {n} samples")
    plt.legend()
    if png:
        plt.savefig(png)
        print(png)
    else:
        plt.show()


if __name__ == "__main__":
    main()
