"""kv6420-scpi's web pages with real clients: xmllint checks the LXI
identification document against the schema, every resource string it names
is opened with pyvisa-py, and headless Chromium loads the welcome page and
follows a card's state as SCPI changes it. Runs inside lan_netns.sh."""
import json
import os
import re
import socket
import subprocess
import urllib.error
import urllib.request
import xml.etree.ElementTree as ET

import pytest
import pyvisa

from cdp import Page, dump_dom
from lan_fixture import LanServer, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
NS = {"lxi": "http://www.lxistandard.org/InstrumentIdentification/1.0"}
SCREENSHOT = "/tmp/lan-welcome.png"


@pytest.fixture(scope="module")
def server():
    s = LanServer("--http", "127.0.0.1:0")
    wait_for(lambda: "web pages on http://" in s.log(), "web pages started")
    s.url = re.search(r"web pages on (http://\S+/)", s.log()).group(1)
    yield s
    code, log = s.stop()
    assert code == 0, log


@pytest.fixture
def sock(server):
    rm = pyvisa.ResourceManager("@py")
    i = rm.open_resource(f"TCPIP::127.0.0.1::{server.port}::SOCKET", read_termination="\n",
                         write_termination="\n", timeout=10000)
    assert i.query("*RST;*CLS;*OPC?") == "1"
    yield i
    rm.close()


def get(url):
    with urllib.request.urlopen(url, timeout=10) as r:
        return r.status, r.headers.get("Content-Type"), r.read()


def test_identification_is_valid_and_names_what_answers(server, sock, tmp_path):
    status, kind, body = get(server.url + "lxi/identification")
    assert status == 200 and kind.startswith("text/xml")
    doc = tmp_path / "identification.xml"
    doc.write_bytes(body)
    out = subprocess.run(["xmllint", "--noout", "--schema", os.path.join(HERE, "lxi_identification_1.0.xsd"),
                          str(doc)], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    root = ET.fromstring(body)
    fields = [root.find(f"lxi:{name}", NS).text for name in ("Manufacturer", "Model", "SerialNumber",
                                                            "FirmwareRevision")]
    assert ",".join(fields) == sock.query("*IDN?")
    resources = [e.text for e in root.iterfind(".//lxi:InstrumentAddressString", NS)]
    assert "TCPIP::127.0.0.1::inst0::INSTR" in resources
    assert f"TCPIP::127.0.0.1::{server.port}::SOCKET" in resources
    rm = pyvisa.ResourceManager("@py")
    for r in resources:
        inst = rm.open_resource(r, read_termination="\n", write_termination="\n", timeout=10000)
        assert inst.query("*IDN?") == ",".join(fields), r
        inst.close()
    rm.close()
    assert root.find(".//lxi:Interface/lxi:IPAddress", NS).text == "127.0.0.1"


def test_welcome_page_and_odd_requests(server):
    status, kind, body = get(server.url)
    page = body.decode()
    assert status == 200 and kind.startswith("text/html")
    for item in ("Model", "Manufacturer", "Serial number", "Firmware", "Host name", "Addresses", "VISA resources",
                 "TCPIP::127.0.0.1::inst0::INSTR"):
        assert item in page
    with pytest.raises(urllib.error.HTTPError) as missing:
        get(server.url + "nothing/here")
    assert missing.value.code == 404
    # Read-only: nothing but GET and HEAD.
    request = urllib.request.Request(server.url + "status.json", data=b"OUTP ON", method="POST")
    with pytest.raises(urllib.error.HTTPError) as refused:
        urllib.request.urlopen(request, timeout=10)
    assert refused.value.code == 405


def card_section(dom, slot):
    m = re.search(rf'<section class="card[^"]*" id="card-{slot}">(.*?)</section>', dom, re.S)
    assert m, dom[-2000:]
    return re.sub(r"<[^>]+>", " ", m.group(1))


def test_the_dom_holds_each_cards_section(server, sock):
    sock.write("FREQ 75 MHZ;:SOUR1:FUNC:SIN 32,4096")
    assert sock.query("*OPC?") == "1"
    # The settings show at once; the program once a snapshot has read the memory.
    wait_for(lambda: '"samples_per_channel":4096' in get(server.url + "status.json")[2].decode(), "the snapshot")
    card = json.loads(get(server.url + "status.json")[2])["cards"][0]
    dom = dump_dom(server.url)
    first = " ".join(card_section(dom, 1).split())
    assert "Open yes" in first and "Run state stopped" in first and "Clock 75000000 Hz" in first
    assert "Trigger immediate" in first
    # The decoder's one segment of 4096 samples, after its lead block.
    assert "1 64 to 32832 4096 0 no" in first
    samples = card["picture"]["samples"]
    assert 4096 < samples <= 4096 + 64 and f"One pass, {samples} samples per channel" in first
    assert "<canvas" in dom
    assert "Open no" in " ".join(card_section(dom, 3).split())
    dump_dom(server.url, screenshot=SCREENSHOT)
    assert os.path.getsize(SCREENSHOT) > 0


def test_the_page_follows_a_change_over_scpi_without_a_reload(server, sock):
    page = Page(server.url)
    try:
        text = lambda: page.evaluate("document.getElementById('card-1') ? "
                                     "document.getElementById('card-1').innerText : ''")
        wait_for(lambda: "150000000 Hz" in text(), "the first state")
        page.evaluate("window.kept = 'this document'")
        sock.write("FREQ 37.5 MHZ;:TRIG:SOUR EXT")
        wait_for(lambda: "37500000 Hz" in text() and "Trigger\texternal" in text(), "the change made over SCPI")
        assert page.evaluate("window.kept") == "this document"
    finally:
        page.close()


def test_the_allow_list_keeps_others_off_every_service():
    s = LanServer("--http", "127.0.0.1:0", "--allow", "10.0.0.0/8", "--no-mdns")
    try:
        wait_for(lambda: "web pages on http://" in s.log(), "web pages started")
        url = re.search(r"web pages on (http://\S+/)", s.log()).group(1)
        with pytest.raises((urllib.error.URLError, ConnectionError)):
            get(url)
        # The core channel straight (another server may hold port 111 here).
        port = int(re.search(r"VXI-11 on 127.0.0.1 port (\d+)", s.log()).group(1))
        with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
            assert c.recv(100) == b""  # closed at once
        assert "VXI-11: refused 127.0.0.1" in s.log()
    finally:
        code, log = s.stop()
    assert code == 0, log
