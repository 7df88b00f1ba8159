"""Shared set-up of the signup and recovery tests: the households, a mail server and the service."""
import hashlib
import os
import re

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
LIMITERS = ("UnathenticatedEmailRateLimiter", "emailVerifyCheck", "forgotEndpoints")


def code_hash(address, code):
    return hashlib.sha256(address.encode() + b"\0" + code.encode()).hexdigest()


def mailed_code(mail):
    return re.search(r"\b(\d{6})\b", mail.html()).group(1)


def mailed_reset_token(mail, site="https://clients.example.org"):
    return re.search(re.escape(site) + r"/reset/password\?key=([0-9a-f]{64})\b", mail.html()).group(1)


@pytest.fixture
def households(schema):
    with open(os.path.join(HERE, "fixtures", "signup.sql")) as f:
        schema.sql(f.read())
    return schema


@pytest.fixture
def signup_env(store_env, smtp_server):
    return dict(store_env, **smtp_server.env(VolunteerSMTPSenderAddress="no-reply@example.org"),
                CLIENT_SITE_URL="https://clients.example.org/")


@pytest.fixture
def service(start_basquin, signup_env, households, redis_client, smtp_server):
    """The service with roomy mail and recovery limits (the limit tests set their own)."""
    for name in LIMITERS:
        redis_client.set(f"foodbank:client:ratelimiter:limit:{name}", "100000")
    redis_client.set("foodbank:client:signupTokens:tok80", "80")
    b = start_basquin(env=signup_env)
    b.smtp = smtp_server
    return b


def messages(b):
    return [r.get("msg", "") for r in b.records]
