#!/usr/bin/python3
"""A burst-count sweep: a sequence whose first segment ends with a wait for the
external trigger; each trigger starts a train of sine periods, then a rest,
then the wait again. Loaded once; between measurements only the burst's repeat
count changes, written in place (command rows only, no sample sent again).

    PYTHONPATH=build/python /usr/bin/python3 python/examples/sequence_sweep.py [SLOT]

Without a card: KV6420_PCI=sim in front runs it on simulated cards. The
measurement here is the module's preview of what channel 1 plays with the
external trigger on, as the card runs; put your instrument's reading in its
place. The preview of one cycle: "arm" (lead block, 64 samples, trailing
block) waits at sample 80, then "burst" plays its count of periods and "gap"
4,096 samples of mid-scale, and the output goes back into "arm" and waits
again (at sample 5,280 for a count of 1).
"""
import sys

import numpy as np

import kv6420

CLOCK = 150_000_000
BURST = 1024  # samples a burst period: a multiple of 8, as the card plays them
COUNTS = [1, 2, 5, 10, 20]  # sine periods a trigger starts


def build():
    seq = kv6420.Sequence(clock=CLOCK)
    # Mid-scale, then its end waits for the trigger, holding mid-scale; each
    # trigger starts one train.
    seq.add("arm", samples=64, trigger=True)
    # `repeat + 1` sine periods on channel 1, the first one marked.
    seq.add("burst", samples=BURST, channels={1: kv6420.shape.sine(cycles=1, amplitude=0.9)},
            markers=[(0, 15, 15)])
    # Mid-scale on every channel, then back into "arm" and its wait for the
    # next trigger.
    seq.add("gap", samples=4096, next="arm")
    return seq


def measure(seq, samples):
    """One train after a trigger, from the preview with the external trigger on (the trigger
    comes as soon as "arm" waits): (where "arm" waits, sine periods played, samples away from
    mid-scale)."""
    codes, markers, events = seq.render(samples=samples, external_trigger=True)
    trigger = next(e.sample for e in events if e.kind == "triggered" and e.segment == "arm")
    gap = next(e.sample for e in events if e.segment == "gap")
    periods = sum(e.kind in ("segment", "repeat") and e.segment == "burst" and trigger <= e.sample < gap
                  for e in events)
    return trigger, periods, int(np.count_nonzero(np.abs(codes[0][trigger:gap].astype(int) - 2047) > 64))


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
            waits, periods, active = measure(seq, samples=(count + 1) * BURST + 4096)
            print(f"{count:3d} periods: {update.words_written:3d} words written; the preview waits at sample "
                  f"{waits}, then plays {periods} periods, {active} samples away from mid-scale")
        card.stop()


if __name__ == "__main__":
    main()
