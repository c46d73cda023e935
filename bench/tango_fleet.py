#!/usr/bin/python3
"""How a Tango fleet of KV6420 cards scales: 16 kv6420-tango servers x 4
simulated cards under one private database, armed through tango.Group.

Brings up MariaDB and DataBaseds on free loopback ports (the Tango tests'
fixture), registers and starts the servers, then times, as the median of
--runs runs, one group Arm on one server's 4 cards and on all 64, each
from the group's command_inout("Arm") until read_attribute("Armed") on the
group reports every card true. The cards are stopped, untimed, between
runs. Arm is ten register writes per card on the simulated bus, so the
figures are mostly Tango's: the group's calls, the servers' replies and
the read-back. Then prints the resident memory (VmRSS) of mariadbd,
DataBaseds and the servers, and stops everything.

    bench/tango_fleet.py [--server build/tango/kv6420-tango] [--runs 9]
"""
import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "tango"))
from tango_fixture import TangoSystem, wait_for  # noqa: E402

CARDS = 4


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError(f"no VmRSS for {pid}")


def devices(server):
    return [f"fleet/{server}/card{c}" for c in range(1, CARDS + 1)]


def bring_up(system, servers):
    for s in servers:
        system.register(s, {name: {"Slot": c} for c, name in enumerate(devices(s), 1)})
    for s in servers:
        system.start_server(s, sim=f"cards={CARDS}", wait=False)
    for s in servers:
        proc, log = system.servers[s]
        wait_for(f"kv6420-tango {s}", lambda: "Ready to accept request" in open(log, errors="replace").read(),
                 proc=proc, log=log)


def arm_time(group, count):
    """Seconds from the group's Arm until every card of it reads Armed."""
    started = time.monotonic()
    failed = [r.dev_name() for r in group.command_inout("Arm") if r.has_failed()]
    if failed:
        raise RuntimeError("Arm failed on " + ", ".join(failed))
    while True:
        armed = sum(1 for r in group.read_attribute("Armed") if not r.has_failed() and r.get_data().value)
        if armed == count:
            return time.monotonic() - started
        if time.monotonic() - started > 60:
            raise TimeoutError(f"{armed} of {count} cards armed after 60 s")


def median_arm(group, count, runs):
    times = []
    for _ in range(runs + 1):
        times.append(arm_time(group, count))
        group.command_inout("Stop")
    return statistics.median(times[1:]), min(times[1:]), max(times[1:])  # the first run warms the connections


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--server", default=os.path.join(HERE, "..", "build", "tango", "kv6420-tango"),
                    help="the kv6420-tango program")
    ap.add_argument("--servers", type=int, default=16)
    ap.add_argument("--runs", type=int, default=9)
    a = ap.parse_args()
    servers = [f"s{i:02}" for i in range(1, a.servers + 1)]

    system = TangoSystem(os.path.abspath(a.server))
    try:
        system.start()  # sets TANGO_HOST for this process, so import tango after it
        import tango
        mariadb, databaseds = system.procs[0].pid, system.procs[1].pid
        db_idle = rss_kib(mariadb), rss_kib(databaseds)
        t0 = time.monotonic()
        bring_up(system, servers)
        started_s = time.monotonic() - t0

        one, every = tango.Group("one"), tango.Group("fleet")
        one.add(devices(servers[0]))
        for s in servers:
            every.add(devices(s))
        n_all = every.get_size()
        one_s = median_arm(one, CARDS, a.runs)
        all_s = median_arm(every, n_all, a.runs)

        server_rss = [rss_kib(system.servers[s][0].pid) for s in servers]
        db_now = rss_kib(mariadb), rss_kib(databaseds)
    finally:
        system.stop()

    mib = 1024.0
    print(f"{len(servers)} servers x {CARDS} simulated cards = {n_all} devices; servers started and ready in {started_s:.1f} s")
    print(f"arm through tango.Group until all read Armed, median of {a.runs} runs (min-max):")
    print(f"  one server's {CARDS} cards: {one_s[0] * 1e3:8.2f} ms  ({one_s[1] * 1e3:.2f}-{one_s[2] * 1e3:.2f})")
    print(f"  all {n_all} cards:      {all_s[0] * 1e3:8.2f} ms  ({all_s[1] * 1e3:.2f}-{all_s[2] * 1e3:.2f})"
          f"   = {all_s[0] / one_s[0]:.1f} x the four")
    print("resident memory (VmRSS):")
    print(f"  mariadbd   {db_idle[0] / mib:7.1f} MiB before the servers, {db_now[0] / mib:7.1f} MiB after the runs")
    print(f"  DataBaseds {db_idle[1] / mib:7.1f} MiB before the servers, {db_now[1] / mib:7.1f} MiB after the runs")
    print(f"  servers    {sum(server_rss) / mib:7.1f} MiB for {len(servers)}: "
          f"{min(server_rss) / mib:.1f}-{max(server_rss) / mib:.1f} MiB each, median {statistics.median(server_rss) / mib:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
