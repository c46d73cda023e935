"""kv6420-scpi under clients that misbehave, on plain loopback sockets: one
that never reads its replies, one that sends a huge message, a name that
holds a line feed, and senders that trickle a byte a second. Each can make
its own request fail, never the server or the other connections."""
import json
import os
import socket
import threading
import time

import pytest

from test_scpi_server import Server

WHOLE_MEMORY_BYTES = 2 * 16777216


def read_line(sock, timeout=30):
    sock.settimeout(timeout)
    data = b""
    while not data.endswith(b"\n"):
        got = sock.recv(65536)
        assert got, f"closed after {data[:200]!r}"
        data += got
    return data


def read_block(sock, end=b"\n"):
    """One definite-length block reply and the byte after it; the data's length."""
    sock.settimeout(60)
    head = b""
    while len(head) < 2:
        head += sock.recv(2 - len(head))
    assert head[:1] == b"#", head
    digits = int(head[1:2])
    count = b""
    while len(count) < digits:
        count += sock.recv(digits - len(count))
    buffer = bytearray(int(count) + 1)
    view, at = memoryview(buffer), 0
    while at < len(buffer):
        got = sock.recv_into(view[at:], len(buffer) - at)
        assert got
        at += got
    assert buffer[-1:] == end
    return int(count)


@pytest.mark.skipif("KV6420_TSAN" in os.environ, reason="whole-memory replies take minutes under ThreadSanitizer")
def test_a_client_that_never_reads_has_its_commands_wait_until_it_reads():
    # The server's memory stays bounded because a connection's commands wait
    # while its unsent replies are over the backlog: what this shows is that
    # they wait, in order, and resume when the client reads. (The memory
    # itself is measured by hand; see the SCPI server's notes in the README.)
    s = Server()
    try:
        hog = s.raw()
        hog.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 16)
        hog.sendall(b"MEM:DATA? 0,16777216\n" * 6 + b"SYST:LOCK:REQ?\n")
        other = s.raw()
        # Meanwhile other connections are answered, and the hog's lock request,
        # behind replies it has not read, has not run.
        for _ in range(25):
            other.sendall(b"*IDN?;:SYST:LOCK:OWN?\n")
            reply = read_line(other)
            assert reply.startswith(b"KV6420 Linux,KV6420,") and reply.endswith(b';""\n'), \
                f"the hog's commands ran although it read nothing: {reply!r}"
            time.sleep(0.2)
        # Reading resumes the rest, each reply whole and in order.
        assert [read_block(hog) for _ in range(6)] == [WHOLE_MEMORY_BYTES] * 6
        assert read_line(hog) == b"1\n"
        other.sendall(b"SYST:LOCK:OWN?\n")
        assert read_line(other) != b'""\n'
        hog.sendall(b"SYST:LOCK:REL;:SYST:ERR?\n")
        assert read_line(hog) == b'0,"No error"\n'
        # Many whole-memory queries in one message stop at the response limit.
        hog.sendall(b";".join([b"MEM:DATA? 0,16777216"] * 6) + b";*OPC?\n")
        assert [read_block(hog, b";"), read_block(hog, b";"), read_block(hog)] == [WHOLE_MEMORY_BYTES] * 3
        hog.sendall(b"SYST:ERR?\n")
        assert read_line(hog).startswith(b"-430,")
    finally:
        code, err = s.stop()
    assert code == 0, err


def big_sequence():
    """A sequence's JSON of about 28 MB: one whole-memory segment, four channels."""
    n = 2097136
    doc = {"format": "kv6420-sequence", "version": 1, "segments": [
        {"name": "big", "samples": n, "channels": {
            "1": {"values": [2047] * n}, "2": {"values": [4000] * n}, "3": {"values": [100] * n}}}]}
    text = json.dumps(doc, separators=(",", ":")).encode()
    length = str(len(text)).encode()
    return b"SEQ:DATA #" + str(len(length)).encode() + length + text


def test_a_huge_message_is_checked_while_other_connections_answer():
    s = Server()
    try:
        payload = big_sequence()
        assert len(payload) > 20_000_000
        big = s.raw()
        other = s.raw()
        big.sendall(payload + b";:SEQ:SEGM:COUN?\n")
        # Sent once the server has the huge message whole (loopback moves it
        # in a few milliseconds; its check takes about a second), answered
        # before that check is done.
        time.sleep(0.3)
        other.sendall(b"*IDN?\n")
        assert read_line(other).startswith(b"KV6420 Linux,KV6420,")
        big.setblocking(False)
        try:
            early = big.recv(100)
        except BlockingIOError:
            early = b""
        assert early == b"", "the huge message was done before another connection was answered"
        assert read_line(big) == b"1\n"
    finally:
        code, err = s.stop()
    assert code == 0, err


