#!/usr/bin/python3
"""The EEPROM of every card found, each saved as the tester's EEPROM listing
file (eeprom-<slot>-<serial>-<date>.txt), which Card.eeprom_write_file and
the tester's Write_To_EEPROM take back.

    PYTHONPATH=build/python /usr/bin/python3 python/examples/eeprom_backup.py [FOLDER]

Without a card: KV6420_PCI=sim in front runs it on simulated cards.
"""
import sys
import time
from pathlib import Path

import kv6420


def main():
    folder = Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    folder.mkdir(parents=True, exist_ok=True)
    found = kv6420.cards() or kv6420.cards(kv6420.ALTERNATIVE_ID)
    if not found:
        sys.exit("no card found")
    stamp = time.strftime("%Y%m%d-%H%M%S")
    for info in found:
        if info.serial is None:
            print(f"card {info.slot}: skipped, {info.reason or f'status {info.status}'}")
            continue
        with kv6420.Card(info.slot, id=info.vendor << 16 | info.device) as card:
            rows = card.eeprom_listing()
        path = folder / f"eeprom-{info.slot}-{info.serial}-{stamp}.txt"
        # The tester's files end their lines with CR LF.
        path.write_bytes("".join(row + "\r\n" for row in rows).encode("ascii"))
        print(f"card {info.slot} (serial {info.serial}): {path}")


if __name__ == "__main__":
    main()
