import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import Basquin, MariaDbServer, RedisServer  # noqa: E402
from openapi_check import AnswerCheck  # noqa: E402
from smtp_server import smtp_server, smtp_server_factory, smtp_tls_files  # noqa: E402,F401


@pytest.fixture(autouse=True)
def answers_as_documented():
    """Every answer a test receives from the service matches docs/openapi.yaml (see openapi_check)."""
    check = AnswerCheck(harness.SERVICE_PORTS)
    check.install()
    yield check
    check.uninstall()
    if check.problems:
        pytest.fail("answers not as docs/openapi.yaml describes them:\n" + "\n".join(check.problems))


@pytest.fixture(scope="session")
def redis_server():
    server = RedisServer()
    yield server
    server.close()


@pytest.fixture(scope="session")
def mariadb_server():
    server = MariaDbServer()
    yield server
    server.close()


@pytest.fixture
def start_basquin():
    """Starts the service with extra environment variables; every instance is stopped after the test."""
    started = []

    def start(env=None, **kwargs):
        b = Basquin(env=env, **kwargs)
        started.append(b)
        return b

    yield start
    for b in started:
        b.close()


@pytest.fixture
def store_env(redis_server, mariadb_server):
    """Environment for a service that reaches the test Redis and MariaDB."""
    return {"redisAddr": redis_server.address, "skipTLS": "true",
            "VOLUNTEER_HOURS_DB_USER": mariadb_server.user, "VOLUNTEER_HOURS_DB_PASS": mariadb_server.password,
            "VOLUNTEER_HOURS_DB_URL": f"tcp(127.0.0.1:{mariadb_server.port})",
            "VOLUNTEER_HOURS_DB_SCHEMA": mariadb_server.database}


ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.fixture(scope="session")
def schema(mariadb_server):
    """The service's tables, with the account fixtures loaded once."""
    with open(os.path.join(ROOT, "dev", "db", "schema.sql")) as f:
        mariadb_server.sql(f.read())
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "accounts.sql")) as f:
        mariadb_server.sql(f.read())
    return mariadb_server


@pytest.fixture
def redis_client(redis_server):
    import redis as redislib
    r = redislib.Redis(host="127.0.0.1", port=redis_server.port)
    r.flushall()
    r.set("foodbank:client:ratelimiter:limit:global", "100000")
    return r
