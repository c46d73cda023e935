#!/usr/bin/python3
"""Card.load of 1,048,448 samples from numpy against the same load from C++.

Times kv6420.Card.load on a simulated card (a uint16 array, taken without a
copy, and an int64 array, converted and checked in C++), runs load_bench for
the session's LoadSamples on the same card, and prints the ratios. Both
sides are timed in CPU time (the process's, Python's time.process_time and
Google Benchmark's cpu_time), which other work on a shared machine does not
inflate the way it does wall time.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_load.py [build/bench/load_bench]
"""
import json
import subprocess
import sys
import time
import timeit
from pathlib import Path

import numpy as np

import kv6420

SAMPLES = 1048448


def python_ms(array, repeat=15, number=10):
    kv6420.sim.configure("cards=1")
    with kv6420.Card(1) as card:
        card.load(array)  # first touch of the memory outside the timing
        times = timeit.repeat(lambda: card.load(array), timer=time.process_time, number=number, repeat=repeat)
    times = sorted(t / number for t in times)
    return 1000 * times[0], 1000 * times[len(times) // 2]


def cxx_ms(binary):
    out = subprocess.run(
        [binary, "--benchmark_format=json", "--benchmark_repetitions=15", "--benchmark_min_time=0.05"],
        check=True, capture_output=True, text=True).stdout
    runs = [b["cpu_time"] for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]
    return min(runs), sorted(runs)[len(runs) // 2]


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else str(Path(__file__).resolve().parents[1] / "build/bench/load_bench")
    phase = 2 * np.pi * np.arange(SAMPLES) / 32
    wave = np.ceil(2047 - 2047 * np.cos(phase))
    cxx = cxx_ms(binary)
    print(f"{'load of 1,048,448 samples':32} {'min CPU ms':>10} {'median CPU ms':>14} {'ratio (median)':>15}")
    print(f"{'C++ Session::LoadSamples':32} {cxx[0]:10.2f} {cxx[1]:14.2f} {1:15.2f}")
    for name, array in (("Python, numpy uint16", wave.astype(np.uint16)), ("Python, numpy int64", wave.astype(np.int64))):
        py = python_ms(array)
        print(f"{name:32} {py[0]:10.2f} {py[1]:14.2f} {py[1] / cxx[1]:15.2f}")


if __name__ == "__main__":
    main()
