"""Progress and Status events from inside long work, at the card's own bus pace."""
import json
import re
import threading
import time

import pytest
import tango

PACED = "kv/progress/1"


@pytest.fixture
def paced(system):
    system.register("progress", {PACED: {"Slot": 1}})
    system.start_server("progress", sim="cards=1,timing=real")
    d = tango.DeviceProxy(PACED)
    d.set_timeout_millis(3000)
    yield d
    # A memory test at this pace runs for most of a minute: not waited for.
    system.stop_server("progress", kill=True)


class Events:
    """Change events of one attribute, kept with the device's state as they came."""

    def __init__(self, device, attribute):
        self.values = []
        self.cond = threading.Condition()
        self.device = device
        self.id = device.subscribe_event(attribute, tango.EventType.CHANGE_EVENT, self._push)

    def _push(self, e):
        if e.err:
            return
        with self.cond:
            self.values.append(e.attr_value.value)
            self.cond.notify_all()

    def wait(self, condition, timeout):
        with self.cond:
            assert self.cond.wait_for(lambda: condition(self.values), timeout), self.values

    def close(self):
        self.device.unsubscribe_event(self.id)


def sequence(samples):
    return json.dumps({"format": "kv6420-sequence", "version": 1,
                       "segments": [{"name": "s", "samples": samples, "channels": {"1": {"shape": "sine"}}}]})


def connected(device, events):
    """The value at subscription has come (by a call: the event channel may
    still be joining)."""
    events.wait(lambda v: len(v) >= 1, 20)


def test_memtest_reports_its_way_through_its_one_library_call(paced):
    progress = Events(paced, "Progress")
    try:
        connected(paced, progress)
        paced.MemTest("MemTest")
        assert paced.state() == tango.DevState.MOVING
        # The whole test is one library call of 134 million accesses; the
        # count of them says how far it has got. Ten percent steps come
        # within seconds of the minute it takes.
        progress.wait(lambda v: len({p for p in v[1:] if 0 < p < 100}) >= 10, 40)
        seen = progress.values[1:]
        assert seen == sorted(seen), seen
        assert paced.state() == tango.DevState.MOVING
        percent = paced.Progress
        assert re.fullmatch(r"MemTest.*: \d+%", paced.status()), paced.status()
        assert 0 < percent < 100
    finally:
        progress.close()


def test_status_changes_during_a_load(paced):
    status = Events(paced, "Status")
    states = Events(paced, "State")
    try:
        connected(paced, status)
        connected(paced, states)
        # The value at subscription comes by a call, not down the event
        # channel, which may join later and miss what is pushed before: a run
        # and a stop, both seen, show that it carries events now.
        paced.Run()
        paced.Stop()
        states.wait(lambda v: tango.DevState.RUNNING in v and v[-1] == tango.DevState.ON, 20)
        paced.LoadSequence(sequence(262144))  # two million words: seconds at this pace
        status.wait(lambda v: any(re.fullmatch(r"LoadSequence: ([1-9]|[1-9]\d)%", s) for s in v), 30)
        end = time.monotonic() + 60
        while paced.state() == tango.DevState.MOVING:
            assert time.monotonic() < end, paced.status()
            time.sleep(0.05)
        assert json.loads(paced.Result)["ok"], paced.Result
        mid = [s for s in status.values if re.fullmatch(r"LoadSequence: \d+%", s)]
        assert len(mid) >= 5, status.values
        states.wait(lambda v: tango.DevState.MOVING in v and v[-1] == tango.DevState.ON, 20)
    finally:
        status.close()
        states.close()
