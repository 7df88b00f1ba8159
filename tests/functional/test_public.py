"""The guest booking routes against the back-office and site-verify stand-ins and real Redis: food bank IDs,
the order of the gates, the configuration cache, what reaches the back office, and each route's limit."""
import json
import os
import subprocess
import time
import urllib.request

import pytest
import requests

from harness import ROOT, Basquin, free_port, wait_for_port
from standin_backoffice import BackOffice, forget_logs, store_settings

PASSING_SECRET = "1x0000000000000000000000000000000AA"  # the site-verify stand-in passes every token
UNAVAILABLE = {"error": "Booking is temporarily unavailable."}
RATE_LIMITED = {"error": "rate_limited", "retry_after": 3600}


class SiteVerify:
    def __init__(self):
        self.port = free_port()
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "dev", "turnstile", "server.py"),
                                      "--port", str(self.port)], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        if not wait_for_port(self.port):
            raise RuntimeError("the site-verify stand-in did not start")

    def requests(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/_control/requests", timeout=10) as r:
            return json.load(r)["requests"]

    def reset(self):
        urllib.request.urlopen(urllib.request.Request(f"http://127.0.0.1:{self.port}/_control/reset",
                                                      data=b"", method="POST"), timeout=10).read()

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


@pytest.fixture(scope="module")
def backoffice():
    b = BackOffice()
    yield b
    b.close()


@pytest.fixture(scope="module")
def siteverify():
    s = SiteVerify()
    yield s
    s.close()


def settings(redis_server, mariadb_server, backoffice, **extra):
    return dict(store_settings(redis_server, mariadb_server), **backoffice.env(), **extra)


@pytest.fixture(scope="module")
def service(redis_server, mariadb_server, backoffice):
    """The bot check off and no site key; configurations cached for 2 seconds."""
    b = Basquin(env=settings(redis_server, mariadb_server, backoffice, BASQUIN_GUEST_CONFIG_CACHE_SECONDS="2"))
    yield b
    b.close()


@pytest.fixture(scope="module")
def gated(redis_server, mariadb_server, backoffice, siteverify):
    """The bot check on against the site-verify stand-in, with a site key."""
    b = Basquin(env=settings(redis_server, mariadb_server, backoffice, TURNSTILE_ENABLED=" TRUE ",
                             TURNSTILE_SITE_KEY="site-key-1", TURNSTILE_SECRET_KEY=PASSING_SECRET,
                             TURNSTILE_SITEVERIFY_ORIGIN=f"http://127.0.0.1:{siteverify.port}"))
    yield b
    b.close()


@pytest.fixture
def bo(backoffice, siteverify, service, gated, redis_client):
    backoffice.reset()
    siteverify.reset()
    forget_logs(service, gated)
    # the limits are tested on their own; here they stay out of the way
    for name in ("publicBookConfig", "publicBookSendCode", "publicBookVerifyCode", "publicBookSlots",
                 "publicBookBook", "publicAppointmentLookup"):
        redis_client.set(f"foodbank:client:ratelimiter:limit:{name}", "100000")
        redis_client.set(f"foodbank:client:ratelimiter:requestsPerSecond:{name}", "1")
    return backoffice


def post(b, path, body, token=None):
    data = body if isinstance(body, str) or body is None else json.dumps(body)
    headers = {} if token is None else {"X-Turnstile-Token": token}
    return requests.post(b.url + path, data=data, headers=headers)


@pytest.mark.parametrize("fbid,found", [
    ("0", None), ("-3", None), ("abc", None), ("12x", None), ("99999999999999999999", None),
    ("9223372036854775808", None), ("+7", 7), ("007", 7), ("9223372036854775807", 9223372036854775807),
])
def test_food_bank_ids(service, bo, fbid, found):
    r = requests.get(f"{service.url}/api/public/book/{fbid}/slots")
    if found is None:
        assert (r.status_code, r.json()) == (404, {"error": "not_found"})
        assert bo.requests() == []
    else:
        assert [q["query"] for q in bo.requests()] == [f"date=&fbID={found}&type_id="]


def test_a_guest_books_from_code_to_appointment(gated, bo, siteverify):
    """The main path of each route with the check on, and the exact calls the back office receives."""
    neighbour = '{"email": "guest@example.org", "phone": 123456789012345678901234567890, "name": "<G>"}'
    r = post(gated, "/api/public/book/7/send-code", f'{{"neighbour": {neighbour}, "unknown": 1}}', token="tok")
    assert (r.status_code, r.json()) == (200, {"sent": True, "expires_in": 600})
    (code,) = bo.state()["guest_codes"]
    r = post(gated, "/api/public/book/7/verify-code", {"email": "guest@example.org", "code": code["code"]})
    assert r.status_code == 200
    session = r.json()["session_token"]
    day = time.strftime("%Y-%m-%d", time.gmtime(time.time() + 86400))
    r = requests.get(f"{gated.url}/api/public/book/7/slots?type_id=1&date={day}",
                     headers={"X-Guest-Session": session})
    assert r.status_code == 200 and len(r.json()["slots"]) == 6
    when = f"{day}T09:30:00Z"
    r = post(gated, "/api/public/book/7/book", {"session_token": session, "appointment_type_id": 1,
                                                 "scheduled_at_utc": when, "existing_client": {"id": 5}},
             token="tok")
    assert r.status_code == 201 and r.json()["appointment"]["guest"]["email"] == "guest@example.org"
    r = post(gated, "/api/public/appointments/lookup", {"email": "guest@example.org"}, token="tok")
    assert (r.status_code, r.json()) == (200, {"status": "sent"})

    calls = [(q["method"], q["path"], q["query"], q["body"], q["headers"].get("X-Guest-Session"))
             for q in bo.requests()]
    assert calls == [
        ("POST", "/internal/appointments/guest/send-code", "",
         '{"fbID":7,"neighbour":{"email":"guest@example.org","phone":123456789012345678901234567890,'
         '"name":"\\u003cG\\u003e"},"representative":null}', None),
        ("POST", "/internal/appointments/guest/verify-code", "",
         json.dumps({"fbID": 7, "email": "guest@example.org", "code": code["code"]}, separators=(",", ":")), None),
        ("GET", "/internal/appointments/guest/slots", f"date={day}&fbID=7&type_id=1", "", session),
        ("POST", "/internal/appointments/guest/book", "",
         json.dumps({"fbID": 7, "session_token": session, "appointment_type_id": 1, "scheduled_at_utc": when,
                     "existing_client": {"id": 5}}, separators=(",", ":")), None),
        ("POST", "/internal/appointments/magic/lookup", "", '{"email":"guest@example.org"}', None),
    ]
    # each gated route asked the site-verify service once, with the token as sent
    assert [dict(q["form"])["response"] for q in siteverify.requests()] == ["tok", "tok", "tok"]


def test_gate_order(gated, bo, siteverify):
    # send-code: no token is refused before the body is looked at
    r = post(gated, "/api/public/book/7/send-code", "{malformed")
    assert (r.status_code, r.json()) == (403, {"error": "bot_check_failed"})
    # a bad food bank ID is refused before the bot check
    r = post(gated, "/api/public/book/0/book", "{}")
    assert (r.status_code, r.json()) == (404, {"error": "not_found"})
    # verify-code has no bot check: its malformed body is a 400
    r = post(gated, "/api/public/book/7/verify-code", "{malformed")
    assert (r.status_code, r.json()) == (400, {"error": "Invalid request"})
    r = post(gated, "/api/public/appointments/lookup", {"email": "a@example.org"})
    assert (r.status_code, r.json()) == (403, {"error": "bot_check_failed"})
    assert siteverify.requests() == [] and bo.requests() == []


@pytest.mark.parametrize("path,body", [
    ("/api/public/book/7/book", '{"appointment_type_id": "5"}'),
    ("/api/public/book/7/book", ""),
    ("/api/public/book/7/book", '{"session_token": 5}'),
    ("/api/public/book/7/verify-code", '{"code": 123456}'),
    ("/api/public/book/7/send-code", "[]"),
    ("/api/public/appointments/lookup", '{"email": null, "x": }'),
])
def test_unparsable_bodies(gated, bo, path, body):
    r = post(gated, path, body, token="tok")
    assert (r.status_code, r.json()) == (400, {"error": "Invalid request"})
    assert bo.requests() == []
    rec = gated.access_record(path)
    assert rec["status"] == 400 and rec["errors"].startswith("Error #01: ")


def test_slots_without_inputs_still_reach_the_back_office(service, bo):
    r = requests.get(f"{service.url}/api/public/book/7/slots")
    assert (r.status_code, r.json()) == (401, {"error": "invalid_session", "message": "invalid_session"})
    (call,) = bo.requests()
    assert call["query"] == "date=&fbID=7&type_id=" and "X-Guest-Session" not in call["headers"]


def test_config_is_cached_with_the_site_key(service, gated, bo):
    r = requests.get(f"{service.url}/api/public/book/11/config")
    assert r.status_code == 200 and r.json()["turnstile_site_key"] == "" and r.json()["fbID"] == 11
    r2 = requests.get(f"{service.url}/api/public/book/11/config")
    assert r2.text == r.text
    assert len(bo.requests()) == 1

    # the verifier's key replaces one the back office sends; the cached body keeps the remote one
    bo.override(method="GET", path="/internal/appointments/guest/config", status=200,
                body={"turnstile_site_key": "remote", "id": 9007199254740993})
    for _ in range(2):
        r = requests.get(f"{gated.url}/api/public/book/12/config")
        assert r.text == '{"turnstile_site_key":"site-key-1","id":9007199254740993}'
    assert len(bo.requests()) == 2
    r = requests.get(f"{gated.url}/api/public/appointments/lookup/config")
    assert (r.status_code, r.json()) == (200, {"turnstile_site_key": "site-key-1"})


def test_config_after_expiry_is_fetched_again_and_never_served_stale(service, bo):
    assert requests.get(f"{service.url}/api/public/book/13/config").status_code == 200
    time.sleep(2.1)  # the entry's lifetime in this service
    assert requests.get(f"{service.url}/api/public/book/13/config").status_code == 200
    assert len(bo.requests()) == 2

    time.sleep(2.1)
    bo.override(method="GET", path="/internal/appointments/guest/config", status=503, body={}, times=2)
    r = requests.get(f"{service.url}/api/public/book/13/config")
    assert (r.status_code, r.json()) == (502, UNAVAILABLE)
    service.wait_for(lambda x: x.get("msg") == "Appointment service unavailable trying to get the booking config")
    bo.override(method="GET", path="/internal/appointments/guest/config", status=409, body={"error": "Closed"})
    r = requests.get(f"{service.url}/api/public/book/13/config")
    assert (r.status_code, r.json()) == (409, {"error": "Closed", "message": "Closed"})


@pytest.mark.parametrize("status,answer,expected", [
    (409, {"error": "Already booked"}, (409, {"error": "Already booked", "message": "Already booked"})),
    (404, {}, (404, {"error": "That could not be completed.", "message": "That could not be completed."})),
    (500, {}, (502, UNAVAILABLE)),
])
def test_back_office_failures(service, bo, status, answer, expected):
    bo.override(method="POST", path="/internal/appointments/guest/verify-code", status=status, body=answer)
    r = post(service, "/api/public/book/7/verify-code", {"email": "a@example.org", "code": "1"})
    assert (r.status_code, r.json()) == expected


LIMITS = [  # route, limiter, bucket, rate as stored
    ("GET", "/api/public/book/0/config", "publicBookConfig", 20, b"0.016666666666666666"),
    ("POST", "/api/public/book/0/send-code", "publicBookSendCode", 10, b"0.002777777777777778"),
    ("POST", "/api/public/book/0/verify-code", "publicBookVerifyCode", 20, b"0.005555555555555556"),
    ("GET", "/api/public/book/0/slots", "publicBookSlots", 120, b"0.03333333333333333"),
    ("POST", "/api/public/book/0/book", "publicBookBook", 10, b"0.002777777777777778"),
    ("POST", "/api/public/appointments/lookup", "publicAppointmentLookup", 10, b"0.002777777777777778"),
]


def test_each_route_has_its_own_limit(start_basquin, redis_server, mariadb_server, backoffice, redis_client):
    b = start_basquin(env=settings(redis_server, mariadb_server, backoffice))
    session = requests.Session()
    for method, path, name, bucket, rate in LIMITS:
        # bad food bank IDs (and a lookup with a bad body) still count against the limit
        answers = [session.request(method, b.url + path, data="x").status_code for _ in range(bucket)]
        assert answers[:bucket] == [answers[0]] * bucket and answers[0] in (400, 404), name
        r = session.request(method, b.url + path, data="x")
        assert (r.status_code, r.json()) == (429, RATE_LIMITED), name
        # at least one drain interval (1/rate seconds), never past the 300 s a count is kept
        assert min(300, int(1 / float(rate))) <= int(r.headers["Retry-After"]) <= 300, name
        assert redis_client.get(f"foodbank:client:ratelimiter:limit:{name}") == str(bucket).encode()
        assert redis_client.get(f"foodbank:client:ratelimiter:requestsPerSecond:{name}") == rate
    r = requests.get(f"{b.url}/api/public/appointments/lookup/config")  # not limited
    assert r.status_code == 200


def test_a_bot_check_that_is_off_is_said_at_start(start_basquin, redis_server, mariadb_server, backoffice):
    def warned(b):
        return [r for r in b.records if r.get("msg", "").startswith("Bot check is off")]

    off = start_basquin(env=settings(redis_server, mariadb_server, backoffice, TURNSTILE_ENABLED="yes"))
    assert [(r["level"], r["setting"]) for r in warned(off)] == [("WARN", "TURNSTILE_ENABLED")]
    on = start_basquin(env=settings(redis_server, mariadb_server, backoffice, TURNSTILE_ENABLED="True"))
    assert warned(on) == []
