"""Progress callbacks, collected cards and Ctrl-C during loads: nothing
deadlocks, nothing waits for the end of a load. Each case runs in a child
interpreter with a time limit, so a deadlock fails the test instead of
hanging it."""
import os
import subprocess
import sys
import textwrap

import pytest

PRELUDE = """
import os, signal, sys, threading, time
import numpy as np
import kv6420

def whole_memory(samples=kv6420.MAX_SAMPLES):
    seq = kv6420.Sequence()
    seq.add("all", samples=samples, channels={1: kv6420.shape.sine(cycles=1000, amplitude=0.5)})
    return seq

def written(card_number):
    return int(kv6420.sim.memory(card_number, kv6420.MEMORY_WORDS - 1, 1)[0]) != 0
"""


def run(script, timeout=60):
    """Runs the script in a child interpreter; its stdout, which must end "ok"."""
    try:
        done = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(script)], capture_output=True,
                              text=True, timeout=timeout, env=dict(os.environ, KV6420_PCI="sim"))
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"still running after {timeout} s (deadlocked?): {e.stdout} {e.stderr}")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().endswith("ok"), done.stdout + done.stderr
    return done.stdout


def test_a_card_collected_while_another_thread_loads_with_a_callback():
    # The collector runs holding the interpreter lock; the load's callback
    # needs that lock while the load holds the library's.
    run("""
        kv6420.sim.configure("cards=2")
        seq = whole_memory(1 << 17)  # sixteen blocks a load
        one = kv6420.Card(1)
        stop = threading.Event()
        loads = []
        def loader():
            while not stop.is_set():
                loads.append(one.load_sequence(seq, progress=lambda done, total: None))
        t = threading.Thread(target=loader)
        t.start()
        for _ in range(30):
            two = kv6420.Card(2)
            time.sleep(0.002)
            del two
        stop.set()
        t.join()
        assert loads and all(not l.cancelled for l in loads)
        print("ok")
    """)


def test_a_callback_may_read_running_and_let_a_card_go_but_makes_no_other_card_call():
    run("""
        kv6420.sim.configure("cards=2")
        seq = whole_memory()
        card = kv6420.Card(1)
        seen = []
        card.load_sequence(seq, progress=lambda done, total: seen.append(card.running))
        assert len(seen) > 10 and set(seen) == {False}, seen[:5]

        # A Card dropped inside the callback gives its slot back once the
        # load is done: the slot opens again afterwards.
        held = [kv6420.Card(2)]
        card.load_sequence(seq, progress=lambda done, total: held.clear())
        kv6420.Card(2).close()

        # Any other card call from a callback would wait for the load itself.
        try:
            card.load_sequence(seq, progress=lambda done, total: card.read_words(0, 1))
        except RuntimeError as e:
            assert "progress callback cannot make card calls" in str(e), e
        else:
            raise AssertionError("a card call inside the callback was not refused")
        print("ok")
    """)


@pytest.mark.parametrize("callback", ["None", "lambda done, total: None"])
def test_ctrl_c_stops_a_load_between_blocks(callback):
    # At the card's pace a whole-memory load takes seconds; Ctrl-C a fraction
    # of a second in stops it with the end of memory not yet written.
    out = run(f"""
        kv6420.sim.configure("cards=1,timing=real")
        seq = whole_memory()
        card = kv6420.Card(1)
        threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        try:
            card.load_sequence(seq, progress={callback})
        except KeyboardInterrupt:
            print("interrupted", "written to the end" if written(1) else "stopped midway")
        card.close()
        print("ok")
    """)
    assert "interrupted stopped midway" in out, out


def test_a_memory_test_reports_from_inside_its_one_card_call():
    # At the card's pace one run is one ~48 s card call; its progress comes
    # from a ticker's thread meanwhile, which may read card.running but makes
    # no other card call.
    out = run("""
        kv6420.sim.configure("cards=1,timing=real")
        card = kv6420.Card(1)
        seen, refused = [], []

        def progress(done, total):
            seen.append((done, total))
            assert card.running is False
            if 0 < done < total and not refused:
                try:
                    card.read_words(0, 1)
                except RuntimeError as e:
                    refused.append("progress callback cannot make card calls" in str(e))
                else:
                    refused.append(False)

        assert card.memtest(progress=progress) == 0
        assert refused == [True], refused
        between = {done for done, total in seen if 0 < done < total}
        assert len(between) >= 5, seen
        assert seen[-1][0] == seen[-1][1], seen[-1]
        print("ok")
    """, timeout=240)
    assert out.strip() == "ok", out
