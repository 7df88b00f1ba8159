"""Many idle connections and a client that sends its headers one byte a second: memory stays bounded,
new clients are served, and both are cut at the read deadline (30 s from the accept)."""
import resource
import socket
import threading
import time

from faultlib import report, rss_kib, wait_until

READ_DEADLINE = 30
WANTED_IDLE = 10000


def descriptors_for_test():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def slow_header_client(port, result):
    """One byte a second of a request that never ends; notes when the server closed the connection."""
    s = socket.create_connection(("127.0.0.1", port))
    started = time.monotonic()
    text = b"GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 200
    try:
        for byte in text:
            s.sendall(bytes([byte]))
            s.settimeout(1.0)
            try:
                got = s.recv(4096)
            except socket.timeout:
                continue
            if got:
                result["answer"] = got.split(b"\r\n", 1)[0].decode()
            break
    except OSError:
        pass
    result["closed_after"] = time.monotonic() - started
    s.close()


def closed_by_server(conn):
    conn.setblocking(False)
    try:
        return conn.recv(1) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def test_idle_connections_and_a_slow_header_client(start_basquin, store_env, schema, redis_client):
    b = start_basquin(env=store_env)
    import requests
    assert requests.get(b.url + "/health").status_code == 200
    rss_before = rss_kib(b.proc.pid)
    count = min(WANTED_IDLE, descriptors_for_test() - 200)
    slow = {}
    slow_thread = threading.Thread(target=slow_header_client, args=(b.port, slow), daemon=True)
    slow_thread.start()
    opened_at = time.monotonic()
    idle = [socket.create_connection(("127.0.0.1", b.port)) for _ in range(count)]
    try:
        time.sleep(1)
        rss_idle = rss_kib(b.proc.pid)
        # New clients are served while the idle ones are held.
        served = [requests.get(b.url + "/health", timeout=10).status_code for _ in range(20)]
        assert served == [200] * 20
        r = requests.get(b.url + "/no/such/route", timeout=10)
        assert r.status_code == 404
        # Nobody is cut early, everybody by the deadline (generous for a busy machine).
        assert not any(closed_by_server(c) for c in idle[:50])
        slow_thread.join(READ_DEADLINE + 15)
        assert READ_DEADLINE - 1 <= slow["closed_after"] <= READ_DEADLINE + 10, slow
        assert wait_until(lambda: all(closed_by_server(c) for c in idle), max(1, opened_at + READ_DEADLINE + 10 - time.monotonic()), step=0.5)
        closed_at = time.monotonic() - opened_at
    finally:
        for c in idle:
            c.close()
    # the cut slow request leaves its access record with 408
    assert b.wait_for(lambda r: r.get("msg") == "HTTP request" and r.get("status") == 408, timeout=5)
    assert requests.get(b.url + "/health", timeout=10).status_code == 200
    rss_after = rss_kib(b.proc.pid)
    per_conn = (rss_idle - rss_before) / count
    # a held connection costs its buffers, not a thread or a copy of the request
    assert per_conn < 64, per_conn
    report("idle connections", connections=count, rss_before_kib=rss_before, rss_idle_kib=rss_idle,
           rss_after_kib=rss_after, kib_per_connection=round(per_conn, 1),
           slow_client_cut_after_s=round(slow["closed_after"], 1), idle_all_closed_after_s=round(closed_at, 1))
