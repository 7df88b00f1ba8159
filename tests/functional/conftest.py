import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import Basquin, MariaDbServer, RedisServer  # noqa: E402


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
