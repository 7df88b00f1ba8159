"""Login, lockout, the session gate and /api/me, against real Redis and MariaDB."""
import hashlib
import json
import statistics
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
import requests


@pytest.fixture
def service(start_basquin, store_env, schema, redis_client):
    return start_basquin(env=dict(store_env, clientServerURL="client.example.org"))


def login(b, name, password, **kw):
    started = time.monotonic()
    r = requests.get(b.url + "/api/login", auth=(name, password), **kw)
    return r, time.monotonic() - started


def msgs(b):
    return [r.get("msg") for r in b.records]


def logins_at_once(b, credentials):
    """Every (name, password) sent at the same time; the (response, seconds) pairs in the same order."""
    with ThreadPoolExecutor(len(credentials)) as pool:
        return list(pool.map(lambda c: login(b, *c), credentials))


ATTEMPTS = "foodbank:clientLoginAttempts:"


def test_login_by_user_name_or_email_opens_a_session(service, redis_client):
    for name in ("ada", "ada@example.org"):
        r, took = login(service, name, "demo-password")
        assert r.status_code == 200 and took >= 0.3
        token = r.text
        assert len(token) == 64 and all(c in "0123456789abcdef" for c in token)
        cookie = r.headers["Set-Cookie"]
        assert cookie == (f"larderlyClientToken={token}; Path=/; Domain=client.example.org; Max-Age=10800; Secure")
        assert r.headers["X-Frame-Options"] == "DENY"
        # kept hashed: the raw token is nowhere in Redis, nor in the logs
        key = "foodbank:client:tokens:" + hashlib.sha256(token.encode()).hexdigest()
        assert redis_client.get(key) == b"700"
        assert 10790 <= redis_client.ttl(key) <= 10800
        assert not any(token.encode() in k or token.encode() in (redis_client.get(k) or b"")
                       for k in redis_client.keys("*") if redis_client.type(k) == b"string")
    time.sleep(0.05)
    assert not any(token in line for line in service.lines)


@pytest.mark.parametrize("header,status", [
    (None, 400),
    ("Basic " + "YWRh", 400),          # "ada": no colon
    ("Basic !!!", 400),
    ("Bearer abc", 400),
])
def test_unusable_credentials_are_400_after_the_floor(service, header, status):
    headers = {} if header is None else {"Authorization": header}
    started = time.monotonic()
    r = requests.get(service.url + "/api/login", headers=headers)
    assert r.status_code == status and r.text == "" and time.monotonic() - started >= 0.3
    service.wait_for(lambda x: x.get("msg") == "Auth header missing for login attempt")


def test_wrong_password_and_unknown_names_are_counted(service, redis_client):
    r, took = login(service, "ada", "wrong")
    assert (r.status_code, r.text) == (401, "") and took >= 0.3
    assert redis_client.get("foodbank:clientLoginAttempts:ada") == b"1"
    assert 890 <= redis_client.ttl("foodbank:clientLoginAttempts:ada") <= 900
    r, _ = login(service, "nobody", "x")
    assert r.status_code == 401
    assert redis_client.get("foodbank:clientLoginAttempts:nobody") == b"1"
    assert any(m.startswith("Error verifying password. Error ") for m in msgs(service))


@pytest.mark.parametrize("password", [
    "demo-password:extra",   # everything after the first colon is the password
    "demo-password\0",       # the hashing library would stop at the NUL
    "demo-password\0extra",
])
def test_passwords_that_only_begin_with_the_right_one(service, schema, redis_client, password):
    r, _ = login(service, "ada", password)
    assert r.status_code == 401
    assert redis_client.get(ATTEMPTS + "ada") == b"1"


