"""Cart routes, the item list and points, against real Redis and MariaDB and the back-office stand-in."""
import hashlib
import json
import os
import secrets
import socket
import struct
import subprocess
import sys
import time

import pytest
import requests

from harness import ROOT, free_port, wait_for_port

SECRET = "cart-test-secret"
UNAVAILABLE = {"message": "Ordering is temporarily unavailable. Please try again in a moment."}
CLEO, DEX, EVE, BO, ADA = 702, 703, 704, 701, 700


@pytest.fixture(scope="module")
def cart_data(schema):
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "cart.sql")) as f:
        schema.sql(f.read())
    return schema


class BackOffice:
    def __init__(self):
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(ROOT, "dev", "backoffice", "server.py"), "--port", str(self.port),
             "--secret", SECRET], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for_port(self.port):
            raise RuntimeError("back-office stand-in did not start")

    def reset(self):
        requests.post(self.url + "/_control/reset").raise_for_status()

    def override(self, **spec):
        requests.post(self.url + "/_control/overrides", json=spec).raise_for_status()

    def set_status(self, guid, status):
        requests.post(self.url + f"/_control/carts/{guid}/status", json={"status": status}).raise_for_status()

    def calls(self):
        return requests.get(self.url + "/_control/requests").json()["requests"]

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


@pytest.fixture(scope="module")
def backoffice():
    b = BackOffice()
    yield b
    b.close()


@pytest.fixture
def service(start_basquin, store_env, cart_data, redis_client, backoffice):
    backoffice.reset()
    return start_basquin(env=dict(store_env, MONO_INTERNAL_API_URL=backoffice.url + "/",
                                  CLIENT_ORDER_INTERNAL_API_SECRET=SECRET))


class Browser:
    """A signed-in client: the session is put straight into Redis, as a login would."""

    def __init__(self, service, redis_client, member):
        self.base = service.url
        self.token = secrets.token_hex(32)
        redis_client.set("foodbank:client:tokens:" + hashlib.sha256(self.token.encode()).hexdigest(), member,
                         ex=600)

    def __call__(self, method, path, **kw):
        headers = dict(kw.pop("headers", {}), larderlyClientToken=self.token)
        kw.setdefault("timeout", 30)
        return requests.request(method, self.base + path, headers=headers, **kw)


@pytest.fixture
def cleo(service, redis_client):
    return Browser(service, redis_client, CLEO)


def logged(service, text, prefix=False):
    """Waits for a log record with that message (or one that begins with it)."""
    return service.wait_for(lambda r: r.get("msg", "").startswith(text) if prefix else r.get("msg") == text)


def cart_calls(backoffice):
    return [(c["method"], c["path"]) for c in backoffice.calls() if "/order/carts" in c["path"]]


def test_a_cart_from_first_look_to_checkout(service, cleo, backoffice):
    r = cleo("GET", "/api/cart")
    assert r.status_code == 200 and r.headers["Content-Type"] == "application/json; charset=utf-8"
    cart = r.json()
    assert list(cart) == ["cartGUID", "memberID", "items", "bags", "SpecialItemHistory", "created", "onlineOrder",
                          "status", "lastUpdated", "itemGroups", "effectiveLimits"]
    assert (cart["memberID"], cart["items"], cart["status"]) == (CLEO, [], 0)
    assert cart["effectiveLimits"]["101"] == {"limit": 4, "has_limit": True}
    guid = cart["cartGUID"]
    assert cleo("GET", "/api/cart/new").json()["cartGUID"] == guid
    assert cleo("GET", "/api/cart", params={"cartGUID": guid}).json()["cartGUID"] == guid

    r = cleo("PUT", "/api/cart/items", json=[{"itemID": 101, "qty": 2, "item": {"name": "ignored"}}, None,
                                             {"itemID": 104, "qty": 1, "point_history_id": 9}])
    assert r.status_code == 200
    lines = r.json()["items"]
    assert [(line["itemID"], line["qty"]) for line in lines] == [(101, 2), (104, 1)]
    assert list(lines[0]) == ["itemID", "item", "qty", "point_history_id"]
    sent = [c for c in backoffice.calls() if c["method"] == "PUT"][0]
    assert sent["path"] == f"/internal/order/carts/{guid}/items" and sent["authorization"] == "ok"
    assert json.loads(sent["body"]) == {"fbID": 7, "memberID": CLEO,
                                        "items": [{"itemID": 101, "qty": 2}, {"itemID": 104, "qty": 1}]}

    r = cleo("POST", "/api/cart/checkout", json={"fulfillment": "delivery", "other": 1})
    assert r.status_code == 200 and r.json()["status"] == 2 and r.json()["submitted"] is True
    submit = [c for c in backoffice.calls() if c["path"].endswith("/submit")][0]
    assert json.loads(submit["body"]) == {"fbID": 7, "memberID": CLEO, "fulfillment": "delivery"}
    get = [c for c in backoffice.calls() if c["method"] == "GET"][0]
    assert get["query"] == f"fbID=7&memberID={CLEO}"


