"""The global per-address limit in front of every request, shared through Redis."""
import time

import redis as redislib
import requests


def test_twenty_first_request_in_a_second_is_refused(start_basquin, redis_server):
    r = redislib.Redis(host="127.0.0.1", port=redis_server.port)
    r.flushall()
    b = start_basquin(env={"redisAddr": redis_server.address, "skipTLS": "true"})
    with requests.Session() as s:
        answers = [s.get(b.url + "/api/anything") for _ in range(21)]
    assert [a.status_code for a in answers[:20]] == [404] * 20
    refused = answers[20]
    assert refused.status_code == 429 and refused.text == ""
    assert "X-Frame-Options" not in refused.headers
    rec = b.wait_for(lambda x: x.get("msg") == "HTTP request" and x.get("status") == 429)
    assert rec["level"] == "WARN"
    assert r.get("foodbank:client:ratelimiter:limit:global") == b"20"
    assert r.get("foodbank:client:ratelimiter:requestsPerSecond:global") == b"2"


def test_two_instances_count_against_one_bucket(start_basquin, redis_server):
    r = redislib.Redis(host="127.0.0.1", port=redis_server.port)
    r.flushall()
    r.set("foodbank:client:ratelimiter:limit:global", "6")
    env = {"redisAddr": redis_server.address, "skipTLS": "true"}
    one, two = start_basquin(env=env), start_basquin(env=env)
    statuses = []
    for i in range(4):
        statuses.append(requests.get(one.url + "/x").status_code)
        statuses.append(requests.get(two.url + "/x").status_code)
    assert statuses == [404] * 6 + [429] * 2
    assert float(r.get("foodbank:client:ratelimiter:global:127.0.0.1")) == 8


def test_operator_can_raise_the_limit_while_serving(start_basquin, redis_server):
    r = redislib.Redis(host="127.0.0.1", port=redis_server.port)
    r.flushall()
    b = start_basquin(env={"redisAddr": redis_server.address, "skipTLS": "true"})
    r.set("foodbank:client:ratelimiter:limit:global", "1000")
    with requests.Session() as s:
        assert all(s.get(b.url + "/x").status_code == 404 for _ in range(50))


def test_without_redis_every_request_passes(start_basquin):
    b = start_basquin(env={"redisAddr": "127.0.0.1:1", "skipTLS": "true"})
    assert requests.get(b.url + "/x").status_code == 404
    b.wait_for(lambda x: x.get("msg", "").startswith("Error incrementing request count, allowing request."))


def test_instances_sharing_a_bucket_leak_it_quietly(start_basquin, redis_server):
    """Two instances, one hot address: the one that loses the leak lock says nothing and leaves the key to
    the other for a while instead of asking Redis again on every request."""
    r = redislib.Redis(host="127.0.0.1", port=redis_server.port)
    r.flushall()
    r.set("foodbank:client:ratelimiter:limit:global", "1000000")  # counting, never refusing
    env = {"redisAddr": redis_server.address, "skipTLS": "true"}
    one, two = start_basquin(env=env), start_basquin(env=env)
    r.config_resetstat()
    requests_sent = 0
    until = time.monotonic() + 3.5  # leaks fall due 2 s after a key is first seen
    with requests.Session() as s1, requests.Session() as s2:
        while time.monotonic() < until:
            assert s1.get(one.url + "/x").status_code == 404
            assert s2.get(two.url + "/x").status_code == 404
            requests_sent += 2
    calls = sum(v["calls"] for k, v in r.info("commandstats").items() if k not in ("cmdstat_info",
                                                                                     "cmdstat_config"))
    lines = sum(1 for b in (one, two) for x in b.records if x.get("msg", "").startswith("Error leaking bucket"))
    print(f"{requests_sent} requests, {lines} 'Error leaking bucket' lines, "
          f"{calls / requests_sent:.2f} Redis commands per request")
    assert lines == 0
    assert calls / requests_sent < 4.5  # count, expiry and the two settings; a leak now and then


def test_refusals_say_when_to_retry_and_ipv6_counts_per_network(start_basquin, redis_server):
    r = redislib.Redis(host="127.0.0.1", port=redis_server.port)
    r.flushall()
    r.set("foodbank:client:ratelimiter:limit:global", "2")
    r.set("foodbank:client:ratelimiter:requestsPerSecond:global", "0.25")
    b = start_basquin(env={"redisAddr": redis_server.address, "skipTLS": "true",
                           "TRUSTED_PROXY_CIDRS": "127.0.0.1/32"})

    def from_(address):
        return requests.get(b.url + "/x", headers={"X-Forwarded-For": address})

    assert [from_(a).status_code for a in ("2001:db8:1:2::1", "2001:db8:1:2::2")] == [404, 404]
    refused = from_("2001:db8:1:2:ffff::3")  # a third address of the same /64
    assert refused.status_code == 429 and refused.text == ""
    # (3 - 2 + 1) / 0.25 per second
    assert refused.headers["Retry-After"] == "8"
    assert from_("2001:db8:1:3::1").status_code == 404  # the next /64 has its own bucket
    assert r.get("foodbank:client:ratelimiter:global:2001:db8:1:2::/64") == b"3"
    assert "Retry-After" not in from_("198.51.100.7").headers
