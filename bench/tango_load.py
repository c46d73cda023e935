#!/usr/bin/python3
"""How long a full-memory LoadSequence keeps a Tango client and the card.

Brings up MariaDB and DataBaseds with the Tango tests' fixture, starts one
kv6420-tango server on a simulated card and sends LoadSequence a sequence
that fills the memory: 32,768 segments of 48 samples, every channel a shape
(32,768 x (8 x 48 + 128) = 16,777,216 words, 11 MB of JSON). Prints, as the
median of --runs runs, the time the command takes to return to the client
and the time the device then stays MOVING, and the same for VerifySequence;
then the time of the first read of Program after a load (its JSON is made
then) and of a read after that.
--timing real runs the simulated card at the card's bus pace.

    bench/tango_load.py [--server build/tango/kv6420-tango] [--runs 3] [--timing real]
"""
import argparse
import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "tango"))
from tango_fixture import TangoSystem  # noqa: E402

DEVICE = "bench/load/1"
SHAPES = ["sine", "square", "triangle", "ramp_up", "ramp_down", "pulse", "gaussian", "sine"]


def full_memory_of_shapes(segments=32768, samples=48):
    return json.dumps({"format": "kv6420-sequence", "version": 1, "segments": [
        {"name": f"s{i + 1}", "samples": samples,
         "channels": {str(c + 1): {"shape": SHAPES[c], "cycles": 1 + (i + c) % 3} for c in range(8)}}
        for i in range(segments)]})


def timed_job(device, command, text):
    started = time.monotonic()
    device.command_inout(command, text)
    returned = time.monotonic()
    import tango
    while device.state() == tango.DevState.MOVING:
        time.sleep(0.01)
    done = time.monotonic()
    result = json.loads(device.Result)
    if not result.get("ok"):
        raise RuntimeError(f"{command}: {device.Result}")
    return returned - started, done - returned


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--server", default=os.path.join(HERE, "..", "build", "tango", "kv6420-tango"))
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--timing", default="", help="'real': the simulated card at the card's pace")
    args = p.parse_args()
    text = full_memory_of_shapes()
    system = TangoSystem(os.path.abspath(args.server)).start()
    try:
        import tango
        system.register("bench", {DEVICE: {"Slot": 1}})
        system.start_server("bench", sim="cards=1" + (f",timing={args.timing}" if args.timing else ""))
        d = tango.DeviceProxy(DEVICE)
        d.set_timeout_millis(60000)  # so that a slow return is measured, not refused
        print(f"full-memory sequence of shapes: {len(text) / 1e6:.1f} MB of JSON; sim timing "
              f"{args.timing or 'fast'}; median of {args.runs} runs")
        print(f"{'command':16} {'returns (s)':>12} {'MOVING (s)':>11}")
        for command in ("LoadSequence", "VerifySequence"):
            runs = [timed_job(d, command, text) for _ in range(args.runs)]
            print(f"{command:16} {statistics.median(r[0] for r in runs):12.3f} "
                  f"{statistics.median(r[1] for r in runs):11.3f}")
        timed_job(d, "LoadSequence", text)
        for read in ("first", "next"):
            started = time.monotonic()
            size = len(d.Program)
            print(f"Program, {read} read: {time.monotonic() - started:.3f} s ({size / 1e6:.1f} MB)")
    finally:
        system.stop()


if __name__ == "__main__":
    main()