def test_put_with_an_empty_list_sends_an_empty_list(service, cleo, backoffice):
    assert cleo("PUT", "/api/cart/items", data="[]").status_code == 200
    sent = [c for c in backoffice.calls() if c["method"] == "PUT"][0]
    assert json.loads(sent["body"])["items"] == []


@pytest.mark.parametrize("body", ['{"itemID": 101, "qty": 1}', "", "[1]", '[{"itemID": "101"}]',
                                  '[{"itemID": 1.5}]', "[] trailing"])
def test_an_items_body_that_is_no_list_of_lines_is_400(service, cleo, backoffice, body):
    r = cleo("PUT", "/api/cart/items", data=body)
    assert (r.status_code, r.text) == (400, "")
    assert backoffice.calls() == []
    access = service.access_record("/api/cart/items")
    assert access["status"] == 400 and access["errors"].startswith("Error #01: ")
    logged(service, "Error parsing json. Error ", prefix=True)


def locked_answers(cleo):
    return {"PUT": cleo("PUT", "/api/cart/items", json=[{"itemID": 101, "qty": 1}]),
            "checkout": cleo("POST", "/api/cart/checkout"),
            "DELETE": cleo("DELETE", "/api/cart")}


@pytest.mark.parametrize("status", [2, 3, 4, 5, 7])
def test_a_locked_cart_refuses_changes(service, cleo, backoffice, status):
    guid = cleo("GET", "/api/cart").json()["cartGUID"]
    backoffice.set_status(guid, status)
    answers = locked_answers(cleo)
    assert (answers["PUT"].status_code, answers["PUT"].text) == (423, "")
    assert (answers["checkout"].status_code, answers["checkout"].text) == (423, "")
    assert (answers["DELETE"].status_code, answers["DELETE"].json()) == (423, {"message": "Cart is locked"})
    assert {m for (m, _) in cart_calls(backoffice)} == {"POST"}  # only the active-cart look-ups
    for what in ("edit", "checkout", "delete"):
        logged(service, f"Attempt to {what} cart while cart is locked with status {status}. Aborting")


@pytest.mark.parametrize("status", [1, 6])
def test_a_reopened_cart_can_still_be_changed(service, cleo, backoffice, status):
    guid = cleo("GET", "/api/cart").json()["cartGUID"]
    backoffice.set_status(guid, status)
    assert cleo("PUT", "/api/cart/items", json=[{"itemID": 101, "qty": 1}]).status_code == 200
    assert cleo("POST", "/api/cart/checkout").status_code == 200
    backoffice.set_status(guid, status)
    r = cleo("DELETE", "/api/cart")
    assert (r.status_code, r.text) == (204, "")
    assert ("DELETE", f"/internal/order/carts/{guid}") in cart_calls(backoffice)


@pytest.mark.parametrize("body", [None, "", "  \n", '{"fulfillment": ""}', "null", '{"unknown": true}'])
def test_checkout_without_a_choice_sends_the_scope_only(service, cleo, backoffice, body):
    cleo("PUT", "/api/cart/items", json=[{"itemID": 102, "qty": 1}])
    r = cleo("POST", "/api/cart/checkout", data=body)
    assert r.status_code == 200
    submit = [c for c in backoffice.calls() if c["path"].endswith("/submit")][0]
    assert submit["body"] == '{"fbID":7,"memberID":702}'


