"""One primary of a Redis Cluster killed under load: the one serving this client's global limiter count and
its session. Until its replica has taken over, requests that meet the lost slots get the Redis outage
answers (the limiter lets them through, the session gate answers 401, /health 500) or normal ones; soon
after the promotion every route answers normally again, without a restart of the service."""
import hashlib
import os
import secrets
import signal
import time

import pytest
import redis as redislib
from redis.crc import key_slot

from conftest import ADA, seed_redis
from faultlib import Load, Route, check_outage, report, rss_kib, wait_until
from harness import RedisCluster

# The global limiter's count for requests from loopback: every route pays it.
LIMITER_COUNT_KEY = "foodbank:client:ratelimiter:global:127.0.0.1"
FAIL_OPEN = "Error incrementing request count, allowing request."


def slot(key):
    return key_slot(key.encode())


class SlotWriter:
    """Writes each key on the primary serving its slot and waits until that primary's replica has it too,
    so the data outlives the primary."""

    def __init__(self, cluster):
        self.cluster = cluster

    def set(self, key, value, ex=None):
        host, port = self.cluster.primary_of(slot(key)).rsplit(":", 1)
        r = redislib.Redis(host=host, port=int(port), socket_timeout=5)
        r.set(key, value, ex=ex)
        assert r.execute_command("WAIT", 1, 5000) == 1


@pytest.fixture
def cluster():
    # A short node time-out: the replica takes over a second or two after its primary dies.
    c = RedisCluster(3, 1, node_timeout_ms=1000)
    yield c
    c.close()


@pytest.fixture
def scene(start_basquin, store_env, schema, cluster):
    """The service in cluster mode, the primary to kill, its replica and a session stored on that primary."""
    writer = SlotWriter(cluster)
    seed_redis(writer)
    victim = cluster.primary_of(slot(LIMITER_COUNT_KEY))
    while True:
        token = secrets.token_hex(32)
        session_key = "foodbank:client:tokens:" + hashlib.sha256(token.encode()).hexdigest()
        if cluster.primary_of(slot(session_key)) == victim:
            break
    writer.set(session_key, str(ADA), ex=3600)
    env = dict(store_env, redisAddr=None, redisClusterAddrs=";".join(cluster.addresses),
               redisDialTimeout="500ms", redisReadTimeout="1s", redisWriteTimeout="1s")
    return start_basquin(env=env), victim, cluster.replicas_of(victim)[0], token


def test_redis_cluster_primary_fails_over(scene, cluster):
    b, victim, replica, token = scene
    survivors = [a for a in cluster.addresses if a != victim]
    routes = [Route("health", "GET", "/health"),
              Route("me", "GET", "/api/me", headers={"larderlyClientToken": token}),
              Route("checkUsername", "GET", "/api/checkUsername", params={"username": "nobody-here"}),
              Route("notFound", "GET", "/no/such/route")]
    normal = {"health": {200}, "me": {200}, "checkUsername": {200}, "notFound": {404}}
    outage = {"health": {500}, "me": {401}, "checkUsername": {200}, "notFound": {404}}

    def promoted():
        # The replica took over and every surviving node agrees the lost slots are its own.
        return ("role:master" in cluster.cli(replica, "INFO", "replication")
                and all(cluster.state(a) == "ok" and cluster.primary_of(slot(LIMITER_COUNT_KEY), a) == replica
                        for a in survivors))

    def fail_opens():
        return sum(1 for r in list(b.records) if r.get("msg", "").startswith(FAIL_OPEN))

    with Load(b.url, routes, rate=4) as load:
        time.sleep(3)
        killing = time.monotonic()
        node = cluster.node(victim)
        os.kill(node.proc.pid, signal.SIGKILL)
        node.proc.wait(5)
        killed = time.monotonic()
        assert wait_until(promoted, 20), "the replica was not promoted"
        took_over = time.monotonic()
        time.sleep(3)
        fail_opens_settled = fail_opens()
        settled_at = time.monotonic()
        time.sleep(3)

    assert b.proc.poll() is None, "the service died"
    during_allowed = {route: normal[route] | outage[route] for route in normal}
    before, during, after, recovery = check_outage(load, normal, during_allowed, killing - 1, (killed, took_over),
                                                   took_over)
    # None waited on the dead node past its bounds.
    assert max(r[2] for r in load.records) < 5, load.summary()
    assert max(recovery.values()) < 3.0, recovery
    # The limiter met the dead primary, and counts in Redis again once its replica serves the slot.
    assert fail_opens_settled > 0
    assert fail_opens() == fail_opens_settled, "the limiter still fails open after the promotion"
    report("redis cluster fail-over", before=before, during=during, after=after, recovery_s=recovery,
           promotion_s=round(took_over - killed, 2), fail_opens=fail_opens_settled,
           requests_after_settled=len(load.window(since=settled_at)),
           p99_notFound_before=before["notFound"]["p99_s"], p99_notFound_during=during["notFound"]["p99_s"],
           rss_kib=rss_kib(b.proc.pid))