@pytest.mark.parametrize("stored,spellings,other,password", [
    # the table compares names without regard to letter case or trailing blanks
    ("bo", ["BO", "Bo", "bO", "bo ", "BO ", "bo   "], "bo@example.org", "second-password"),
    ("ada@example.org", ["ADA@example.org", "Ada@Example.org", "ada@EXAMPLE.ORG", "ada@example.org ",
                         "ADA@EXAMPLE.ORG  ", "aDa@example.org"], "ada", "demo-password"),
])
def test_respelled_names_share_the_account_lockout(service, redis_client, stored, spellings, other, password):
    assert all(r.status_code == 401 for r, _ in logins_at_once(service, [(s, "wrong") for s in spellings]))
    assert redis_client.get(ATTEMPTS + stored) == b"6"
    assert 890 <= redis_client.ttl(ATTEMPTS + stored) <= 900
    assert redis_client.get(ATTEMPTS + spellings[0]) == b"1"  # the name as typed keeps its own count
    # every spelling is locked now, the right password too, and nothing more is counted
    fresh = [stored, stored + "    ", stored.capitalize() + " "]
    assert all(r.status_code == 401 for r, _ in logins_at_once(service, [(s, password) for s in fresh]))
    service.wait_for(lambda x: x.get("msg") == "Client is locked out")
    assert redis_client.get(ATTEMPTS + stored) == b"6"
    assert redis_client.get(ATTEMPTS + fresh[1]) is None and redis_client.get(ATTEMPTS + fresh[2]) is None
    # the account's other name counts apart and still logs in, in any spelling
    assert login(service, other, password)[0].status_code == 200
    assert login(service, other.upper(), password)[0].status_code == 200


def test_unknown_names_take_as_long_as_known_ones(start_basquin, store_env, schema, redis_client):
    # One hashing thread, kept busy: the answers then leave in hashing order, past the 300 ms floor.
    b = start_basquin(env=dict(store_env, BASQUIN_BLOCKING_THREADS="1"))
    ada_hash = "$2a$10$abcdefghijklmnopqrstuumOX3wqKQuHY/PTmnb0O6AUk/AWAuQ1W"
    schema.sql("".join(
        f"INSERT IGNORE INTO members (id, FamilyID, FirstName, email) VALUES ({7200 + i}, 70, 'T', 't{i}@example.org');"
        f"INSERT IGNORE INTO clientDetail (memberID, userName, passwordHash) VALUES ({7200 + i}, 'timing{i}', '{ada_hash}');"
        for i in range(12)))
    with ThreadPoolExecutor(6) as filler:
        queued = [filler.submit(login, b, f"timing{i}", "wrong") for i in range(6)]
        time.sleep(0.1)
        pairs = [(f"timing{6 + i}", f"nobody{i}") for i in range(6)]
        timed = logins_at_once(b, [(n, "wrong") for pair in pairs for n in pair])
        for f in queued:
            assert f.result()[0].status_code == 401
    assert all(r.status_code == 401 for r, _ in timed)
    known = statistics.median(t for _, t in timed[0::2])
    unknown = statistics.median(t for _, t in timed[1::2])
    assert unknown > 0.7 * known, (known, unknown)
    assert redis_client.get(ATTEMPTS + "nobody0") == b"1"


def test_lockout_after_six_failures_and_its_end(service, redis_client):
    for _ in range(5):
        assert login(service, "bo", "wrong")[0].status_code == 401
    assert login(service, "bo", "second-password")[0].status_code == 200  # five do not lock
    assert login(service, "bo", "wrong")[0].status_code == 401            # the sixth failure locks
    r, _ = login(service, "bo", "second-password")
    assert r.status_code == 401
    service.wait_for(lambda x: x.get("msg") == "Client is locked out")
    assert redis_client.get("foodbank:clientLoginAttempts:bo") == b"6"     # locked attempts are not counted
    # the email is counted apart from the user name
    assert login(service, "bo@example.org", "second-password")[0].status_code == 200
    redis_client.pexpire("foodbank:clientLoginAttempts:bo", 1)
    time.sleep(0.05)
    assert login(service, "bo", "second-password")[0].status_code == 200