def test_checkout_forwards_the_choice_as_parsed(service, cleo, backoffice):
    cleo("PUT", "/api/cart/items", json=[{"itemID": 102, "qty": 1}])
    r = cleo("POST", "/api/cart/checkout",
             json={"pickup_appointment_id": 0, "new_slot": {"appointment_type_id": 1, "x": 2}, "y": 3})
    # the stand-in refuses appointment 0 with a JSON object, which reaches the browser unchanged
    assert r.status_code == 400 and r.json()["error"] == "invalid_pickup_appointment_id"
    submit = [c for c in backoffice.calls() if c["path"].endswith("/submit")][0]
    assert json.loads(submit["body"]) == {"fbID": 7, "memberID": CLEO, "pickup_appointment_id": 0,
                                          "new_slot": {"appointment_type_id": 1, "scheduled_at_utc": ""}}


@pytest.mark.parametrize("body", ["{nope", "[1]", '{"pickup_appointment_id": "5"}', '{"new_slot": 3}',
                                  '{"fulfillment": "pickup"} {}'])
def test_a_malformed_checkout_body_is_400_after_the_cart_was_fetched(service, cleo, backoffice, body):
    r = cleo("POST", "/api/cart/checkout", data=body)
    assert (r.status_code, r.json()) == (400, {"error": "invalid_request"})
    assert cart_calls(backoffice) == [("POST", "/internal/order/carts")]
    logged(service, "Malformed checkout body. Error ", prefix=True)
    assert "errors" not in service.access_record("/api/cart/checkout")


@pytest.mark.parametrize("override,status,answer", [
    ({"status": 409, "text": ' \n{"error": "already_submitted", "slot": {"a": [1, 2.50]}}\n ',
      "content_type": "application/json"},
     409, '{"error": "already_submitted", "slot": {"a": [1, 2.50]}}'),
    ({"status": 422, "text": "no can do"}, 422, '{"message":"That could not be completed."}'),
    ({"status": 422, "body": {"error": "x" * 5000}}, 422, '{"message":"That could not be completed."}'),
    ({"status": 422, "body": [1, 2]}, 422, '{"message":"That could not be completed."}'),
    ({"status": 400, "body": {"message": "Pick a <slot>"}}, 400, '{"message": "Pick a <slot>"}'),
])
def test_checkout_refusals(service, cleo, backoffice, override, status, answer):
    backoffice.override(method="POST", path="/internal/order/carts/{guid}/submit", **override)
    r = cleo("POST", "/api/cart/checkout")
    assert (r.status_code, r.text) == (status, answer)
    assert r.headers["Content-Type"] == "application/json; charset=utf-8"
    logged(service, f"Cart service refused to submit the order with status {status}")


def test_refusals_of_other_routes_show_the_back_office_message(service, cleo, redis_client, backoffice):
    ada = Browser(service, redis_client, ADA)
    other = ada("GET", "/api/cart").json()["cartGUID"]
    r = cleo("GET", "/api/cart", params={"cartGUID": other})
    assert (r.status_code, r.json()) == (403, {"message": "forbidden"})
    r = cleo("GET", "/api/cart", params={"cartGUID": "no-such-cart"})
    assert (r.status_code, r.text) == (404, "")
    # a GUID is one escaped path segment, whatever it holds
    cleo("GET", "/api/cart", params={"cartGUID": "../a b?c"})
    cleo("GET", "/api/cart", params={"cartGUID": ".."})
    paths = [c["path"] for c in backoffice.calls() if c["method"] == "GET"]
    assert paths[-2:] == ["/internal/order/carts/..%2Fa%20b%3Fc", "/internal/order/carts/%2E%2E"]
    r = cleo("PUT", "/api/cart/items", json=[{"itemID": 101, "qty": 50}])
    assert (r.status_code, r.json()) == (422, {"message": "limit_exceeded"})
    logged(service, "Cart service refused to update the cart with status 422")


