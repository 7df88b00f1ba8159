"""A stalled Redis or MariaDB (SIGSTOP: sockets stay open, nothing answers) costs each route a bounded
wait, and the service recovers by itself once the store goes on (SIGCONT)."""
import os
import signal
import time

import pytest
import requests

# Short bounds through the ordinary settings, so the test waits seconds, not the production defaults.
REDIS_TIMEOUT = 0.5
DB_TIMEOUT = 1.0
ROUTES = [("GET", "/health", {}), ("GET", "/x", {}), ("GET", "/api/me", {"larderlyClientToken": "a" * 64}),
          ("GET", "/api/login", {"Authorization": "Basic YWRhOndyb25nLXBhc3N3b3Jk"})]  # ada:wrong-password


@pytest.fixture
def service(start_basquin, store_env, schema, redis_client):
    env = dict(store_env, redisReadTimeout=f"{int(REDIS_TIMEOUT * 1000)}ms", redisWriteTimeout="500ms",
               redisDialTimeout="500ms",
               VOLUNTEER_HOURS_DB_SCHEMA="basquin?timeout=1s&readTimeout=1s&writeTimeout=1s")
    return start_basquin(env=env)


def answers_within(b, bound):
    """Every route answered within bound seconds: (method path, status, seconds) each."""
    got = []
    for method, path, headers in ROUTES:
        started = time.monotonic()
        r = requests.request(method, b.url + path, headers=headers, timeout=30)
        took = time.monotonic() - started
        got.append((f"{method} {path}", r.status_code, round(took, 2)))
    print(got)
    assert all(took < bound for _, _, took in got), got
    return got


def healthy_again(b, timeout=10):
    until = time.monotonic() + timeout
    while time.monotonic() < until:
        if requests.get(b.url + "/health", timeout=30).status_code == 200:
            return True
        time.sleep(0.1)
    return False


@pytest.mark.parametrize("store", ["redis", "mariadb"])
def test_a_stalled_store_costs_bounded_time_and_heals(service, redis_server, mariadb_server, store):
    b = service
    assert requests.get(b.url + "/health").status_code == 200
    pid = (redis_server if store == "redis" else mariadb_server).proc.pid
    os.kill(pid, signal.SIGSTOP)
    try:
        # A route makes a few store calls one after the other, each cut at its bound.
        bound = 4 * (REDIS_TIMEOUT if store == "redis" else DB_TIMEOUT) + 1.5
        got = answers_within(b, bound)
        assert dict((route, status) for route, status, _ in got)["GET /health"] == 500
        # Requests keep coming while it stays stalled: no queue builds up behind the stall.
        answers_within(b, bound)
    finally:
        os.kill(pid, signal.SIGCONT)
    assert healthy_again(b)
    assert requests.get(b.url + "/api/login", auth=("ada", "demo-password")).status_code == 200