def test_a_line_feed_in_a_name_stays_inside_its_reply():
    s = Server()
    try:
        c = s.raw()
        doc = {"format": "kv6420-sequence", "version": 1, "segments": [
            {"name": "one\nline\r\"q\"\\", "samples": 64, "channels": {"1": {"values": [1000] * 64}}}]}
        text = json.dumps(doc).encode()
        c.sendall(b"SEQ:DATA #3%03d" % len(text) + text + b"\nMEM:CLE\nSEQ:VER?\n*IDN?\n")
        c.settimeout(30)
        lines = c.makefile("rb")
        count, compared, first = lines.readline().decode().rstrip("\n").split(",", 2)
        assert int(count) > 0 and int(compared) > 0
        assert first.startswith('"segment ""one\\x0Aline\\x0D""q""\\"", '), first
        assert lines.readline().startswith(b"KV6420 Linux,KV6420,")
    finally:
        code, err = s.stop()
    assert code == 0, err


def test_senders_trickling_a_byte_a_second_do_not_hold_every_connection():
    s = Server("--max-clients", "3", "--message-timeout", "2")
    stop = threading.Event()

    def trickle():
        sock = s.raw()
        for b in b"SYSTEM:VERSION?" * 10:
            if stop.is_set():
                break
            try:
                sock.sendall(bytes([b]))
            except OSError:
                break
            time.sleep(1)
        sock.close()

    threads = [threading.Thread(target=trickle) for _ in range(3)]
    try:
        for t in threads:
            t.start()
        time.sleep(0.5)
        start = time.time()
        answered = None
        while time.time() - start < 30 and answered is None:
            try:
                c = s.raw()
                c.sendall(b"*IDN?\n")
                line = read_line(c, timeout=2)
                if line.startswith(b"KV6420 Linux,KV6420,"):
                    answered = time.time() - start
                c.close()
            except (AssertionError, OSError):
                time.sleep(0.2)
        assert answered is not None, "locked out for 30 s"
    finally:
        stop.set()
        for t in threads:
            t.join()
        code, err = s.stop()
    assert code == 0, err
    assert "not whole in time after its first byte" in err


def full_memory_json():
    """A sequence that fills the memory exactly, as the sequence file gives it:
    16 segments of 131,056 samples, all eight channels as values, every one
    distinct; its JSON is about 96 MB (values as json.dumps writes them), over the
    32 MiB of a plain block."""
    import numpy as np
    n = (16777216 // 16 - 128) // 8
    k = np.arange(n, dtype=np.int64)
    segments = []
    for i in range(16):
        channels = ",".join(
            f'"{c + 1}":{{"values":[' + ", ".join(map(str, ((k * (c + 3) + 97 * i) & 0xFFF).tolist())) + "]}"
            for c in range(8))
        segments.append(f'{{"name":"s{i + 1}","samples":{n},"repeat":{i},"channels":{{{channels}}}}}')
    return ('{"format":"kv6420-sequence","version":1,"segments":[' + ",".join(segments) + "]}").encode()


@pytest.mark.skipif("KV6420_TSAN" in os.environ, reason="a 96 MB parse takes minutes under ThreadSanitizer")
def test_a_full_memory_sequence_is_sent_as_json_and_loaded():
    s = Server()
    try:
        inst = s.open(timeout_ms=120000)
        text = full_memory_json()
        assert len(text) > 32 << 20
        length = str(len(text)).encode()
        inst.write_raw(b"SEQ:DATA #" + str(len(length)).encode() + length + text + b"\n")
        assert inst.query("SEQ:SEGM:COUN?;:SEQ:LOAD;*OPC?") == "16;1"
        assert inst.query("SYST:ERR?") == '0,"No error"'
        differing, compared, _ = inst.query("SEQ:VER?").split(",", 2)
        assert (int(differing), int(compared)) == (0, 16777216)
        # Channel 3's first samples of the last segment, from its lane (word 9, 1).
        start = 15 * (16777216 // 16) + 64
        words = inst.query_binary_values(f"MEM:DATA? {start},64", datatype="H", container=list)
        assert [words[16 * (k // 2) + (9 if k % 2 == 0 else 1)] & 0x0FFF for k in range(8)] == \
            [(k * 5 + 97 * 15) & 0xFFF for k in range(8)]
        inst.close()
    finally:
        code, err = s.stop()
    assert code == 0, err
