#!/usr/bin/python3
"""A fleet of KV6420 cards under one Tango database.

Three PCs, two cards each: starts three kv6420-tango servers on simulated
cards (or uses servers already running, --no-start), loads one sequence on
every card, arms them all on the external trigger through one tango.Group
and reports once every card is armed, runs the memory test on all of them
at once, and gathers the results through the database's device list, as a
control room would.

    TANGO_HOST=host:10000 tango/examples/fleet.py --server build/tango/kv6420-tango
"""
import argparse
import json
import os
import subprocess
import sys
import time

import tango

CLASS = "KV6420Card"
# One untriggered segment: its preview (kv6420ctl sequence render, with or
# without --external) shows "probe" entered at sample 0 (its lead block, 8
# samples), then again every 4,096 samples from its data: it loops and never
# waits for a trigger.
SEQUENCE = {"format": "kv6420-sequence", "version": 1,
            "segments": [{"name": "probe", "samples": 4096,
                          "channels": {"1": {"shape": "sine", "cycles": 4}, "2": {"shape": "square", "cycles": 8}}}]}


def register(db, pcs, cards):
    for pc in range(1, pcs + 1):
        for card in range(1, cards + 1):
            info = tango.DbDevInfo()
            info.name, info._class, info.server = f"fleet/pc{pc}/card{card}", CLASS, f"kv6420-tango/pc{pc}"
            db.add_device(info)
            db.put_device_property(info.name, {"Slot": [str(card)]})


def start(server, pcs, cards, logdir):
    procs = []
    for pc in range(1, pcs + 1):
        env = dict(os.environ, KV6420_PCI="sim", KV6420_SIM=f"cards={cards}")
        log = open(os.path.join(logdir, f"fleet-pc{pc}.log"), "wb")
        procs.append(subprocess.Popen([server, f"pc{pc}"], stdout=log, stderr=subprocess.STDOUT, env=env))
    return procs


def proxies(db, expected, timeout=30):
    """The exported cards of the fleet, found through the database; waits
    until `expected` of them answer."""
    end = time.monotonic() + timeout
    while True:
        names = sorted(n for n in db.get_device_exported_for_class(CLASS) if n.startswith("fleet/"))
        devs = {}
        for n in names:
            try:
                d = tango.DeviceProxy(n)
                d.ping()
                devs[n] = d
            except tango.DevFailed:
                pass
        if len(devs) >= expected or time.monotonic() > end:
            return devs
        time.sleep(0.1)


def all_idle(devs, timeout=300):
    end = time.monotonic() + timeout
    while any(d.state() == tango.DevState.MOVING for d in devs.values()):
        if time.monotonic() > end:
            raise TimeoutError("cards still busy: " + ", ".join(n for n, d in devs.items() if d.state() == tango.DevState.MOVING))
        time.sleep(0.02)


def timed_on(devs, command, arg=None):
    started = time.monotonic()
    for d in devs.values():
        d.command_inout(command, arg) if arg is not None else d.command_inout(command)
    all_idle(devs)
    return time.monotonic() - started


def arm(devs):
    """Every card armed on the external trigger by one group call; the names
    of the cards that then report Armed, and the time it took."""
    group = tango.Group("fleet")
    group.add(sorted(devs))
    started = time.monotonic()
    failed = [r.dev_name() for r in group.command_inout("Arm") if r.has_failed()]
    armed = sorted(r.dev_name() for r in group.read_attribute("Armed") if not r.has_failed() and r.get_data().value)
    elapsed = time.monotonic() - started
    if failed:
        sys.exit("fleet: Arm failed on " + ", ".join(failed))
    group.command_inout("Stop")
    return armed, elapsed


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--server", default="kv6420-tango", help="the kv6420-tango program")
    ap.add_argument("--pcs", type=int, default=3)
    ap.add_argument("--cards", type=int, default=2, help="simulated cards per PC")
    ap.add_argument("--no-start", action="store_true", help="use servers that already run")
    ap.add_argument("--logdir", default=".")
    ap.add_argument("--json", action="store_true", help="print the results as JSON")
    a = ap.parse_args()

    db = tango.Database()
    procs = []
    if not a.no_start:
        register(db, a.pcs, a.cards)
        procs = start(a.server, a.pcs, a.cards, a.logdir)
    try:
        devs = proxies(db, a.pcs * a.cards)
        if len(devs) != a.pcs * a.cards:
            sys.exit(f"fleet: {len(devs)} of {a.pcs * a.cards} cards answer")
        load = timed_on(devs, "LoadSequence", json.dumps(SEQUENCE))
        # A load checks the sequence in its job: a refused one ends in ALARM.
        refused = [f"{n}: {d.status()}" for n, d in devs.items() if d.state() == tango.DevState.ALARM]
        if refused:
            sys.exit("fleet: load refused\n" + "\n".join(refused))
        armed, arm_s = arm(devs)
        if not a.json:
            print(f"armed: {len(armed)} of {len(devs)} cards wait for the external trigger ({arm_s:.3f} s)")
        first = next(iter(devs))
        one = timed_on({first: devs[first]}, "MemTest", "")
        every = timed_on(devs, "MemTest", "")
        results = {}
        for name, d in devs.items():
            r = json.loads(d.Result)
            r["segments"] = len(json.loads(d.Program)["segments"])
            r["serial"] = d.SerialNumber
            r["state"] = str(d.state())
            results[name] = r
        summary = {"cards": len(devs), "load_s": load, "armed": armed, "arm_s": arm_s, "memtest_one_card_s": one, "memtest_all_cards_s": every,
                   "results": results}
        if a.json:
            print(json.dumps(summary, indent=2))
        else:
            for name, r in results.items():
                print(f"{name:20} serial {r['serial']:>8}  {r['state']:8} segments {r['segments']}  "
                      f"{r['test']}: {r['errors']} errors")
            print(f"load on {len(devs)} cards {load:.2f} s; memory test on one card {one:.2f} s, "
                  f"on all {len(devs)} at once {every:.2f} s")
        return 0 if all(r["ok"] for r in results.values()) and len(armed) == len(devs) else 1
    finally:
        for p in procs:
            p.terminate()
        for p in procs:
            p.wait(timeout=30)


if __name__ == "__main__":
    sys.exit(main())
