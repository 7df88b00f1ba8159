"""Redis killed under load and started again 5 s later: the per-address limit lets requests through, the
session gate answers 401, /health 500; every route is back to normal soon after Redis returns, without a
restart of the service."""
import hashlib
import os
import signal
import time

import pytest

from conftest import ADA, seed_redis
from faultlib import Load, Route, check_outage, report, rss_kib, session

OUTAGE = 5.0


@pytest.fixture
def service(start_basquin, store_env, schema, redis_client):
    env = dict(store_env, redisDialTimeout="500ms", redisReadTimeout="1s", redisWriteTimeout="1s")
    return start_basquin(env=env)


def test_redis_killed_and_restarted(service, redis_server, redis_client):
    b = service
    token = session(redis_client, ADA)
    routes = [Route("health", "GET", "/health"),
              Route("me", "GET", "/api/me", headers={"larderlyClientToken": token}),
              Route("checkUsername", "GET", "/api/checkUsername", params={"username": "nobody-here"}),
              Route("notFound", "GET", "/no/such/route")]
    normal = {"health": {200}, "me": {200}, "checkUsername": {200}, "notFound": {404}}
    during_expected = {"health": {500}, "me": {401}, "checkUsername": {200}, "notFound": {404}}

    with Load(b.url, routes, rate=4) as load:
        time.sleep(3)
        killing = time.monotonic()
        os.kill(redis_server.proc.pid, signal.SIGKILL)
        redis_server.proc.wait(5)
        killed = time.monotonic()
        time.sleep(OUTAGE)
        redis_server.start()
        # Redis kept nothing: the operator's limits and the session come back as they were.
        seed_redis(redis_client)
        redis_client.set("foodbank:client:tokens:" + hashlib.sha256(token.encode()).hexdigest(), str(ADA), ex=3600)
        returned = time.monotonic()
        time.sleep(6)

    assert b.proc.poll() is None, "the service died"
    before, during, after, recovery = check_outage(load, normal, during_expected, killing - 1,
                                                   (killed + 0.5, returned - 0.2), returned)
    # None waited on the dead store past its bounds.
    assert max(r[2] for r in load.records) < 5, load.summary()
    assert max(recovery.values()) < 3.0, recovery
    assert b.wait_for(lambda r: r.get("msg", "").startswith("Pod is unhealthy. Redis error:"))
    assert b.wait_for(lambda r: r.get("msg", "").startswith("Error incrementing request count, allowing request."))
    report("redis outage", before=before, during=during, after=after, recovery_s=recovery,
           p99_notFound_before=before["notFound"]["p99_s"], p99_notFound_during=during["notFound"]["p99_s"],
           rss_kib=rss_kib(b.proc.pid))
