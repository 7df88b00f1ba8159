"""GET /health answers for both shared stores."""
import requests

from harness import free_port


def test_healthy_when_both_stores_answer(start_basquin, store_env):
    b = start_basquin(env=store_env)
    r = requests.get(b.url + "/health")
    assert (r.status_code, r.text) == (200, "")
    assert "X-Frame-Options" not in r.headers
    assert b.access_record("/health")["route"] == "/health"
    assert requests.post(b.url + "/health").status_code == 404


def test_redis_down_is_reported_first_and_the_database_is_not_asked(start_basquin, store_env):
    env = dict(store_env, redisAddr=f"127.0.0.1:{free_port()}",
               VOLUNTEER_HOURS_DB_URL=f"tcp(127.0.0.1:{free_port()})")
    b = start_basquin(env=env)
    r = requests.get(b.url + "/health")
    assert (r.status_code, r.text) == (500, "")
    b.access_record("/health")
    msgs = [x["msg"] for x in b.records]
    assert any(m.startswith("Pod is unhealthy. Redis error: ") for m in msgs)
    assert not any(m.startswith("Pod is unhealthy. Databse error") for m in msgs)


def test_database_down(start_basquin, store_env):
    b = start_basquin(env=dict(store_env, VOLUNTEER_HOURS_DB_URL=f"tcp(127.0.0.1:{free_port()})"))
    r = requests.get(b.url + "/health")
    assert (r.status_code, r.text) == (500, "")
    b.wait_for(lambda x: x.get("msg", "").startswith("Pod is unhealthy. Databse error: "))