def test_redis_down_refuses_every_login(start_basquin, store_env, schema, redis_client):
    b = start_basquin(env=dict(store_env, redisAddr="127.0.0.1:1"))
    assert login(b, "ada", "demo-password")[0].status_code == 401
    b.wait_for(lambda x: x.get("msg", "").startswith("Error checking if client is locked out, assuming true."))


def test_session_from_header_or_cookie(service):
    token = login(service, "ada", "demo-password")[0].text
    me = requests.get(service.url + "/api/me", headers={"larderlyClientToken": token})
    assert me.status_code == 200
    assert me.headers["Content-Type"] == "application/json; charset=utf-8"
    assert list(json.loads(me.text)) == ["id", "first_name", "last_name", "family_id", "user_name", "email",
                                         "email_alerts", "email_verification_code"]
    assert json.loads(me.text) == {"id": 700, "first_name": "Ada <3", "last_name": "", "family_id": 70,
                                   "user_name": "ada", "email": "ada@example.org", "email_alerts": True,
                                   "email_verification_code": ""}
    assert "\\u003c3" in me.text and "$2a$" not in me.text
    # a stale header with a valid cookie passes, without a log line for the missing session
    me = requests.get(service.url + "/api/me", headers={"larderlyClientToken": "0" * 64},
                      cookies={"larderlyClientToken": token})
    assert me.status_code == 200
    assert not any(m.startswith("Error getting client via") for m in msgs(service))


def test_no_session_is_401(service, redis_client):
    r = requests.get(service.url + "/api/me")
    assert (r.status_code, r.text) == (401, "")
    service.wait_for(lambda x: x.get("msg") == "Error getting token cookie. Error named cookie not present")
    r = requests.get(service.url + "/api/me", cookies={"larderlyClientToken": "f" * 64})
    assert r.status_code == 401


def test_session_of_a_deleted_account(service, schema, redis_client):
    schema.sql("INSERT INTO members (id, FamilyID, FirstName, email) VALUES (799, 70, 'Gone', 'gone@example.org');")
    token = "ab" * 32
    redis_client.set("foodbank:client:tokens:" + hashlib.sha256(token.encode()).hexdigest(), "799", ex=60)
    r = requests.get(service.url + "/api/me", cookies={"larderlyClientToken": token})
    assert r.status_code == 401
    service.wait_for(lambda x: x.get("msg", "").startswith("Error getting client via cookie, error "))


@pytest.mark.parametrize("server_url,domain,secure", [
    ("https://dev.example.org", None, False),   # a scheme makes no domain; "dev" drops Secure
    ("client.example.org", "client.example.org", True),
    ("DEV.example.org", "DEV.example.org", True),
    ("", None, True),
    ("10.1.2.3", "10.1.2.3", True),
])
def test_cookie_attributes(start_basquin, store_env, schema, redis_client, server_url, domain, secure):
    b = start_basquin(env=dict(store_env, clientServerURL=server_url))
    r, _ = login(b, "ada", "demo-password")
    cookie = r.headers["Set-Cookie"]
    parts = cookie.split("; ")
    assert parts[0] == "larderlyClientToken=" + r.text and "Path=/" in parts and "Max-Age=10800" in parts
    assert (f"Domain={domain}" in parts) if domain else not any(p.startswith("Domain=") for p in parts)
    assert ("Secure" in parts) == secure
    assert "HttpOnly" not in cookie and "SameSite" not in cookie


def test_clients_that_hang_up_during_login_leave_the_service_standing(service):
    import base64
    import socket
    auth = base64.b64encode(b"ada:demo-password").decode()
    for _ in range(8):
        s = socket.create_connection(("127.0.0.1", service.port))
        s.sendall(f"GET /api/login HTTP/1.1\r\nHost: x\r\nAuthorization: Basic {auth}\r\n\r\n".encode())
        s.close()
    time.sleep(1.0)
    assert login(service, "ada", "demo-password")[0].status_code == 200
    assert not any(r.get("msg") == "Panic recovered" for r in service.records)