def test_a_cart_without_guid_cannot_be_changed(service, cleo, backoffice):
    backoffice.override(method="POST", path="/internal/order/carts", status=200, body={"memberID": CLEO})
    for method, path in (("PUT", "/api/cart/items"), ("DELETE", "/api/cart"), ("POST", "/api/cart/checkout")):
        r = cleo(method, path, json=[])
        assert (r.status_code, r.text) == (404, "")
    assert cleo("GET", "/api/cart").status_code == 200


def test_absent_members_take_their_zero_values(service, cleo, backoffice):
    backoffice.override(method="POST", path="/internal/order/carts", status=200, body={
        "cartGUID": "g-1", "memberID": CLEO, "Status": 1, "volunteerID": None, "unknown": {"a": 1},
        "lastUpdated": "2024-05-01T10:00:00.500+02:00", "itemGroups": [], "effectiveLimits": {},
        "member": {"id": CLEO, "firstname": "Cleo", "Family": {"id": 72, "points": 12.5, "members": []}},
        "SpecialItemHistory": [{"itemID": 101, "unixTime": 1714550400}]})
    r = cleo("GET", "/api/cart")
    assert r.text == (
        '{"cartGUID":"g-1","memberID":702,"member":{"id":702,"firstname":"Cleo","familyID":0,"emailAlerts":false,'
        '"email":"","Family":{"id":72,"points":12.5,"fbID":0,"lastName":"","family_size":0,"other_info":"",'
        '"refresh_day":0,"online_orders_enabled":false}},"items":null,"bags":0,'
        '"SpecialItemHistory":[{"itemID":101,"familyID":0,"unixTime":1714550400,"qty":0}],'
        '"created":"0001-01-01T00:00:00Z","onlineOrder":false,"status":1,'
        '"lastUpdated":"2024-05-01T10:00:00.5+02:00"}')


def test_the_back_office_not_configured_is_503_everywhere(start_basquin, store_env, cart_data, redis_client):
    b = start_basquin(env=store_env)
    client = Browser(b, redis_client, CLEO)
    for method, path in (("GET", "/api/cart/new"), ("GET", "/api/cart"), ("PUT", "/api/cart/items"),
                         ("DELETE", "/api/cart"), ("POST", "/api/cart/checkout"),
                         ("GET", "/api/cart/items/available")):
        r = client(method, path, json=[])
        assert (r.status_code, r.json()) == (503, UNAVAILABLE), path
    logged(b, "Cart service unavailable while trying to load the cart")
    logged(b, "Cart service unavailable while trying to create a cart")
    assert client("GET", "/api/cart/points/available").text == "12.5"  # the back office is not asked


@pytest.mark.parametrize("override", [
    {"status": 503, "body": {"error": "down"}},
    {"status": 200, "text": "<html>not json</html>"},
    {"status": 200, "body": {"cartGUID": "g", "status": "open"}},
    {"status": 200, "body": {"cartGUID": "g", "created": "yesterday"}},
    {"status": 200, "body": {"cartGUID": "g", "effectiveLimits": {"x1": {}}}},
])
def test_a_failing_back_office_is_503(service, cleo, backoffice, override):
    backoffice.override(method="*", path="/internal/order/carts", **override)
    for method, path in (("GET", "/api/cart"), ("POST", "/api/cart/checkout"), ("GET", "/api/cart/items/available")):
        r = cleo(method, path)
        assert (r.status_code, r.json()) == (503, UNAVAILABLE)


def test_an_unreachable_back_office_is_503(start_basquin, store_env, cart_data, redis_client):
    b = start_basquin(env=dict(store_env, MONO_INTERNAL_API_URL=f"http://127.0.0.1:{free_port()}",
                               CLIENT_ORDER_INTERNAL_API_SECRET=SECRET))
    r = Browser(b, redis_client, CLEO)("DELETE", "/api/cart")
    assert (r.status_code, r.json()) == (503, UNAVAILABLE)


