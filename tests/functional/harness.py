"""Real servers and the built service for black-box tests.

RedisServer and MariaDbServer start redis-server and mariadbd in a temporary folder on a free loopback
port; Basquin starts the built binary with chosen environment variables and collects its JSON log lines.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BIN = os.environ.get("BASQUIN_BIN", os.path.join(ROOT, "build", "basquin"))
# The ports the services started here listen on, while they run (conftest holds their answers to the
# document).
SERVICE_PORTS = set()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, timeout=20.0):
    until = time.monotonic() + timeout
    while time.monotonic() < until:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


class RedisServer:
    def __init__(self, *extra_args):
        self.dir = tempfile.mkdtemp(prefix="basquin-redis-")
        self.port = free_port()
        self.extra_args = list(extra_args)
        self.proc = None
        self.start()

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    def start(self):
        log = open(os.path.join(self.dir, "redis.log"), "ab")
        self.proc = subprocess.Popen(
            ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--dir", self.dir,
             "--save", "", "--appendonly", "no"] + self.extra_args,
            stdout=log, stderr=log)
        if not wait_for_port(self.port):
            self.proc.kill()
            raise RuntimeError("redis-server did not start")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


class RedisCluster:
    """A Redis Cluster on loopback: primaries with their replicas, each node a RedisServer with a bus port of
    its own (port + 10000 may be taken or out of range), joined by redis-cli --cluster create. Ready once every
    node reports the cluster ok and every replica's link to its primary is up."""

    def __init__(self, primaries=3, replicas=1, node_timeout_ms=5000):
        self.nodes = []
        total = primaries * (1 + replicas)
        try:
            for _ in range(total):
                self.nodes.append(RedisServer("--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf",
                                              "--cluster-node-timeout", str(node_timeout_ms),
                                              "--cluster-port", str(free_port())))
            subprocess.run(["redis-cli", "--cluster", "create", *self.addresses, "--cluster-replicas",
                            str(replicas), "--cluster-yes"], check=True, capture_output=True, timeout=60)
            if not self._poll(lambda: all(self.state(a) == "ok" and f"cluster_known_nodes:{total}" in
                                          self.cli(a, "CLUSTER", "INFO") for a in self.addresses)):
                raise RuntimeError("redis cluster did not become ready")
            if not self._poll(lambda: sum("master_link_status:up" in self.cli(a, "INFO", "replication")
                                          for a in self.addresses) == primaries * replicas):
                raise RuntimeError("redis replicas did not link up")
        except BaseException:
            self.close()
            raise

    @staticmethod
    def _poll(predicate, timeout=60.0):
        until = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() > until:
                return False
            time.sleep(0.05)
        return True

    @property
    def addresses(self):
        return [n.address for n in self.nodes]

    def node(self, address):
        return next(n for n in self.nodes if n.address == address)

    def cli(self, address, *args):
        """A command's reply as redis-cli prints it; empty when the node does not answer."""
        host, port = address.rsplit(":", 1)
        r = subprocess.run(["redis-cli", "-h", host, "-p", port, *args], capture_output=True, text=True,
                           timeout=10)
        return r.stdout if r.returncode == 0 else ""

    def state(self, address):
        """cluster_state as the node reports it ("ok", "fail"), None when it does not answer."""
        for line in self.cli(address, "CLUSTER", "INFO").splitlines():
            if line.startswith("cluster_state:"):
                return line.split(":", 1)[1].strip()
        return None

    def nodes_view(self, address):
        """CLUSTER NODES as the node sees it: (id, address, flags, primary id or "-", slot ranges) each."""
        out = []
        for line in self.cli(address, "CLUSTER", "NODES").splitlines():
            f = line.split()
            if len(f) >= 8:
                out.append((f[0], f[1].split("@")[0], f[2].split(","), f[3], f[8:]))
        return out

    def primary_of(self, slot, seen_from=None):
        """Address of the primary serving the slot as a node sees it (the first node by default)."""
        for _, addr, flags, _, ranges in self.nodes_view(seen_from or self.addresses[0]):
            if "master" not in flags:
                continue
            for r in ranges:
                if r.startswith("["):  # a slot being migrated or imported
                    continue
                lo, _, hi = r.partition("-")
                if int(lo) <= slot <= int(hi or lo):
                    return addr
        return None

    def replicas_of(self, address):
        view = self.nodes_view(self.addresses[0])
        primary = next(i for i, a, _, _, _ in view if a == address)
        return [a for _, a, flags, of, _ in view if "slave" in flags and of == primary]

    def close(self):
        for n in self.nodes:
            n.close()


