"""The signed-in client's appointment routes against the back-office stand-in, real Redis and MariaDB: what
reaches the back office, what the browser gets back, and how refusals and outages are answered."""
import json

import pytest
import requests

from harness import Basquin
from standin_backoffice import UNAVAILABLE, BackOffice, forget_logs, session, store_settings, tomorrow

ADA, BO, ORPHAN = 700, 701, 790  # food bank 7 with online orders; without online orders; no household row


@pytest.fixture(scope="module")
def backoffice():
    b = BackOffice()
    yield b
    b.close()


@pytest.fixture(scope="module")
def accounts(schema):
    # a member whose household row is missing, so its food bank cannot be found
    schema.sql("SET FOREIGN_KEY_CHECKS=0;"
               "INSERT IGNORE INTO members (id, FamilyID, FirstName, email) VALUES (790, 79, 'Orphan', 'o@example.org');"
               "INSERT IGNORE INTO clientDetail (memberID, userName, passwordHash) VALUES (790, 'orphan', 'x');")
    return schema


@pytest.fixture(scope="module")
def service(redis_server, mariadb_server, accounts, backoffice):
    b = Basquin(env=dict(store_settings(redis_server, mariadb_server), **backoffice.env()))
    yield b
    b.close()


@pytest.fixture
def bo(backoffice, service, redis_client):
    backoffice.reset()
    forget_logs(service)
    return backoffice


def call(service, redis_client, method, path, member=ADA, **kw):
    return requests.request(method, service.url + path, headers=session(redis_client, member), **kw)


def test_booking_flow_relays_scope_and_inputs(service, bo, redis_client):
    """Each route's main path: the exact query or body the back office receives, and its answer."""
    day = tomorrow()[:10]
    r = call(service, redis_client, "GET", "/api/appointments/config")
    assert r.status_code == 200 and r.json()["timezone"] == "Europe/London"
    assert r.headers["X-Frame-Options"] == "DENY"

    r = call(service, redis_client, "GET", f"/api/appointments/types/1/slots?date={day}")
    assert r.status_code == 200 and len(r.json()["slots"]) == 6

    r = call(service, redis_client, "POST", "/api/appointments",
             json={"appointment_type_id": 1, "scheduled_at_utc": tomorrow(), "ignored": [1]})
    assert r.status_code == 201
    booking = r.json()["appointment"]
    assert (booking["memberID"], booking["scheduled_at_utc"]) == (ADA, tomorrow())
    aid = booking["id"]

    r = call(service, redis_client, "GET", "/api/appointments?scope=upcoming")
    assert r.status_code == 200 and [a["id"] for a in r.json()["appointments"]] == [aid]
    r = call(service, redis_client, "GET", f"/api/appointments/{aid}")
    assert r.status_code == 200 and r.json()["appointment"]["id"] == aid
    r = call(service, redis_client, "GET", "/api/appointments/pickup-candidates?kind=pickup")
    assert r.status_code == 200 and [a["id"] for a in r.json()["appointments"]] == [aid]
    r = call(service, redis_client, "POST", f"/api/appointments/{aid}/reschedule",
             json={"scheduled_at_utc": tomorrow("10:30")})
    assert r.status_code == 200 and r.json()["appointment"]["scheduled_at_utc"] == tomorrow("10:30")
    r = call(service, redis_client, "POST", f"/api/appointments/{aid}/cancel", json={"delete_cart": True})
    assert r.status_code == 200 and r.json()["appointment"]["status"] == "cancelled"

    seen = [(q["method"], q["path"], q["query"], json.loads(q["body"]) if q["body"] else None,
             q["authorization"]) for q in bo.requests()]
    scope = {"fbID": 7, "memberID": ADA}
    assert seen == [
        ("GET", "/internal/appointments/config", "fbID=7&memberID=700", None, "ok"),
        ("GET", "/internal/appointments/types/1/slots", f"date={day}&fbID=7&memberID=700", None, "ok"),
        ("POST", "/internal/appointments/bookings", "",
         dict(scope, appointment_type_id=1, scheduled_at_utc=tomorrow()), "ok"),
        ("GET", "/internal/appointments/bookings", "fbID=7&memberID=700&scope=upcoming", None, "ok"),
        ("GET", f"/internal/appointments/bookings/{aid}", "fbID=7&memberID=700", None, "ok"),
        ("GET", "/internal/appointments/pickup-candidates", "fbID=7&kind=pickup&memberID=700", None, "ok"),
        ("POST", f"/internal/appointments/bookings/{aid}/reschedule", "",
         dict(scope, scheduled_at_utc=tomorrow("10:30")), "ok"),
        ("POST", f"/internal/appointments/bookings/{aid}/cancel", "", dict(scope, delete_cart=True), "ok"),
    ]


