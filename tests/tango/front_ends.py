"""kv6420ctl, the Python module and the SCPI server as the tests drive them
beside the Tango device: kv6420ctl and Python in processes of their own,
the SCPI server over its raw socket, each on simulated cards."""
import json
import os
import socket
import subprocess
import sys

CTL = os.environ.get("KV6420CTL")
SCPI = os.environ.get("KV6420_SCPI")


def sim_env(sim="cards=1"):
    return dict(os.environ, KV6420_PCI="sim", KV6420_SIM=sim)


def ctl(*args, sim="cards=1"):
    """One kv6420ctl run: its exit status, stdout and stderr."""
    return subprocess.run([CTL, *args], capture_output=True, text=True, env=sim_env(sim))


def python(code, *args, sim="cards=1"):
    """Runs `code` in the Python module's own interpreter; what it prints is JSON."""
    env = sim_env(sim)
    if os.environ.get("KV6420_MODULE_PRELOAD"):
        # A sanitized module needs its runtime loaded before the interpreter.
        env.update(LD_PRELOAD=os.environ["KV6420_MODULE_PRELOAD"], ASAN_OPTIONS="detect_leaks=0")
    r = subprocess.run([sys.executable, "-c", "import json, sys, kv6420\n" + code, *args],
                       capture_output=True, text=True, env=env)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def ctl_check(path):
    """`kv6420ctl sequence check`: the problems it names, one a line."""
    r = ctl("sequence", "check", path)
    lines = [l for l in r.stderr.splitlines() if not l.startswith(("warning: ", "kv6420ctl: "))]
    assert (r.returncode == 0) == (lines == []), r.stderr
    return lines


def python_check(path):
    """Sequence.load, then check(): the errors' texts."""
    return python("try:\n"
                  "    problems = kv6420.Sequence.load(sys.argv[1]).check()\n"
                  "except kv6420.SequenceError as e:\n"
                  "    problems = e.problems\n"
                  "print(json.dumps([str(p) for p in problems if p.error]))\n", path)


class Scpi:
    """A kv6420-scpi server of its own on the loopback, and one connection to it."""

    def __init__(self, files=None, sim="cards=1"):
        argv = [SCPI, "--listen", "127.0.0.1:0", "--no-vxi11", "--no-http", "--no-mdns"]
        if files:
            argv += ["--allow-files", files]
        self.proc = subprocess.Popen(argv, env=sim_env(sim), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        port = int(self.proc.stdout.readline().strip().rsplit(":", 1)[1])
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.reader = self.sock.makefile("rb")

    def close(self):
        self.sock.close()
        self.proc.terminate()
        self.proc.wait(timeout=10)

    def send(self, text, block=None):
        """A message; `block` (bytes) goes after the text as a definite-length block."""
        data = text.encode()
        if block is not None:
            length = str(len(block)).encode()
            data += b"#" + str(len(length)).encode() + length + block
        self.sock.sendall(data + b"\n")

    def query(self, text):
        self.send(text)
        return self.reader.readline().decode().rstrip("\n")

    def query_block(self, text):
        """A query answered with a definite-length block: its bytes."""
        self.send(text)
        assert self.reader.read(1) == b"#"
        digits = int(self.reader.read(1))
        data = self.reader.read(int(self.reader.read(digits))) if digits else b""
        assert self.reader.read(1) == b"\n"
        return data

    def errors(self):
        """The error queue's texts, emptied: -222,"Data out of range;<text>" gives <text>."""
        out = []
        while True:
            code, text = self.query("SYST:ERR?").split(",", 1)
            if int(code) == 0:
                return out
            out.append(text[1:-1].split(";", 1)[1].replace('""', '"'))

    def problems(self, body):
        """SEQuence:DATA, then SEQuence:LOAD when the data is taken: the errors queued."""
        self.send("*CLS;:SEQ:DATA ", body.encode())
        found = self.errors()
        if not found:
            assert self.query("SEQ:LOAD;*OPC?") == "1"
            found = self.errors()
        return found
