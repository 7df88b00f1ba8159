"""What the fault scenarios share: a small open-loop load generator with per-route records, a neighbour that
accepts connections and never answers, and readings of the service process (RSS, descriptors)."""
import concurrent.futures
import hashlib
import os
import secrets
import socket
import threading
import time

import requests


class Route:
    """One kind of request the load sends: a name for the figures, then what requests.request takes."""

    def __init__(self, name, method, path, headers=None, params=None, timeout=60, rate=None):
        self.name = name
        self.rate = rate  # requests per second; the load's rate when None
        self.method = method
        self.path = path
        self.headers = headers or {}
        self.params = params
        self.timeout = timeout


class Load:
    """Sends each route at a steady rate whatever the answers take (open loop), on a bounded pool of
    threads, and keeps (route, start, seconds, status) for every request; status is the exception's
    class name when no answer came."""

    def __init__(self, base_url, routes, rate=4.0, workers=48):
        self.base_url = base_url
        self.routes = routes
        self.rate = rate
        self.records = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._pool = concurrent.futures.ThreadPoolExecutor(max_workers=workers)
        self._threads = []
        self.skipped = 0  # ticks left out because every worker was still busy

    def _one(self, route):
        started = time.monotonic()
        try:
            params = route.params() if callable(route.params) else route.params
            r = requests.request(route.method, self.base_url + route.path, headers=route.headers, params=params,
                                 timeout=route.timeout)
            status = r.status_code
        except requests.RequestException as e:
            status = type(e).__name__
        took = time.monotonic() - started
        with self._lock:
            self.records.append((route.name, started, took, status))

    def _drive(self, route, offset):
        interval = 1.0 / (route.rate or self.rate)
        next_at = time.monotonic() + offset
        busy = []
        while not self._stop.is_set():
            delay = next_at - time.monotonic()
            if delay > 0 and self._stop.wait(delay):
                break
            next_at += interval
            busy = [f for f in busy if not f.done()]
            if len(busy) >= self._pool._max_workers // max(1, len(self.routes)):
                self.skipped += 1
                continue
            busy.append(self._pool.submit(self._one, route))

    def __enter__(self):
        self.started = time.monotonic()
        for i, route in enumerate(self.routes):
            t = threading.Thread(target=self._drive, args=(route, i / (self.rate * len(self.routes))),
                                 daemon=True)
            t.start()
            self._threads.append(t)
        return self

    def stop_sending(self):
        """No new requests; those under way still finish (stop or the with block waits for them)."""
        self._stop.set()

    def stop(self):
        self._stop.set()
        for t in self._threads:
            t.join()
        self._pool.shutdown(wait=True)

    def __exit__(self, *exc):
        self.stop()

    def window(self, route=None, since=None, until=None):
        """Records of the requests started in [since, until)."""
        with self._lock:
            return [r for r in self.records if (route is None or r[0] == route)
                    and (since is None or r[1] >= since) and (until is None or r[1] < until)]

    def statuses(self, route, since=None, until=None):
        out = {}
        for _, _, _, status in self.window(route, since, until):
            out[status] = out.get(status, 0) + 1
        return out

    def p99(self, route, since=None, until=None):
        took = sorted(r[2] for r in self.window(route, since, until))
        if not took:
            return None
        return took[min(len(took) - 1, int(len(took) * 0.99))]

    def worst(self, route, since=None, until=None):
        took = [r[2] for r in self.window(route, since, until)]
        return max(took) if took else None

    def summary(self, since=None, until=None):
        """Per route: count, statuses, p99 and worst seconds; printed by every scenario."""
        out = {}
        for route in self.routes:
            recs = self.window(route.name, since, until)
            if recs:
                out[route.name] = {"n": len(recs), "statuses": self.statuses(route.name, since, until),
                                   "p99_s": round(self.p99(route.name, since, until), 3),
                                   "max_s": round(self.worst(route.name, since, until), 3)}
        return out


def first_normal_after(load, route, expected, since):
    """Start time of the first request after `since` from which every later one of the route answered one
    of the expected statuses; None when the route never settled."""
    recs = sorted(load.window(route, since=since), key=lambda r: r[1])
    settled = None
    for _, started, _, status in recs:
        if status in expected:
            if settled is None:
                settled = started
        else:
            settled = None
    return settled


def check_outage(load, normal, outage, before_until, during, returned):
    """The answers around a store outage, per route: only `normal` statuses before `before_until`, only
    `outage` ones in the `during` window (since, until), and from some request after `returned` on only normal
    ones again; every request got an answer. Gives the figures before, during and after, and each route's
    seconds from `returned` to the first request from which it stayed normal."""
    since, until = during
    figures = (load.summary(until=before_until), load.summary(since=since, until=until),
               load.summary(since=returned))
    recovery = {}
    for route in normal:
        assert set(load.statuses(route, until=before_until)) <= normal[route], figures[0]
        assert set(load.statuses(route, since=since, until=until)) <= outage[route], figures[1]
        settled = first_normal_after(load, route, normal[route], since=returned)
        assert settled is not None, (route, figures[2])
        recovery[route] = round(max(0.0, settled - returned), 2)
    assert all(isinstance(r[3], int) for r in load.records), load.summary()
    return (*figures, recovery)


class HangingServer:
    """A neighbour that accepts connections and never answers; counts what it accepted and what is still
    open, so a test can tell a pile-up or a leak from bounded waiting."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1024)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        self.peak_open = 0
        self._open = set()
        self._lock = threading.Lock()
        self._closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self._closed:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self._lock:
                self.accepted += 1
                self._open.add(conn)
                self.peak_open = max(self.peak_open, len(self._open))
            threading.Thread(target=self._drain, args=(conn,), daemon=True).start()

    def _drain(self, conn):
        try:
            while conn.recv(65536):
                pass
        except OSError:
            pass
        with self._lock:
            self._open.discard(conn)
        conn.close()

    @property
    def open_now(self):
        with self._lock:
            return len(self._open)

    def close(self):
        self._closed = True
        self.sock.close()
        with self._lock:
            conns = list(self._open)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def closed_port():
    """A loopback port nothing listens on: connections are refused."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return None


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def session(redis_client, member, ttl=3600):
    """A session token for the member, stored as a login stores it (hashed)."""
    token = secrets.token_hex(32)
    redis_client.set("foodbank:client:tokens:" + hashlib.sha256(token.encode()).hexdigest(), str(member), ex=ttl)
    return token


def wait_until(predicate, timeout, step=0.05):
    until = time.monotonic() + timeout
    while time.monotonic() < until:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def report(name, **figures):
    """One line per scenario with its figures, for scripts/faults' output."""
    print(f"\n[{name}] " + " ".join(f"{k}={v}" for k, v in figures.items()), flush=True)
