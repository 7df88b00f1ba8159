"""The manage-link routes against the back-office stand-in and real Redis: the token relayed exactly, bodies
refused before the back office, refusals relayed, and the per-address limit shared by the four routes."""
import json

import pytest
import requests

from harness import Basquin
from standin_backoffice import UNAVAILABLE, BackOffice, forget_logs, session, store_settings, tomorrow

ROUTES = ["validate", "cancel", "reschedule", "slots"]


@pytest.fixture(scope="module")
def backoffice():
    b = BackOffice()
    yield b
    b.close()


@pytest.fixture(scope="module")
def service(redis_server, mariadb_server, schema, backoffice):
    b = Basquin(env=dict(store_settings(redis_server, mariadb_server), **backoffice.env()))
    yield b
    b.close()


@pytest.fixture
def bo(backoffice, service, redis_client):
    backoffice.reset()
    forget_logs(service)
    # other tests here are not about the limit
    redis_client.set("foodbank:client:ratelimiter:limit:appointmentManage", "100000")
    redis_client.set("foodbank:client:ratelimiter:requestsPerSecond:appointmentManage", "0.5")
    return backoffice


def manage(service, route, body):
    data = body if isinstance(body, str) or body is None else json.dumps(body)
    return requests.post(f"{service.url}/api/appointments/manage/{route}", data=data)


def booked_link(service, bo, redis_client):
    """A booking of the fixture account "ada" and the manage-link token the back office made for it."""
    r = requests.post(service.url + "/api/appointments", headers=session(redis_client, 700),
                      json={"appointment_type_id": 1, "scheduled_at_utc": tomorrow()})
    assert r.status_code == 201
    (link,) = bo.state()["manage_tokens"]
    return link["token"], link["appointment_id"]


def test_a_link_validates_lists_moves_and_cancels(service, bo, redis_client):
    token, aid = booked_link(service, bo, redis_client)
    day = tomorrow()[:10]
    r = manage(service, "validate", {"token": token})
    assert r.status_code == 200 and r.json()["appointment"]["id"] == aid
    r = manage(service, "slots", {"token": token, "appointment_id": aid, "date": day})
    assert r.status_code == 200 and r.json()["date"] == day
    r = manage(service, "reschedule", {"token": token, "appointment_id": aid, "scheduled_at_utc": tomorrow("11:00")})
    assert r.status_code == 200 and r.json()["appointment"]["scheduled_at_utc"] == tomorrow("11:00")
    r = manage(service, "cancel", {"token": token, "appointment_id": aid, "delete_cart": True})
    assert r.status_code == 200 and r.json()["appointment"]["status"] == "cancelled"
    # a cancelled appointment's link is refused with the back office's own status
    r = manage(service, "validate", {"token": token})
    assert (r.status_code, r.json()) == (410, {"error": "link_expired", "message": "link_expired"})

    magic = [(q["path"], json.loads(q["body"])) for q in bo.requests("/internal/appointments/magic/")]
    assert magic == [
        ("/internal/appointments/magic/validate", {"token": token}),
        ("/internal/appointments/magic/slots", {"token": token, "appointment_id": aid, "date": day}),
        ("/internal/appointments/magic/reschedule",
         {"token": token, "appointment_id": aid, "scheduled_at_utc": tomorrow("11:00")}),
        ("/internal/appointments/magic/cancel", {"token": token, "appointment_id": aid, "delete_cart": True}),
        ("/internal/appointments/magic/validate", {"token": token}),
    ]


@pytest.mark.parametrize("route,body,recorded", [
    ("validate", {"token": "   "}, False),
    ("cancel", {"token": "\t\n", "appointment_id": 4}, False),
    ("slots", {}, False),
    ("validate", "not json", True),
    ("reschedule", None, True),
    ("validate", {"token": 5}, True),
    ("cancel", {"token": "t", "appointment_id": "4"}, True),
    ("cancel", {"token": "t", "delete_cart": 1}, True),
])
def test_blank_tokens_and_bad_bodies_stop_here(service, bo, route, body, recorded):
    r = manage(service, route, body)
    assert (r.status_code, r.json()) == (400, {"error": "invalid_request"})
    assert bo.requests() == []
    rec = service.access_record(f"/api/appointments/manage/{route}")
    assert ("errors" in rec) == recorded


def test_token_and_defaults_are_forwarded_as_received(service, bo):
    r = manage(service, "cancel", {"token": "  abc  "})
    assert (r.status_code, r.json()) == (404, {"error": "invalid_token", "message": "invalid_token"})
    assert bo.bodies() == [{"token": "  abc  ", "appointment_id": 0, "delete_cart": False}]


def test_refusal_text_is_relayed(service, bo):
    bo.override(method="POST", path="/internal/appointments/magic/reschedule", status=410,
                body={"error": "This appointment has already happened", "message": "ignored"})
    r = manage(service, "reschedule", {"token": "t", "appointment_id": 1})
    msg = "This appointment has already happened"
    assert (r.status_code, r.json()) == (410, {"error": msg, "message": msg})
    service.wait_for(lambda x: x.get("msg") == "Appointment service refused to reschedule via a manage link with status 410")


def test_burst_of_thirty_is_shared_by_the_four_routes(start_basquin, redis_server, mariadb_server, schema,
                                                     backoffice, redis_client):
    b = start_basquin(env=dict(store_settings(redis_server, mariadb_server), **backoffice.env()))
    answers = [manage(b, ROUTES[i % 4], {"token": " "}).status_code for i in range(31)]
    assert answers == [400] * 30 + [429]
    for route in ROUTES:
        r = manage(b, route, {"token": "t"})
        assert (r.status_code, r.text) == (429, "")
        assert 1 <= int(r.headers["Retry-After"]) <= 300
    assert redis_client.get("foodbank:client:ratelimiter:limit:appointmentManage") == b"30"
    assert redis_client.get("foodbank:client:ratelimiter:requestsPerSecond:appointmentManage") == b"0.5"


def test_unavailable_back_office_and_limiter(start_basquin, redis_server, mariadb_server, schema, redis_client):
    b = start_basquin(env=store_settings(redis_server, mariadb_server))
    for route in ROUTES:
        r = manage(b, route, {"token": "t"})
        assert (r.status_code, r.json()) == (502, UNAVAILABLE), route

    # a limiter that cannot be read: its settings cannot be loaded, so it is never made
    down = start_basquin(env=dict(store_settings(redis_server, mariadb_server), redisAddr="127.0.0.1:1"))
    r = manage(down, "validate", {"token": "t"})
    assert (r.status_code, r.text) == (500, "")
    down.wait_for(lambda x: x.get("msg", "").startswith("Error getting rate limiter appointmentManage. Error "))
