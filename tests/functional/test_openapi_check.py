"""The check that holds the service's answers to docs/openapi.yaml catches what it is there for."""
import pytest

from openapi_check import document

ME = b'{"id":1,"first_name":"demo","last_name":"","family_id":1,"user_name":"demo","email":"demo@example.org",' \
     b'"email_alerts":true,"email_verification_code":""}'
JSON = "application/json; charset=utf-8"


@pytest.mark.parametrize("method,path,status,content_type,body,fault", [
    ("GET", "/api/me", 200, JSON, ME, None),
    ("GET", "/api/me", 418, None, b"", "lists only"),
    ("GET", "/api/me", 200, JSON, ME.replace(b'"email_alerts":true', b'"email_alerts":1'), "not of type"),
    ("GET", "/api/me", 200, JSON, ME[:-1] + b',"password":"x"}', "Additional properties"),
    ("GET", "/api/me", 200, "text/html", b"<p>", "with text/html"),
    ("GET", "/api/me", 401, JSON, b'{"message":"no"}', "where the document gives none"),
    ("GET", "/api/login", 200, "text/plain; charset=utf-8", b"not-a-token", "does not match"),
    # the static route, whose 400 is the back office's refusal, not the ID route's "invalid_id"
    ("GET", "/api/appointments/config", 400, JSON, b'{"error":"invalid_id"}', "'message' is a required"),
    ("GET", "/api/appointments/7", 400, JSON, b'{"error":"invalid_id"}', None),
    ("PUT", "/api/cart/items", 423, None, b"", None),
    ("POST", "/api/public/book/x/config", 404, JSON, b'{"error":"not_found"}', "unmatched"),
    ("GET", "/api/unknown", 404, "text/plain", b"404 page not found", "unmatched"),
])
def test_answers_against_the_document(method, path, status, content_type, body, fault):
    found = document().problems(method, path, status, content_type, body)
    if fault == "unmatched":
        assert found is None
    elif fault is None:
        assert found == []
    else:
        assert found and fault in found[0], found
