"""kv6420-scpi on simulated cards in the private network namespace that
lan_netns.sh made, with the daemons a LAN test needs started there and
stopped after. The server program comes from KV6420_SCPI (set by ctest)."""
import os
import shutil
import subprocess
import tempfile
import time

SERVER = os.environ.get("KV6420_SCPI", "build/server/kv6420-scpi")


# Long enough for a sanitized build, where one snapshot of a card (its whole
# memory read, decoded and previewed) takes seconds; a check that holds
# returns at once.
def wait_for(check, what, timeout=60.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if check():
            return
        time.sleep(0.05)
    raise AssertionError(f"{what}: not within {timeout} s")


class Daemon:
    """A daemon run in the foreground, stopped on stop()."""

    def __init__(self, *argv, ready=None):
        assert shutil.which(argv[0]), f"{argv[0]} is not installed (scripts/deps)"
        self.proc = subprocess.Popen(list(argv), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if ready:
            wait_for(lambda: self.proc.poll() is not None or ready(), f"{argv[0]} ready")
            assert self.proc.poll() is None, self.proc.stderr.read()

    def stop(self):
        self.proc.terminate()
        self.proc.communicate(timeout=10)


class LanServer:
    """The server, its stdout's first line (the socket's address) read."""

    def __init__(self, *args, cards=2):
        env = dict(os.environ, KV6420_PCI="sim", KV6420_SIM=f"cards={cards}")
        # The log goes to a file: a pipe nobody reads would stop the server.
        self.err = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen([SERVER, "--listen", "127.0.0.1:0", *args], env=env,
                                     stdout=subprocess.PIPE, stderr=self.err, text=True)
        line = self.proc.stdout.readline().strip()
        assert line.startswith("127.0.0.1:"), self.log()
        self.port = int(line.rsplit(":", 1)[1])

    def log(self):
        self.err.seek(0)
        return self.err.read()

    def stop(self):
        self.proc.terminate()
        self.proc.communicate(timeout=30)
        return self.proc.returncode, self.log()
