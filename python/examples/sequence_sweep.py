#!/usr/bin/python3
"""A burst-count sweep: a sequence that waits for a trigger, plays a train of
sine periods and rests, loaded once; between measurements only the burst's repeat
count changes, written in place (command rows only, no sample sent again).

    PYTHONPATH=build/python /usr/bin/python3 python/examples/sequence_sweep.py [SLOT]

Without a card: KV6420_PCI=sim in front runs it on simulated cards. The
measurement here is the module's preview of what channel 1 plays; put your
instrument's reading in its place.
"""
import sys

import numpy as np

import kv6420

CLOCK = 150_000_000
BURST = 1024  # samples a burst period: a multiple of 8, as the card plays them
COUNTS = [1, 2, 5, 10, 20]  # sine periods a trigger starts


def build():
    seq = kv6420.Sequence(clock=CLOCK)
    # Waits for the trigger at mid-scale; each trigger starts one train.
    seq.add("arm", samples=64, trigger=True)
    # `repeat + 1` sine periods on channel 1, the first one marked.
    seq.add("burst", samples=BURST, channels={1: kv6420.shape.sine(cycles=1, amplitude=0.9)},
            markers=[(0, 15, 15)])
    # Mid-scale on every channel, then back to wait for the next trigger.
    seq.add("gap", samples=4096, next="arm")
    return seq


def measure(seq, samples):
    """One train after a trigger, from the preview: (sine periods played, samples away from mid-scale)."""
    codes, markers, events = seq.render(samples=samples, triggers=[0])
    gap = next(e.sample for e in events if e.segment == "gap")
    periods = sum(e.kind in ("segment", "repeat") and e.segment == "burst" and e.sample < gap for e in events)
    return periods, int(np.count_nonzero(np.abs(codes[0][:gap].astype(int) - 2047) > 64))


def main():
    slot = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    seq = build()
    problems = seq.check()
    for p in problems:
        print(p)
    with kv6420.Card(slot) as card:
        load = card.load_sequence(seq, verify=True)
        print(f"loaded {load.words} words on card {slot}")
        card.run(external_trigger=True)
        for count in COUNTS:
            seq["burst"].repeat = count - 1  # the segment plays repeat + 1 times
            update = card.update_sequence(seq)  # command rows only; read back
            periods, active = measure(seq, samples=(count + 1) * BURST + 4096)
            print(f"{count:3d} periods: {update.words_written:3d} words written; the preview plays {periods} "
                  f"periods, {active} samples away from mid-scale")
        card.stop()


if __name__ == "__main__":
    main()
