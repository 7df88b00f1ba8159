"""Fault scenarios reuse the functional tests' servers and fixtures: real Redis and MariaDB started here,
the built service, the back-office stand-in."""
import importlib.util
import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
FUNCTIONAL = os.path.join(os.path.dirname(HERE), "functional")
sys.path.insert(0, FUNCTIONAL)
sys.path.insert(0, HERE)

_spec = importlib.util.spec_from_file_location("functional_conftest", os.path.join(FUNCTIONAL, "conftest.py"))
_functional = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_functional)

redis_server = _functional.redis_server
mariadb_server = _functional.mariadb_server
start_basquin = _functional.start_basquin
store_env = _functional.store_env
schema = _functional.schema

# Household 70 of the account fixtures (food bank 7, online orders on): member 700 "ada".
ADA = 700
GLOBAL_LIMIT_KEY = "foodbank:client:ratelimiter:limit:global"


def seed_redis(r):
    """What a scenario's Redis needs before the load: no per-address limit in the way of the load."""
    r.set(GLOBAL_LIMIT_KEY, "1000000")
    r.set("foodbank:client:ratelimiter:limit:UnathenticatedEmailRateLimiter", "1000000")


@pytest.fixture
def redis_client(redis_server):
    import redis as redislib
    r = redislib.Redis(host="127.0.0.1", port=redis_server.port, socket_timeout=5)
    r.flushall()
    seed_redis(r)
    return r