class MariaDbServer:
    """mariadbd with root (password "root") on TCP and an empty database "basquin"."""

    user = "root"
    password = "root"
    database = "basquin"

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="basquin-mariadb-")
        self.port = free_port()
        self.socket = os.path.join(self.dir, "mysqld.sock")
        data = os.path.join(self.dir, "data")
        # temporary tables in a folder of this server's own, apart from the servers other suites set up
        os.makedirs(os.path.join(self.dir, "tmp"), exist_ok=True)
        cmd = ["mariadb-install-db", "--no-defaults", f"--datadir={data}",
               "--auth-root-authentication-method=normal", "--skip-test-db",
               f"--tmpdir={os.path.join(self.dir, 'tmp')}"]
        if os.geteuid() == 0:
            cmd.append("--user=root")
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.proc = None
        self.start()
        self.sql("ALTER USER 'root'@'localhost' IDENTIFIED BY 'root';"
                 "CREATE USER IF NOT EXISTS 'root'@'127.0.0.1';"
                 "ALTER USER 'root'@'127.0.0.1' IDENTIFIED BY 'root';"
                 "GRANT ALL ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;"
                 "CREATE DATABASE IF NOT EXISTS basquin;", database="", password=None)

    def start(self):
        data = os.path.join(self.dir, "data")
        cmd = ["mariadbd", "--no-defaults", f"--datadir={data}", f"--port={self.port}",
               "--bind-address=127.0.0.1", f"--socket={self.socket}",
               f"--pid-file={os.path.join(self.dir, 'mysqld.pid')}", "--skip-log-bin",
               "--innodb-buffer-pool-size=32M", "--skip-name-resolve", f"--tmpdir={os.path.join(self.dir, 'tmp')}"]
        if os.geteuid() == 0:
            cmd.append("--user=root")
        log = open(os.path.join(self.dir, "mariadbd.log"), "ab")
        self.proc = subprocess.Popen(cmd, stdout=log, stderr=log)
        if not wait_for_port(self.port, 60):
            self.proc.kill()
            raise RuntimeError("mariadbd did not start")

    def sql(self, statements, database="basquin", password="root"):
        cmd = ["mariadb", "--no-defaults", f"--socket={self.socket}", "-uroot", "-N", "-B"]
        if password:
            cmd.append(f"-p{password}")
        if database:
            cmd.append(database)
        return subprocess.run(cmd, input=statements, text=True, check=True, capture_output=True).stdout

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(30)

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


class Basquin:
    """The built service in a working folder of its own, its JSON log lines collected as they come."""

    def __init__(self, env=None, dotenv=None, port=None, wait=True):
        # A free port can be taken by another process between our look and the service's bind (the suites
        # run side by side); when the port was ours to choose, the service is started again on another.
        attempts = 1 if port is not None else 3
        for attempt in range(attempts):
            try:
                self._start(env, dotenv, port if port is not None else free_port(), wait)
                return
            except AssertionError:
                lost_port = any("Address already in use" in str(r.get("msg", "")) for r in self.records)
                if not lost_port or attempt == attempts - 1:
                    raise

    def _start(self, env, dotenv, port, wait):
        self.dir = tempfile.mkdtemp(prefix="basquin-run-")
        self.port = port
        self.log_dir = os.path.join(self.dir, "logs")
        if dotenv is not None:
            with open(os.path.join(self.dir, ".env"), "w") as f:
                f.write(dotenv)
        full_env = {"PATH": os.environ.get("PATH", ""), "port": f"127.0.0.1:{self.port}",
                    "BASQUIN_LOG_DIR": self.log_dir, "BASQUIN_THREADS": "2",
                    # the mail relay's port is required at start; tests that send mail point it elsewhere
                    "VolunteerSMTPHost": "127.0.0.1", "VolunteerSMTPPort": "25"}
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TZ"):
            if key in os.environ:
                full_env[key] = os.environ[key]
        full_env.update(env or {})
        full_env = {k: v for k, v in full_env.items() if v is not None}
        self.lines = []
        self.records = []
        self.stderr = []
        self._cond = threading.Condition()
        self.proc = subprocess.Popen([BIN], cwd=self.dir, env=full_env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        SERVICE_PORTS.add(self.port)
        self._readers = [threading.Thread(target=self._read, args=(self.proc.stdout, True), daemon=True),
                         threading.Thread(target=self._read, args=(self.proc.stderr, False), daemon=True)]
        for t in self._readers:
            t.start()
        if wait:
            try:
                self.wait_for(lambda r: r.get("msg") == "HTTP server listening", timeout=20)
            except BaseException:
                self.close()  # nobody else holds it to stop it
                raise

    def _read(self, stream, is_stdout):
        for line in stream:
            with self._cond:
                if is_stdout:
                    self.lines.append(line)
                    try:
                        self.records.append(json.loads(line))
                    except ValueError:
                        pass
                else:
                    self.stderr.append(line)
                self._cond.notify_all()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def wait_for(self, predicate, timeout=10):
        """The first record matching predicate, waiting for it to be written."""
        until = time.monotonic() + timeout
        with self._cond:
            while True:
                for r in self.records:
                    if predicate(r):
                        return r
                left = until - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._readers_alive()):
                    raise AssertionError(f"no matching log record; got {self.records!r} stderr {self.stderr!r}")
                self._cond.wait(min(left, 0.1))

    def _readers_alive(self):
        return any(t.is_alive() for t in self._readers)

    def access_record(self, path, timeout=10):
        return self.wait_for(lambda r: r.get("msg") == "HTTP request" and r.get("path") == path, timeout)

    def stop(self, sig=signal.SIGTERM, timeout=20):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        code = self.proc.wait(timeout)
        for t in self._readers:
            t.join(5)
        return code

    def wait_exit(self, timeout=20):
        code = self.proc.wait(timeout)
        for t in self._readers:
            t.join(5)
        return code

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        SERVICE_PORTS.discard(self.port)
        shutil.rmtree(self.dir, ignore_errors=True)