@pytest.mark.parametrize("url,query", [
    ("/api/appointments/types/1/slots", "date=&fbID=7&memberID=700"),           # "date" always sent
    ("/api/appointments", "fbID=7&memberID=700"),                              # no empty "scope"
    ("/api/appointments?scope=", "fbID=7&memberID=700"),
    ("/api/appointments?scope=a+b%26c%3D", "fbID=7&memberID=700&scope=a+b%26c%3D"),  # escaped again
    ("/api/appointments/pickup-candidates", "fbID=7&memberID=700"),
])
def test_query_sent_to_the_back_office(service, bo, redis_client, url, query):
    bo.override(method="GET", path="/internal/appointments/{x}", status=200, body={})
    bo.override(method="GET", path="/internal/appointments/types/{t}/slots", status=200, body={})
    r = call(service, redis_client, "GET", url)
    assert r.status_code == 200 and r.json() == {}
    assert [q["query"] for q in bo.requests()] == [query]


@pytest.mark.parametrize("method,path", [
    ("GET", "/api/appointments/types/0/slots"),
    ("GET", "/api/appointments/types/abc/slots"),
    ("GET", "/api/appointments/types/-3/slots"),
    ("GET", "/api/appointments/types/99999999999999999999/slots"),
    ("GET", "/api/appointments/0"),
    ("POST", "/api/appointments/x1/cancel"),
    ("POST", "/api/appointments/-1/reschedule"),
])
def test_bad_path_ids_never_reach_the_back_office(service, bo, redis_client, method, path):
    r = call(service, redis_client, method, path, json={"scheduled_at_utc": "x"})
    assert (r.status_code, r.json()) == (400, {"error": "invalid_id"})
    assert bo.requests() == []


def test_signed_path_id_is_read(service, bo, redis_client):
    r = call(service, redis_client, "GET", "/api/appointments/types/+7/slots?date=2030-01-01")
    assert r.status_code == 404 and r.json()["error"] == "unknown_appointment_type"  # the stand-in has no type 7
    assert [q["path"] for q in bo.requests()] == ["/internal/appointments/types/7/slots"]


def test_bad_path_id_with_unresolvable_food_bank_is_500(service, bo, redis_client):
    r = call(service, redis_client, "GET", "/api/appointments/types/abc/slots", member=ORPHAN)
    assert (r.status_code, r.text) == (500, "")
    service.wait_for(lambda x: x.get("msg", "").startswith("Error resolving foodbank for client. Error "))


def test_gates(service, bo, redis_client):
    assert requests.get(service.url + "/api/appointments/config").status_code == 401
    r = call(service, redis_client, "GET", "/api/appointments/pickup-candidates", member=BO)
    assert (r.status_code, r.text) == (403, "")  # online orders off for this household
    assert call(service, redis_client, "GET", "/api/appointments/config", member=BO).status_code == 200


@pytest.mark.parametrize("path,body,log", [
    ("/api/appointments", "not json", "Error parsing appointment booking json. Error "),
    ("/api/appointments", "", "Error parsing appointment booking json. Error "),
    ("/api/appointments", '{"appointment_type_id": "5"}', "Error parsing appointment booking json. Error "),
    ("/api/appointments", '{"appointment_type_id": 1.5}', "Error parsing appointment booking json. Error "),
    ("/api/appointments", "[]", "Error parsing appointment booking json. Error "),
    ("/api/appointments/3/reschedule", '{"scheduled_at_utc": 5}',
     "Error parsing appointment reschedule json. Error "),
])
def test_unparsable_booking_bodies(service, bo, redis_client, path, body, log):
    r = call(service, redis_client, "POST", path, data=body)
    assert (r.status_code, r.json()) == (400, {"error": "invalid_request"})
    assert bo.requests() == []
    service.wait_for(lambda x: x.get("msg", "").startswith(log))
    rec = service.wait_for(lambda x: x.get("msg") == "HTTP request" and x.get("path") == path and
                           x.get("status") == 400 and "errors" in x)
    assert rec["errors"].startswith("Error #01: ")


