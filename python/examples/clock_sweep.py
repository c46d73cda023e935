#!/usr/bin/python3
"""Each of the card's sample clocks in turn, with a memory test at each.

    PYTHONPATH=build/python /usr/bin/python3 python/examples/clock_sweep.py [SLOT] [RUNS]

Without a card: KV6420_PCI=sim in front runs it on simulated cards.
"""
import sys

import kv6420


def main():
    slot = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    failed = False
    with kv6420.Card(slot) as card:
        for hz in kv6420.CLOCKS:
            card.set_clock(hz)
            errors = card.memtest(times=runs)
            failed |= errors > 0
            print(f"{hz / 1e6:7.1f} MHz  memory errors: {errors}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
