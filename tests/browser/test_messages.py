"""Every refusal the pages can meet reads as a sentence a household understands."""

import re

import pytest
import requests

CASES = [
    # status, body, Retry-After, what the household reads
    (401, None, None, "Your session has ended. Please log in again."),
    (423, {"message": "Cart is locked"}, None, "Your order is locked"),
    (429, None, "1", "Please wait 1 second and try again."),
    (429, {"error": "rate_limited", "retry_after": 3600}, "3600", "Please wait 60 minutes and try again."),
    (500, None, None, "Something went wrong on our side. Please try again later."),
    (502, {"error": "Booking is temporarily unavailable."}, None, "Booking is temporarily unavailable."),
    (503, {"error": "bot_check_unavailable"}, None, "could not check that you are not a robot"),
    (403, {"error": "bot_check_failed"}, None, "Tick the box again"),
    (410, {"error": "link_expired", "message": "link_expired"}, None, "That did not work."),  # a code is no sentence
    (400, {"error": "invalid_code", "message": "That code is not right"}, None, "That code is not right"),
]


@pytest.mark.parametrize("status,body,retry_after,expected", CASES)
def test_each_refusal_reads_as_a_sentence(page, status, body, retry_after, expected):
    said = page.d.execute_script("return sentenceFor(...arguments)", status, body, retry_after)
    assert expected in said


def test_a_back_office_outage_is_worded_on_the_page(page, stack):
    page.login("demo", "demo-password")
    override = {"method": "GET", "path": "/internal/appointments/config", "status": 503, "body": {}}
    requests.post(stack.backoffice + "/_control/overrides", json=override, timeout=5).raise_for_status()
    try:
        page.open("/appointments")
        page.status("temporarily unavailable")
        page.shot("appointments-unavailable")
    finally:
        requests.delete(stack.backoffice + "/_control/overrides", timeout=5)


def test_too_many_requests_say_how_long_to_wait(page, stack):
    stack.set_global_limit(1, 1)  # the requests before this test fill the bucket
    try:
        page.open("/lookup")  # the page's own call is refused
        text = page.status("Too many tries. Please wait")
        assert re.search(r"wait \d+ (second|minute)s? and", text), text  # Retry-After, read from the answer
    finally:
        stack.set_global_limit(1000, 100)
