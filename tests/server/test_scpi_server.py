"""kv6420-scpi driven by PyVISA with its pure-Python backend, as a test rack
drives an instrument, on two simulated cards. The server program comes from
the KV6420_SCPI environment variable (set by ctest)."""
import json
import os
import select
import socket
import subprocess
import time

import pytest
import pyvisa

SERVER = os.environ.get("KV6420_SCPI", "build/server/kv6420-scpi")
DATA_START = 64  # first word of a single segment's data region
LANES = {1: (11, 3), 2: (10, 2), 3: (9, 1), 4: (8, 0), 5: (15, 7), 6: (14, 6), 7: (13, 5), 8: (12, 4)}
SAMPLE_MASK = 0x0FFF  # the side nibble of a sample word carries sequencing fields
SERIAL_OFFSET = 0x74


class Server:
    def __init__(self, *args, cards=2, sim=""):
        env = dict(os.environ, KV6420_PCI="sim", KV6420_SIM=f"cards={cards}" + (f",{sim}" if sim else ""))
        # The LAN services stay off on the host: their tests run in namespaces.
        lan_off = ["--no-vxi11", "--no-http", "--no-mdns"]
        self.proc = subprocess.Popen([SERVER, "--listen", "127.0.0.1:0", *lan_off, *args], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        assert line.startswith("127.0.0.1:"), self.proc.stderr.read()
        self.port = int(line.rsplit(":", 1)[1])
        self.rm = pyvisa.ResourceManager("@py")

    def open(self, timeout_ms=10000):
        inst = self.rm.open_resource(f"TCPIP::127.0.0.1::{self.port}::SOCKET", read_termination="\n",
                                     write_termination="\n", timeout=timeout_ms)
        return inst

    def raw(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s

    def stop(self):
        self.rm.close()
        self.proc.terminate()
        _, err = self.proc.communicate(timeout=30)
        return self.proc.returncode, err


@pytest.fixture(scope="module")
def server():
    s = Server()
    yield s
    code, err = s.stop()
    assert code == 0, err


@pytest.fixture
def inst(server):
    i = server.open()
    # Done before other connections look: their queries do not wait for it.
    assert i.query("*RST;*CLS;MARK OFF;*OPC?") == "1"
    yield i
    i.close()


def errors(inst):
    """The error queue, emptied, as (code, text) pairs."""
    out = []
    while True:
        code, text = inst.query("SYST:ERR?").split(",", 1)
        if int(code) == 0:
            assert text == '"No error"'
            return out
        out.append((int(code), text))


def lane(inst, channel, n):
    """n samples of a channel read back from its lane of the data region."""
    words = inst.query_binary_values(f"MEM:DATA? {DATA_START},{8 * n}", datatype="H", container=list)
    first, second = LANES[channel]
    return [words[16 * (k // 2) + (second if k % 2 else first)] & SAMPLE_MASK for k in range(n)]


def test_identity_has_four_fields_with_the_cards_serial(inst):
    maker, model, serial, version = inst.query("*IDN?").split(",")
    assert maker and model == "KV6420" and version
    assert int(serial) == int(inst.query(f"DIAG:EEPROM? {SERIAL_OFFSET}"))
    assert inst.query("INST:CAT?") == '"CARD1","CARD2"'
    inst.write("INST:SEL 2")
    assert inst.query("INST:SEL?") == "2"
    assert int(inst.query("*IDN?").split(",")[2]) == int(inst.query(f"DIAG:EEPROM? {SERIAL_OFFSET}"))


@pytest.mark.parametrize("channel", [1, 3, 8])
def test_channel_samples_round_trip_through_its_lane(inst, channel):
    samples = [(k * 37 + channel) % 4096 for k in range(4096)]
    inst.write_binary_values(f"SOUR{channel}:DATA:DAC ", samples, datatype="H")
    assert lane(inst, channel, len(samples)) == samples
    assert errors(inst) == []


def test_memory_decode_gives_the_program_as_json(inst):
    inst.write("SOUR2:FUNC:SIN 32,4096")
    program = json.loads(bytes(inst.query_binary_values("MEM:DEC?", datatype="B", container=list)))
    assert [(g["segment"], g["samples_per_channel"], g["triggered"]) for g in program["segments"]] == [(1, 4096, False)]
    assert program["to"] == 16777216 and "assumed" in program["assumptions"]
    ranged = json.loads(bytes(inst.query_binary_values(f"MEM:DEC? 0,{DATA_START}", datatype="B", container=list)))
    assert [s["kind"] for s in ranged["stretches"]] == ["lead"] and ranged["to"] == DATA_START
    # Refused, each still answers: an empty block.
    for bad in ["MEM:DEC? 5", "MEM:DEC? 10,10"]:
        assert inst.query(bad) == "#10"
    assert [code for code, _ in errors(inst)] == [-109, -222]


def test_clock_output_and_trigger_state_and_their_queries(inst):
    assert inst.query("FREQ?") == "150000000"
    inst.write("FREQ 75 MHZ")
    inst.write("OUTP ON")
    inst.write("TRIG:SOUR EXT")
    assert inst.query("FREQ?;OUTP?;TRIG:SOUR?") == "75000000;1;EXT"
    inst.write("SOURce:FREQuency 37.5E6;:OUTPut:STATe OFF;:TRIGger:SOURce BUS")
    assert inst.query_ascii_values("FREQ?")[0] == 37.5e6
    assert inst.query("OUTP?;TRIG:SOUR?") == "0;BUS"
    inst.write("FREQ 100e6")  # not one of the card's clocks
    assert inst.query("FREQ?") == "37500000"
    assert [c for c, _ in errors(inst)] == [-222]
    inst.write("*RST")
    assert inst.query("FREQ?;OUTP?") == "150000000;0"


def test_error_queue_after_bad_header_number_and_block(inst):
    inst.write("SOUR1:FROB 3")
    inst.write("SOUR2:ATT 64")
    # One row of 8 samples more than a segment holds.
    inst.write_binary_values("SOUR1:DATA:DAC ", [0] * 2097144, datatype="H")
    assert int(inst.query("*ESR?")) & 0x30 == 0x30  # command and execution errors
    got = errors(inst)
    assert [c for c, _ in got] == [-113, -222, -222]
    assert got[2][1].endswith("samples: 2097144 is not 8 to 2097136 samples\"")
    assert "Undefined header" in got[0][1] and "FROB" in got[0][1]
    assert inst.query("*STB?") == "0"


def test_garbage_and_long_lines_leave_the_server_serving(server, inst):
    s = server.raw()
    s.sendall(b"\xff\x00\xfe*\x01;;::??\n" + b"A" * (17 << 20) + b"\nSYST:ERR:COUN?\n")
    reply = b""
    while not reply.endswith(b"\n"):
        reply += s.recv(100)
    assert reply == b"2\n"
    s.close()
    assert inst.query("*OPC?") == "1"


def test_two_clients_one_holding_the_lock(server, inst):
    holder, other = server.open(), server.open()
    try:
        assert holder.query("SYST:LOCK:REQ?") == "1"
        assert other.query("SYST:LOCK:REQ?") == "0"
        other.write("OUTP ON")
        other.write_binary_values("SOUR1:DATA:DAC ", [5] * 64, datatype="H")
        # Queries still answer, and the refused commands changed nothing.
        assert other.query("OUTP?") == "0"
        assert [c for c, _ in errors(other)] == [-200, -200]
        assert lane(other, 1, 64) != [5] * 64
        assert holder.query("OUTP ON;*OPC?") == "1"
        assert other.query("OUTP?") == "1"
        assert other.query("SYST:LOCK:OWN?").strip('"').startswith("127.0.0.1:")
    finally:
        holder.close()  # a dropped connection releases its lock
    try:
        deadline = time.time() + 10
        while other.query("SYST:LOCK:REQ?") != "1":
            assert time.time() < deadline
            time.sleep(0.05)
        other.write("OUTP OFF;:SYST:LOCK:REL")
        assert other.query("OUTP?;SYST:LOCK:OWN?") == '0;""'
    finally:
        other.close()


def test_connection_dropped_inside_a_binary_block_leaves_the_card_unchanged(server, inst):
    before = [(k * 7) % 4096 for k in range(512)]
    inst.write_binary_values("SOUR2:DATA:DAC ", before, datatype="H")
    words_before = inst.query_binary_values("MEM:DATA? 0,8192", datatype="H", container=list)
    cut = server.open()
    new = [4095 - v for v in before]
    payload = b"".join(v.to_bytes(2, "little") for v in new)
    cut.write_raw(f"SOUR2:DATA:DAC #{len(str(len(payload)))}{len(payload)}".encode() + payload[:600])
    cut.close()
    time.sleep(0.2)
    assert inst.query_binary_values("MEM:DATA? 0,8192", datatype="H", container=list) == words_before
    assert errors(inst) == []


def test_long_work_keeps_other_connections_answered(server, inst):
    busy = server.raw()
    busy.sendall(b"DIAG:MEM:TEST? 2\n")
    time.sleep(0.05)
    start = time.time()
    assert inst.query("*IDN?").split(",")[1] == "KV6420"
    assert inst.query("FREQ?;OUTP?;SYST:ERR?") == '150000000;0;0,"No error"'
    answered = time.time() - start
    # The memory test is still running: no answer for its connection yet.
    assert select.select([busy], [], [], 0)[0] == [], f"memory test done within {answered:.2f} s"
    busy.settimeout(120)
    reply = b""
    while not reply.endswith(b"\n"):
        reply += busy.recv(100)
    assert reply == b"0\n"
    busy.close()


def test_eeprom_writes_are_refused_without_the_option(inst):
    serial = inst.query(f"DIAG:EEPROM? {SERIAL_OFFSET}")
    inst.write(f"DIAG:EEPROM {SERIAL_OFFSET},1234")
    assert [c for c, _ in errors(inst)] == [-203]
    assert inst.query(f"DIAG:EEPROM? {SERIAL_OFFSET}") == serial


def test_idle_connections_time_out_and_peers_outside_the_allow_list_are_closed():
    s = Server("--idle-timeout", "1", "--allow", "192.0.2.0/24")
    try:
        refused = s.raw()
        assert refused.recv(10) == b""  # closed at once
        refused.close()
    finally:
        code, err = s.stop()
    assert code == 0
    assert "refused 127.0.0.1:" in err

    s = Server("--idle-timeout", "1")
    try:
        idle = s.raw()
        idle.sendall(b"*IDN?\n")
        assert idle.recv(100).startswith(b"KV6420 Linux,KV6420,")
        idle.sendall(b"SOUR1:DATA:DAC #3100")  # and then nothing
        start = time.time()
        assert idle.recv(10) == b""
        assert 0.5 < time.time() - start < 10
        live = s.open()
        assert live.query("*OPC?") == "1"
        live.close()
    finally:
        code, err = s.stop()
    assert code == 0
    assert "idle inside a message" in err


def test_help_and_exit_status():
    out = subprocess.run([SERVER, "--help"], capture_output=True, text=True)
    assert out.returncode == 0 and "--listen ADDR:PORT" in out.stdout and "--allow CIDR" in out.stdout
    bad = subprocess.run([SERVER, "--listen", "nowhere"], capture_output=True, text=True)
    assert bad.returncode == 2 and "--listen" in bad.stderr
    none = subprocess.run([SERVER, "--listen", "127.0.0.1:0", "--no-vxi11", "--no-http", "--no-mdns"],
                          capture_output=True, text=True,
                          env=dict(os.environ, KV6420_PCI="sim", KV6420_SIM="cards=0"))
    assert none.returncode == 3 and "no card" in none.stderr


def test_coupled_cards_start_stop_and_trigger_together(tmp_path):
    trace = tmp_path / "bus.txt"
    server = Server(cards=4, sim=f"trace={trace}")
    try:
        inst = server.open()
        assert inst.query("INST:COUP?") == "NONE"
        for bad, code in [("INST:COUP 1,1", -224), ("INST:COUP 1,5", -222), ("INST:COUP 1,2,3,4,1", -108)]:
            inst.write(bad)
            assert [c for c, _ in errors(inst)] == [code], bad
        assert inst.query("INST:COUP?") == "NONE"
        inst.write("INST:COUP 1,2,3,4")
        assert inst.query("INST:COUP?") == "1,2,3,4"
        inst.write("FREQ 75 MHZ;:TRIG:SOUR EXT")
        assert inst.query("*OPC?") == "1"
        trace.write_text("")
        inst.write("OUTP ON")
        assert inst.query("OUTP?") == "1"
        writes = [w for w in (line.split() for line in trace.read_text().splitlines()) if w[1:3] == ["W16", "3"]]
        last = writes[-4:]
        assert [int(w[0]) for w in last] == [1, 2, 3, 4]
        assert all(w[1:4] == ["W16", "3", "0002"] and int(w[4], 16) & 0x1001 == 0x1000 for w in last)
        inst.write("INST:SEL 3;:FREQ?")
        assert inst.read() == "75000000"
        trace.write_text("")
        inst.write("*TRG;*OPC?")
        assert inst.read() == "1"
        edges = [w for w in (line.split() for line in trace.read_text().splitlines()) if w[1:3] == ["W16", "3"]]
        assert [int(w[0]) for w in edges] == [1, 2, 3, 4, 1, 2, 3, 4]
        inst.write("OUTP OFF")
        assert inst.query("OUTP?") == "0"
        inst.write("INST:COUP NONE")
        assert inst.query("INST:COUP?") == "NONE"
        assert errors(inst) == []
        inst.close()
    finally:
        server.stop()
