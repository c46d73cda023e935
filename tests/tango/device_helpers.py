"""What the device tests share: proxies, waiting for long work, sequences."""
import json
import time

import tango


def dev(name):
    d = tango.DeviceProxy(name)
    d.set_timeout_millis(3000)  # Tango's default: no call may need more
    return d


def wait_idle(d, timeout=60):
    end = time.monotonic() + timeout
    while d.state() == tango.DevState.MOVING:
        assert time.monotonic() < end, d.status()
        time.sleep(0.02)
    return d.state()


def job(d, command, *arg):
    """Long work: its command, then the state it ends in and its Result."""
    d.command_inout(command, *arg)
    state = wait_idle(d)
    return state, json.loads(d.Result)


def sequence(samples=64, **channels):
    return json.dumps({"format": "kv6420-sequence", "version": 1,
                       "segments": [{"name": "s", "samples": samples,
                                     "channels": channels or {"1": {"shape": "sine"}}}]})


def chain(repeat_b=0, next_b="a", values_a=None):
    """Two segments: a (values) and b (a triggered square), b going back to a."""
    return json.dumps({"format": "kv6420-sequence", "version": 1, "clock": 75000000, "segments": [
        {"name": "a", "samples": 16, "channels": {"1": {"values": values_a or list(range(100, 116))}}},
        {"name": "b", "samples": 32, "trigger": True, "repeat": repeat_b, "next": next_b,
         "channels": {"2": {"shape": "square", "cycles": 2}}, "markers": [{"sample": 8, "first": 5, "second": 10}]}]})
