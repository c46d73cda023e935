"""Headless Chromium driven over its DevTools pipe (--remote-debugging-pipe:
JSON messages ended by NUL, written to its fd 3, read from its fd 4), so a
test can watch one page change without reloading it."""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time


def flags(profile):
    f = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", f"--user-data-dir={profile}"]
    if os.geteuid() == 0:
        f.append("--no-sandbox")  # Chromium refuses to run its sandbox as root
    return f


def browser():
    exe = shutil.which("chromium")
    assert exe, "chromium is not installed (scripts/deps)"
    return exe


class Page:
    def __init__(self, url):
        self.profile = tempfile.TemporaryDirectory()
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()
        # bash (which takes fds past 9) puts the pipe's ends on the browser's fds 3 and 4.
        argv = [browser(), *flags(self.profile.name), "--remote-debugging-pipe", "about:blank"]
        self.proc = subprocess.Popen(["bash", "-c", f'exec "$@" 3<&{to_browser_r} 4>&{from_browser_w}', "bash", *argv],
                                     pass_fds=(to_browser_r, from_browser_w), start_new_session=True,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.next_id = 0
        self.buffer = b""
        target = self.call("Target.createTarget", url=url)["targetId"]
        self.session = self.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]

    def call(self, method, session=None, **params):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params}
        if session:
            message["sessionId"] = session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        while True:
            while b"\0" not in self.buffer:
                chunk = os.read(self.from_browser, 1 << 16)
                assert chunk, "chromium ended"
                self.buffer += chunk
            raw, self.buffer = self.buffer.split(b"\0", 1)
            reply = json.loads(raw)
            if reply.get("id") == self.next_id:
                assert "error" not in reply, reply["error"]
                return reply["result"]

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", session=self.session, expression=expression, returnByValue=True)
        return result["result"].get("value")

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=20)
        # Its helpers (crashpad, zygote) outlive it and may still write to the
        # profile: end the whole group before the profile goes.
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        for fd in (self.to_browser, self.from_browser):
            os.close(fd)
        for _ in range(50):
            try:
                shutil.rmtree(self.profile.name)
                break
            except FileNotFoundError:
                break
            except OSError:
                time.sleep(0.1)
        self.profile.cleanup()


def dump_dom(url, screenshot=None):
    """The page's DOM once its script has had time to run."""
    with tempfile.TemporaryDirectory() as profile:
        extra = [f"--screenshot={screenshot}", "--window-size=1000,2200"] if screenshot else ["--dump-dom"]
        out = subprocess.run([browser(), *flags(profile), "--virtual-time-budget=5000", *extra, url],
                             capture_output=True, text=True, timeout=120)
        assert out.returncode == 0, out.stderr
        return out.stdout