def test_empty_booking_travels_as_zero_and_the_refusal_comes_back(service, bo, redis_client):
    r = call(service, redis_client, "POST", "/api/appointments", json={})
    assert bo.bodies() == [{"fbID": 7, "memberID": ADA, "appointment_type_id": 0, "scheduled_at_utc": ""}]
    # the stand-in's "error" text wins over its "message"
    assert (r.status_code, r.json()) == (400, {"error": "invalid_appointment_type_id",
                                               "message": "invalid_appointment_type_id"})


@pytest.mark.parametrize("body,delete_cart", [
    (None, False),
    ('{"delete_cart": true}', True),
    ('{"delete_cart": "yes"}', False),
    ("{malformed", False),
    ("null", False),
])
def test_cancel_reads_its_body_leniently(service, bo, redis_client, body, delete_cart):
    r = call(service, redis_client, "POST", "/api/appointments/12/cancel", data=body)
    assert r.status_code == 404  # no such appointment in the stand-in: its refusal, never a 400
    assert bo.bodies() == [{"fbID": 7, "memberID": ADA, "delete_cart": delete_cart}]


@pytest.mark.parametrize("status,answer,message", [
    (409, {"error": "That time was just taken"}, "That time was just taken"),
    (409, {"message": "Only a message"}, "Only a message"),
    (404, {}, "That could not be completed."),
    (422, None, "That could not be completed."),  # plain text
])
def test_refusals_keep_their_status_and_message(service, bo, redis_client, status, answer, message):
    spec = {"body": answer} if answer is not None else {"text": "no"}
    bo.override(method="POST", path="/internal/appointments/bookings", status=status, **spec)
    r = call(service, redis_client, "POST", "/api/appointments", json={"appointment_type_id": 1})
    assert (r.status_code, r.json()) == (status, {"error": message, "message": message})
    service.wait_for(lambda x: x.get("msg") == f"Appointment service refused to book an appointment with status {status}")


def test_unusable_answers_are_502(service, bo, redis_client):
    bo.override(method="GET", path="/internal/appointments/bookings", status=200, text="[1, 2]",
                content_type="application/json")
    r = call(service, redis_client, "GET", "/api/appointments")
    assert (r.status_code, r.json()) == (502, UNAVAILABLE)
    assert len(bo.requests()) == 2  # a GET is repeated once
    service.wait_for(lambda x: x.get("msg") == "Appointment service unavailable while trying to list appointments")

    bo.override(method="POST", path="/internal/appointments/bookings/{id}/cancel", status=503, body={})
    r = call(service, redis_client, "POST", "/api/appointments/4/cancel")
    assert (r.status_code, r.json()) == (502, UNAVAILABLE)
    assert len(bo.requests()) == 3  # a POST is not


def test_answers_pass_through_exactly(service, bo, redis_client):
    text = ('{"appointment": {"id": 123456789012345678901234567890, "cart": 9007199254740993,'
            ' "ratio": 0.1000000000000000055511151231257827, "tiny": 1e-400, "note": "<b>\\u00e9"},'
            ' "list": [1.50, -0, true, null]}')
    bo.override(method="GET", path="/internal/appointments/bookings/{id}", status=200, text=text,
                content_type="application/json")
    r = call(service, redis_client, "GET", "/api/appointments/5")
    assert r.status_code == 200 and r.headers["Content-Type"] == "application/json; charset=utf-8"
    assert r.text == ('{"appointment":{"id":123456789012345678901234567890,"cart":9007199254740993,'
                      '"ratio":0.1000000000000000055511151231257827,"tiny":1e-400,'
                      '"note":"\\u003cb\\u003e\u00e9"},"list":[1.50,-0,true,null]}')

    bo.override(method="POST", path="/internal/appointments/bookings/{id}/cancel", status=204)
    r = call(service, redis_client, "POST", "/api/appointments/5/cancel")
    assert (r.status_code, r.text) == (200, "{}")


def test_not_configured_is_502_everywhere(start_basquin, redis_server, mariadb_server, accounts, redis_client):
    b = start_basquin(env=store_settings(redis_server, mariadb_server))
    routes = [("GET", "/api/appointments/config"), ("GET", "/api/appointments/pickup-candidates"),
              ("GET", "/api/appointments/types/1/slots"), ("POST", "/api/appointments"),
              ("GET", "/api/appointments"), ("GET", "/api/appointments/1"),
              ("POST", "/api/appointments/1/cancel"), ("POST", "/api/appointments/1/reschedule")]
    for method, path in routes:
        r = call(b, redis_client, method, path, json={})
        assert (r.status_code, r.json()) == (502, UNAVAILABLE), path
    b.wait_for(lambda x: x.get("msg", "").startswith("Mono internal API is not configured"))
