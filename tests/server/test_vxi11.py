"""kv6420-scpi over VXI-11 with the real clients: pyvisa-py's INSTR
resource, lxi-tools and pyvisa-py's VXI-11 client for the calls VISA does
not reach (locks, a dropped connection). Runs inside lan_netns.sh, on
simulated cards, once with rpcbind mapping the port and once with the
server's own portmapper."""
import socket
import subprocess
import threading
import time

import pytest
import pyvisa
from pyvisa_py.protocols import vxi11

from lan_fixture import Daemon, LanServer, wait_for

ADDRESS = "TCPIP::127.0.0.1::inst0::INSTR"
LANE_1 = (11, 3)  # channel 1's words in each row of 16
CHUNK = 20 * 1024  # pyvisa's read chunk


def portmapper_answers():
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", 111)) == 0


@pytest.fixture(scope="module", params=["rpcbind", "own portmapper"])
def server(request):
    rpcbind = Daemon("rpcbind", "-f", "-w", ready=portmapper_answers) if request.param == "rpcbind" else None
    s = LanServer("--max-links", "4")
    wait_for(lambda: "VXI-11 on" in s.log(), "VXI-11 started")
    expected = "registered with rpcbind" if rpcbind else "serving the portmapper on port 111"
    assert expected in s.log()
    yield s
    code, log = s.stop()
    if rpcbind:
        rpcbind.stop()
    assert code == 0, log


@pytest.fixture
def inst(server):
    rm = pyvisa.ResourceManager("@py")
    i = rm.open_resource(ADDRESS, timeout=10000)
    i.read_termination = "\n"
    assert i.query("*RST;*CLS;*OPC?") == "1"
    yield i
    i.close()
    rm.close()


def raw(server):
    rm = pyvisa.ResourceManager("@py")
    return rm, rm.open_resource(f"TCPIP::127.0.0.1::{server.port}::SOCKET", read_termination="\n",
                                write_termination="\n", timeout=10000)


def test_identity_is_the_sockets(server, inst):
    rm, sock = raw(server)
    assert inst.query("*IDN?") == sock.query("*IDN?")
    assert inst.query("*IDN?").split(",")[1] == "KV6420"
    rm.close()


def test_lxi_scpi_answers(server):
    out = subprocess.run(["lxi", "scpi", "-a", "127.0.0.1", "-t", "5", "*IDN?"], capture_output=True, text=True,
                         timeout=30)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split(",")[1] == "KV6420"


def test_lxi_discover_finds_it_by_the_portmapper_broadcast(server, inst):
    out = subprocess.run(["lxi", "discover", "-t", "2"], capture_output=True, text=True, timeout=60)
    assert f'Found "{inst.query("*IDN?")}" on address 127.0.0.1' in out.stdout, out.stdout


