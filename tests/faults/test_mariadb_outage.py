"""MariaDB stopped under load and started again: the routes that need it answer 500 (or 401 behind the
session gate) with their log lines and within the pool's bounds, and recover without a restart of the
service; MariaDB never sees more of the service's connections than the pool allows, before or after."""
import time

import pytest

from conftest import ADA
from faultlib import Load, Route, check_outage, report, rss_kib, session, wait_until

POOL_MAX_OPEN = 10  # the main pool's bound


@pytest.fixture
def service(start_basquin, store_env, schema, redis_client):
    env = dict(store_env, VOLUNTEER_HOURS_DB_SCHEMA="basquin?timeout=1s&readTimeout=1s&writeTimeout=1s")
    return start_basquin(env=env)


def service_connections(db):
    """Connections of the service (over TCP; the test's own client comes through the socket)."""
    return int(db.sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE HOST LIKE '127.0.0.1:%'",
                      database="").strip())


def test_mariadb_stopped_and_restarted(service, mariadb_server, redis_client):
    b, db = service, mariadb_server
    token = session(redis_client, ADA)
    routes = [Route("health", "GET", "/health"),
              Route("checkUsername", "GET", "/api/checkUsername", params={"username": "nobody-here"}),
              Route("me", "GET", "/api/me", headers={"larderlyClientToken": token}),
              Route("notFound", "GET", "/no/such/route")]
    normal = {"health": {200}, "checkUsername": {200}, "me": {200}, "notFound": {404}}
    during_expected = {"health": {500}, "checkUsername": {500}, "me": {401}, "notFound": {404}}

    with Load(b.url, routes, rate=4) as load:
        time.sleep(3)
        conns_before = service_connections(db)
        stopping = time.monotonic()
        db.stop()
        stopped = time.monotonic()
        time.sleep(4)
        down_until = time.monotonic()
        db.start()
        returned = time.monotonic()
        time.sleep(8)
        conns_after = service_connections(db)

    assert b.proc.poll() is None, "the service died"
    before, during, after, recovery = check_outage(load, normal, during_expected, stopping - 1,
                                                   (stopped + 0.2, down_until), returned)
    # Connect and statement bounds of 1 s; a request makes at most a few calls.
    worst_during = max(r[2] for r in load.window(since=stopping, until=down_until))
    assert worst_during < 6, during
    assert max(recovery.values()) < 5.0, recovery
    assert 0 < conns_before <= POOL_MAX_OPEN and 0 < conns_after <= POOL_MAX_OPEN, (conns_before, conns_after)
    # Once the load is gone the pool keeps what it may keep idle, no more.
    assert wait_until(lambda: service_connections(db) <= POOL_MAX_OPEN, 5)
    msgs = [r.get("msg", "") for r in b.records]
    for line in ("Pod is unhealthy. Databse error:", "Error verifying username. Error", "Error getting client via"):
        assert any(m.startswith(line) for m in msgs), line
    report("mariadb outage", before=before, during=during, after=after, recovery_s=recovery,
           connections_before=conns_before, connections_after=conns_after,
           p99_notFound_before=before["notFound"]["p99_s"], p99_notFound_during=during["notFound"]["p99_s"],
           rss_kib=rss_kib(b.proc.pid))
