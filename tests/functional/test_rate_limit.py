"""The global per-address limit in front of every request, shared through Redis."""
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