def test_one_mib_download_and_memory_read_back(server, inst):
    samples = [(k * 37) % 4096 for k in range(1 << 19)]  # 1 MiB of words
    inst.write_binary_values("SOUR1:DATA:DAC ", samples, datatype="H")
    assert inst.query("SYST:ERR?") == '0,"No error"'
    words = inst.query_binary_values(f"MEM:DATA? 64,{1 << 19}", datatype="H", container=list)
    assert len(words) == 1 << 19
    first, second = LANE_1
    n = len(words) // 8
    assert [words[16 * (k // 2) + (second if k % 2 else first)] & 0x0FFF for k in range(n)] == samples[:n]
    # The same words as the socket reads them.
    rm, sock = raw(server)
    assert sock.query_binary_values(f"MEM:DATA? 64,{1 << 19}", datatype="H", container=list) == words
    rm.close()


def test_block_without_terminator_or_end_runs(inst):
    """pyvisa-py sends a write of 1,025 bytes up to the server's limit
    without END: a block ends the message on its length."""
    inst.write_termination = ""
    inst.write_binary_values("SOUR2:DATA:DAC ", [2047] * 1024, datatype="H")
    inst.write_termination = "\r\n"
    assert inst.query("SYST:ERR?") == '0,"No error"'


@pytest.mark.parametrize("size", [CHUNK, 2 * CHUNK, CHUNK - 2, CHUNK + 2])
def test_reply_of_the_read_chunk_size_is_read_whole(inst, size):
    # "#5" or "#6", the digits, the words and LF: `size` bytes.
    digits = 5 if size - 8 < 100000 else 6
    data = size - 3 - digits
    inst.timeout = 3000
    inst.write(f"MEM:DATA? 64,{data // 2}")
    reply = inst.read_raw()
    assert len(reply) == size and reply.startswith(f"#{digits}{data}".encode()) and reply.endswith(b"\n")


def core(name="inst0"):
    c = vxi11.CoreClient("127.0.0.1")
    error, link, _, _ = c.create_link(1, 0, 0, name)
    return c, error, link


def test_a_lock_makes_another_links_write_wait_then_fail(server, inst):
    a, error, la = core()
    b, _, lb = core()
    assert error == 0
    assert a.device_lock(la, 0, 0) == 0
    start = time.monotonic()
    error, _ = b.device_write(lb, 1000, 600, vxi11.OP_FLAG_WAIT_BLOCK | vxi11.OP_FLAG_END, b"OUTP ON")
    waited = time.monotonic() - start
    assert error == vxi11.ErrorCodes.device_locked_by_another_link and waited >= 0.5
    error, _ = b.device_write(lb, 1000, 0, vxi11.OP_FLAG_END, b"OUTP ON")
    assert error == vxi11.ErrorCodes.device_locked_by_another_link
    assert b.device_unlock(lb) == vxi11.ErrorCodes.no_lock_held_by_this_link
    # The same lock the socket's SYSTem:LOCK takes.
    rm, sock = raw(server)
    assert "VXI-11 link" in sock.query("SYST:LOCK:OWN?")
    assert sock.query("SYST:LOCK:REQ?") == "0"
    # Given up within the wait: the waiting write goes through.
    unlock = threading.Timer(0.3, lambda: a.device_unlock(la))
    unlock.start()
    error, _ = b.device_write(lb, 1000, 3000, vxi11.OP_FLAG_WAIT_BLOCK | vxi11.OP_FLAG_END, b"OUTP ON")
    unlock.join()  # its reply read before the link is used again
    assert error == 0
    # Done once its link's *OPC? answers; other links do not wait for it.
    b.device_write(lb, 1000, 0, vxi11.OP_FLAG_END, b"*OPC?")
    assert b.device_read(lb, 100, 5000, 0, 0, 0)[2] == b"1\n"
    assert inst.query("OUTP?") == "1"
    for c, link in ((a, la), (b, lb)):
        assert c.destroy_link(link) == 0
        c.close()
    rm.close()


def test_status_byte_clear_and_trigger(server, inst):
    c, _, link = core()
    assert c.device_write(link, 1000, 0, vxi11.OP_FLAG_END, b"*IDN?")[0] == 0
    wait_for(lambda: c.device_read_stb(link, 0, 0, 1000)[1] & 0x10, "MAV")
    assert c.device_clear(link, 0, 0, 1000) == 0
    assert c.device_read_stb(link, 0, 0, 1000)[1] & 0x10 == 0
    error, _, _ = c.device_read(link, 100, 300, 0, 0, 0)
    assert error == vxi11.ErrorCodes.io_timeout
    c.device_write(link, 1000, 0, vxi11.OP_FLAG_END, b"SOUR1:FROB")
    wait_for(lambda: c.device_read_stb(link, 0, 0, 1000)[1] & 0x04, "the error queue's bit")
    c.device_write(link, 1000, 0, vxi11.OP_FLAG_END, b"*CLS")
    # The soft trigger is *TRG's: the same checks, its errors queued here.
    # Output is off after *RST; the socket's *TRG answers the same.
    assert c.device_trigger(link, 0, 0, 1000) == 0
    c.device_write(link, 1000, 0, vxi11.OP_FLAG_END, b"SYST:ERR?")
    error, reason, data = c.device_read(link, 100, 1000, 0, 0, 0)
    assert error == 0 and reason & vxi11.RX_END
    rm, sock = raw(server)
    assert data.decode().strip() == sock.query("*CLS;*TRG;SYST:ERR?")
    rm.close()
    c.destroy_link(link)
    c.close()


def test_a_write_past_max_recv_size_is_refused_and_the_link_goes_on(server):
    c, _, link = core()
    big = 1 << 22  # create_link's maxRecvSize
    with pytest.raises(Exception):
        c.device_write(link, 1000, 0, vxi11.OP_FLAG_END, b"A" * (big + 1))
    assert c.device_write(link, 1000, 0, vxi11.OP_FLAG_END, b"*OPC?")[0] == 0
    assert c.device_read(link, 100, 2000, 0, 0, 0)[2] == b"1\n"
    c.destroy_link(link)
    c.close()


def test_unknown_device_and_link_are_refused(server):
    c, error, _ = core("inst7")
    assert error == vxi11.ErrorCodes.device_not_accessible
    assert c.destroy_link(999) == vxi11.ErrorCodes.invalid_link_identifier
    c.close()


def test_links_are_counted_and_a_dropped_connection_frees_its_link_and_lock(server):
    clients = [core() for _ in range(4)]
    assert all(error == 0 for _, error, _ in clients)
    assert clients[0][0].device_lock(clients[0][2], 0, 0) == 0
    extra, error, _ = core()
    assert error == vxi11.ErrorCodes.out_of_resources
    extra.close()
    closed = server.log().count(" closed")
    clients[0][0].sock.close()  # gone without destroy_link
    wait_for(lambda: server.log().count(" closed") > closed, "the dropped link destroyed")
    again, error, link = core()
    assert error == 0
    assert again.device_lock(link, 0, 0) == 0
    again.destroy_link(link)
    again.close()
    for c, _, link in clients[1:]:
        c.destroy_link(link)
        c.close()