def test_a_browser_that_goes_away_cancels_the_back_office_call(service, cleo, backoffice):
    backoffice.override(method="POST", path="/internal/order/carts", delay_ms=8000, times=1, status=200,
                        body={"cartGUID": "late"})
    host, port = service.url.removeprefix("http://").rsplit(":", 1)
    with socket.create_connection((host, int(port))) as s:
        s.sendall(f"GET /api/cart HTTP/1.1\r\nHost: x\r\nlarderlyClientToken: {cleo.token}\r\n\r\n".encode())
        time.sleep(0.5)
        # a browser tab that is closed: the connection is reset, not half-closed
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    logged(service, "Error calling mono internal API to cart operation (POST): ", prefix=True)


def test_the_gates_in_front_of_the_cart(service, redis_client):
    assert requests.get(service.url + "/api/cart").status_code == 401
    bo = Browser(service, redis_client, BO)
    assert (bo("GET", "/api/cart/items/available").status_code, bo("GET", "/api/cart").text) == (403, "")
    r = Browser(service, redis_client, EVE)("GET", "/api/cart/points/available")
    assert (r.status_code, r.text) == (500, "")


def items_by_id(r):
    assert r.status_code == 200
    body = r.json()
    assert list(body) == ["items", "groups"]
    return {i["id"]: i for i in body["items"]}, body["groups"]


def test_available_items_with_the_back_offices_limits(service, cleo):
    items, groups = items_by_id(cleo("GET", "/api/cart/items/available"))
    assert sorted(items) == [101, 102, 103, 105]
    assert {i: sorted(item["group_ids"]) for i, item in items.items() if "group_ids" in item} == {
        101: [71, 72], 102: [72, 73], 103: [71]}
    assert items[103] == {"id": 103, "fbID": 7, "name": "Rice 1kg", "point_value": 3, "cur_inventory": 0,
                          "track_inventory": False, "barcodes": None, "limit": 2, "has_limit": True,
                          "weight_KG": 1, "group_ids": [71]}
    # the stand-in's limits win: 102 has none in the database, and 104's limit is for an unlisted item
    assert {i: (item["has_limit"], item["limit"]) for i, item in items.items()} == {
        101: (True, 4), 102: (True, 6), 103: (True, 2), 105: (True, 1)}
    assert groups == [{"id": 71, "name": "Dry goods", "has_limit": True, "limit": 8}]


@pytest.mark.parametrize("limits,expected", [
    (None, {101: (True, 4, False), 102: (False, 0, False), 103: (False, 0, False), 105: (False, 0, False)}),
    ({}, {101: (True, 4, False), 102: (False, 0, False), 103: (False, 0, False), 105: (False, 0, False)}),
    ({"102": {"limit": 3, "has_limit": True, "is_dynamic": True, "rule_set_name": "r"}, "999": None},
     {101: (False, 0, False), 102: (True, 3, True), 103: (False, 0, False), 105: (False, 0, False)}),
])
def test_available_items_limits_from_database_or_cart(service, cleo, backoffice, limits, expected):
    cart = {"cartGUID": "g", "memberID": CLEO}
    if limits is not None:
        cart["effectiveLimits"] = limits
    backoffice.override(method="POST", path="/internal/order/carts", status=200, body=cart)
    items, groups = items_by_id(cleo("GET", "/api/cart/items/available"))
    assert {i: (item["has_limit"], item["limit"], item.get("is_dynamic", False)) for i, item in items.items()} == expected
    assert groups is None
    assert '"name":"Tinned \\u003ctomatoes\\u003e"' in cleo("GET", "/api/cart/items/available").text


def test_a_food_bank_without_online_items_gives_an_empty_list(service, redis_client):
    r = Browser(service, redis_client, DEX)("GET", "/api/cart/items/available")
    assert r.status_code == 200 and r.text == '{"items":[],"groups":null}'


def test_points_are_a_bare_number(service, cleo, redis_client):
    r = cleo("GET", "/api/cart/points/available")
    assert (r.status_code, r.text) == (200, "12.5")
    assert Browser(service, redis_client, DEX)("GET", "/api/cart/points/available").text == "3"
