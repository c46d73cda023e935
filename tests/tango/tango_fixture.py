"""A real Tango control system for the tests: MariaDB in a temporary folder
on 127.0.0.1, the Tango database made by Debian's tango-db install script,
DataBaseds on a free port, and kv6420-tango servers on simulated cards.

Used by the tests (conftest.py), by tango/examples/fleet.py's test and by
bench/tango_fleet.py.
"""
import os
import shutil
import socket
import subprocess
import tempfile
import time

TANGO_DB_SCRIPT = "/usr/share/dbconfig-common/data/tango-db/install/mysql"
DATABASEDS = "/usr/lib/tango/DataBaseds"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, ready, timeout=60.0, proc=None, log=None):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"{what} exited with {proc.returncode}:\n{_tail(log)}")
        try:
            if ready():
                return
        except Exception:
            pass
        time.sleep(0.05)
    raise TimeoutError(f"{what} not ready after {timeout} s:\n{_tail(log)}")


def _tail(path):
    if not path or not os.path.exists(path):
        return ""
    with open(path, errors="replace") as f:
        return "".join(f.readlines()[-30:])


class TangoSystem:
    """MariaDB + DataBaseds; start() brings them up, stop() ends them."""

    def __init__(self, server_program):
        self.server_program = server_program
        self.dir = tempfile.mkdtemp(prefix="kv6420-tango-")
        self.procs = []
        self.servers = {}
        self.times = {}

    # ---- database

    def start(self):
        t0 = time.monotonic()
        data, sock = os.path.join(self.dir, "mysql"), os.path.join(self.dir, "mysqld.sock")
        root = ["--user=root"] if os.geteuid() == 0 else []
        # A folder of its own for the server's temporary tables: tests that
        # make their databases at once in the shared /tmp clash on their names.
        tmp = os.path.join(self.dir, "tmp")
        os.makedirs(tmp)
        install_log = os.path.join(self.dir, "mariadb-install-db.log")
        with open(install_log, "wb") as out:
            done = subprocess.run(["mariadb-install-db", "--no-defaults", f"--datadir={data}", f"--tmpdir={tmp}",
                                   "--auth-root-authentication-method=normal", "--skip-test-db"] + root,
                                  stdout=out, stderr=subprocess.STDOUT)
        if done.returncode != 0:
            raise RuntimeError(f"mariadb-install-db exited with {done.returncode}:\n{_tail(install_log)}")
        self.mysql_port = free_port()
        log = os.path.join(self.dir, "mysqld.log")
        mysqld = self._spawn(["/usr/sbin/mariadbd", "--no-defaults", f"--datadir={data}", f"--tmpdir={tmp}", f"--socket={sock}",
                              f"--port={self.mysql_port}", "--bind-address=127.0.0.1", "--skip-name-resolve",
                              "--skip-log-bin", "--innodb-buffer-pool-size=16M", f"--pid-file={self.dir}/mysqld.pid",
                              f"--log-error={log}"] + root, log)
        client = ["mariadb", "--no-defaults", f"--socket={sock}", "-uroot"]
        wait_for("MariaDB", lambda: subprocess.run(client + ["-e", "SELECT 1"], capture_output=True).returncode == 0,
                 proc=mysqld, log=log)
        self.times["mariadb"] = time.monotonic() - t0
        # The database and its user, then Debian's script (it sources its
        # tables and stored procedures by absolute path).
        subprocess.run(client, check=True, text=True, input="CREATE DATABASE tango; "
                       "CREATE USER 'tango'@'127.0.0.1' IDENTIFIED BY 'tango'; "
                       "GRANT ALL ON tango.* TO 'tango'@'127.0.0.1';")
        with open(TANGO_DB_SCRIPT) as script:
            subprocess.run(client + ["tango"], check=True, stdin=script, stdout=subprocess.DEVNULL)
        self.times["tango_db_created"] = time.monotonic() - t0

        db_port = free_port()
        self.tango_host = f"127.0.0.1:{db_port}"
        env = dict(os.environ, MYSQL_USER="tango", MYSQL_PASSWORD="tango", MYSQL_HOST=f"127.0.0.1:{self.mysql_port}",
                   TANGO_HOST=self.tango_host)
        log = os.path.join(self.dir, "databaseds.log")
        ds = self._spawn([DATABASEDS, "2", "-ORBendPoint", f"giop:tcp:127.0.0.1:{db_port}"], log, env)
        os.environ["TANGO_HOST"] = self.tango_host
        import tango
        wait_for("DataBaseds", lambda: tango.Database("127.0.0.1", db_port).get_info() is not None, proc=ds, log=log)
        self.db = tango.Database("127.0.0.1", db_port)
        self.times["databaseds"] = time.monotonic() - t0
        return self

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
        for p in reversed(self.procs):
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if os.environ.get("KV6420_KEEP_TANGO_DIR") is None:
            shutil.rmtree(self.dir, ignore_errors=True)

    def _spawn(self, argv, log, env=None):
        with open(log, "ab") as out:
            p = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, env=env, start_new_session=True)
        self.procs.append(p)
        return p

    # ---- kv6420-tango servers

    def register(self, instance, devices, properties=None):
        """devices: {name: {property: value}}; the server kv6420-tango/INSTANCE."""
        import tango
        server = f"kv6420-tango/{instance}"
        for name, props in devices.items():
            info = tango.DbDevInfo()
            info.name, info._class, info.server = name, "KV6420Card", server
            self.db.add_device(info)
            if props:
                self.db.put_device_property(name, {k: [str(v)] for k, v in props.items()})
        return server

    def start_server(self, instance, sim="cards=2", extra_env=None, wait=True):
        """Starts kv6420-tango INSTANCE on simulated cards; returns the process."""
        env = dict(os.environ, TANGO_HOST=self.tango_host, KV6420_PCI="sim", KV6420_SIM=sim)
        env.update(extra_env or {})
        self.starts = getattr(self, "starts", 0) + 1
        log = os.path.join(self.dir, f"server-{instance}-{self.starts}.log")
        t0 = time.monotonic()
        proc = self._spawn([self.server_program, instance], log, env)
        self.servers[instance] = (proc, log)
        if wait:
            wait_for(f"kv6420-tango {instance}", lambda: "Ready to accept request" in open(log, errors="replace").read(),
                     proc=proc, log=log)
            self.times[f"server {instance}"] = time.monotonic() - t0
        return proc

    def stop_server(self, instance, kill=False):
        proc, _ = self.servers.pop(instance)
        if kill:
            proc.kill()
        else:
            proc.terminate()
        proc.wait(timeout=30)
        return proc.returncode

    def server_log(self, instance):
        return _tail(self.servers[instance][1])
