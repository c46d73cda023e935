"""kv6420-scpi's mDNS/DNS-SD announcements, seen by avahi-browse and lxi,
with dbus and avahi-daemon started in the private namespace lan_netns.sh
made (they announce on its loopback only), and the server without them."""
import os
import subprocess

import pytest

from lan_fixture import Daemon, LanServer, wait_for

SERVICES = ("_lxi._tcp", "_vxi-11._tcp", "_scpi-raw._tcp", "_http._tcp")
NAME = "Bench AWG 3"


def bus_socket():
    return os.path.exists("/run/dbus/system_bus_socket")


# First, before the module's avahi-daemon starts.
@pytest.mark.parametrize("bus", [False, True], ids=["no D-Bus", "D-Bus only"])
def test_without_avahi_it_says_so_once_and_serves(bus):
    dbus = Daemon("dbus-daemon", "--system", "--nofork", "--nopidfile", ready=bus_socket) if bus else None
    s = LanServer("--http", "127.0.0.1:0")
    try:
        wait_for(lambda: "mDNS:" in s.log(), "the mDNS report")
        out = subprocess.run(["lxi", "scpi", "-a", "127.0.0.1", "*IDN?"], capture_output=True, text=True, timeout=30)
        assert out.stdout.split(",")[1] == "KV6420"
    finally:
        code, log = s.stop()
        if dbus:
            dbus.stop()
            os.remove("/run/dbus/system_bus_socket")
    assert code == 0, log
    assert log.count("mDNS:") == 1 and "no avahi-daemon runs" in log


@pytest.fixture(scope="module")
def avahi():
    dbus = Daemon("dbus-daemon", "--system", "--nofork", "--nopidfile", ready=bus_socket)
    daemon = Daemon("avahi-daemon", "--no-drop-root", "--no-chroot", "--no-rlimits",
                    ready=lambda: subprocess.run(["avahi-browse", "-atp"], capture_output=True,
                                                 timeout=10).returncode == 0)
    yield
    daemon.stop()
    dbus.stop()


def browse():
    out = subprocess.run(["avahi-browse", "-rtpk", "-a"], capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    # =;interface;protocol;name;type;domain;host;address;port;txt
    return [line.split(";", 9) for line in out.stdout.splitlines() if line.startswith("=")]


def test_the_four_services_with_their_txt_records(avahi):
    s = LanServer("--http", "127.0.0.1:0", "--mdns-name", NAME)
    try:
        wait_for(lambda: "mDNS: announced" in s.log(), "announced")
        idn = subprocess.run(["lxi", "scpi", "-a", "127.0.0.1", "*IDN?"], capture_output=True, text=True,
                             timeout=30).stdout.strip()
        maker, model, serial, firmware = idn.split(",")
        seen = {}
        wait_for(lambda: seen.update({r[4]: r for r in browse() if r[3] == NAME.replace(" ", "\\032")}) or
                 all(t in seen for t in SERVICES), "all four", 20)
        ports = {"_scpi-raw._tcp": str(s.port), "_vxi-11._tcp": "111"}
        for t, record in seen.items():
            assert record[8] == ports.get(t, record[8])
            for field in ("txtvers=1", f"Manufacturer={maker}", f"Model={model}", f"SerialNumber={serial}",
                          f"FirmwareVersion={firmware}"):
                assert f'"{field}"' in record[9], (t, record[9])
        web = seen["_lxi._tcp"][8]
        assert seen["_http._tcp"][8] == web and f"127.0.0.1:{web}/" in s.log()
        found = subprocess.run(["lxi", "discover", "-m"], capture_output=True, text=True, timeout=60)
        for line in (f'Found "{NAME}" on address 127.0.0.1', f"lxi service on port {web}", "vxi-11 service on port 111",
                     f"scpi-raw service on port {s.port}"):
            assert line in found.stdout, found.stdout
    finally:
        code, log = s.stop()
    assert code == 0, log
