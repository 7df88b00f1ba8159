"""The food bank's homepage and its logo, against real Redis, MariaDB and an S3-compatible server."""
import hashlib
import hmac
import http.client
import http.server
import json
import os
import shutil
import subprocess
import tempfile
import threading
import urllib.parse

import pytest
import requests

from harness import free_port, wait_for_port

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
S3RVER = os.path.join(ROOT, "dev", "s3", "node_modules", "s3rver", "bin", "s3rver.js")
KEY, SECRET, REGION = "S3RVER", "S3RVER", "us-east-1"

# One food bank per situation; member i of household i signs in with token "tok-<id>".
FIXTURE = """
INSERT INTO foodbank (id, Name, email, Phone) VALUES
  (1301, 'Nulls', 'nulls@example.org', NULL), (1302, 'Full', 'full@example.org', '555-0102'),
  (1303, 'No homepage', 'none@example.org', NULL), (1304, 'Empty path', 'empty@example.org', NULL);
INSERT INTO family (id, fbID, OtherInfo, LastName) VALUES
  (1301, 1301, '', 'A'), (1302, 1302, '', 'B'), (1303, 1303, '', 'C'), (1304, 1304, '', 'D');
INSERT INTO members (id, FamilyID, FirstName, email) VALUES
  (1301, 1301, 'A', 'a1301@example.org'), (1302, 1302, 'B', 'b1302@example.org'),
  (1303, 1303, 'C', 'c1303@example.org'), (1304, 1304, 'D', 'd1304@example.org');
INSERT INTO clientDetail (memberID, userName, passwordHash) VALUES
  (1301, 'hp1301', 'x'), (1302, 'hp1302', 'x'), (1303, 'hp1303', 'x'), (1304, 'hp1304', 'x');
INSERT INTO foodbankHomepage (foodbankID, missionStatment, imagePath) VALUES
  (1301, NULL, 'logos/missing.png'), (1302, 'Nobody goes hungry', 'logos/1302 logo.jpg'), (1304, 'x', '');
INSERT INTO foodbankAvailibility (foodbankID, dayOfWeek, openTime, closeTime) VALUES
  (1302, 2, 930, 1700), (1302, 5, 0, 2460);
"""
JPEG = b"\xff\xd8\xff\xe0" + bytes(range(256)) * 200 + b"\xff\xd9"


@pytest.fixture(scope="module")
def s3_server():
    folder = tempfile.mkdtemp(prefix="basquin-s3-")
    port = free_port()
    proc = subprocess.Popen(["node", S3RVER, "-d", folder, "-a", "127.0.0.1", "-p", str(port), "--silent",
                             "--configure-bucket", "larderly"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert wait_for_port(port, 30), "s3rver did not start"
        url = f"http://127.0.0.1:{port}"
        # A signed upload, so the server's signature check is the one the service must pass too.
        subprocess.run(["curl", "-sf", "-X", "PUT", "--aws-sigv4", f"aws:amz:{REGION}:s3", "--user", f"{KEY}:{SECRET}",
                        "-H", "Content-Type: image/jpeg", "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD", "--data-binary", "@-", f"{url}/larderly/logos/1302%20logo.jpg"],
                       input=JPEG, check=True)
        yield url
    finally:
        proc.terminate()
        proc.wait(10)
        shutil.rmtree(folder, ignore_errors=True)


def _sign(key, msg):
    return hmac.new(key, msg.encode(), hashlib.sha256).digest()


def expected_signature(method, raw_path, headers, authorization, secret):
    """Signature V4 recomputed from what arrived, independently of the service's code."""
    fields = dict(part.strip().split("=", 1) for part in authorization[len("AWS4-HMAC-SHA256 "):].split(","))
    _, date, region, service, _ = fields["Credential"].split("/")
    names = fields["SignedHeaders"].split(";")
    path, _, query = raw_path.partition("?")
    pairs = sorted((urllib.parse.quote(k, safe="-_.~"), urllib.parse.quote(v, safe="-_.~"))
                   for k, v in urllib.parse.parse_qsl(query, keep_blank_values=True))
    canonical = "\n".join([method, path, "&".join(f"{k}={v}" for k, v in pairs),
                            "".join(f"{n}:{' '.join(headers.get(n, '').split())}\n" for n in names),
                            fields["SignedHeaders"], headers.get("x-amz-content-sha256", "")])
    scope = f"{date}/{region}/{service}/aws4_request"
    to_sign = "\n".join(["AWS4-HMAC-SHA256", headers.get("x-amz-date", ""), scope,
                          hashlib.sha256(canonical.encode()).hexdigest()])
    key = _sign(_sign(_sign(_sign(("AWS4" + secret).encode(), date), region), service), "aws4_request")
    return hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest(), fields["Signature"]


@pytest.fixture(scope="module")
def verified_s3(s3_server):
    """A proxy in front of the local S3 server that checks every Signature V4 the way S3 does (the local
    server itself only checks the key ID) and answers SignatureDoesNotMatch on a mismatch."""
    upstream = urllib.parse.urlparse(s3_server)

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            headers = {k.lower(): v for k, v in self.headers.items()}
            auth = headers.get("authorization", "")
            if auth.startswith("AWS4-HMAC-SHA256 "):
                want, got = expected_signature("GET", self.path, headers, auth, SECRET)
                if not hmac.compare_digest(want, got):
                    body = (b"<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>SignatureDoesNotMatch</Code>"
                            b"<Message>The request signature we calculated does not match.</Message></Error>")
                    self.send_response(403)
                    self.send_header("Content-Type", "application/xml")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                    return
            conn = http.client.HTTPConnection(upstream.hostname, upstream.port, timeout=10)
            conn.request("GET", self.path, headers={k: v for k, v in self.headers.items() if k.lower() != "host"})
            resp = conn.getresponse()
            body = resp.read()
            self.send_response(resp.status)
            for k, v in resp.getheaders():
                if k.lower() not in ("transfer-encoding", "connection", "content-length"):
                    self.send_header(k, v)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            conn.close()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()


@pytest.fixture(scope="module")
def homepage_rows(schema):
    schema.sql(FIXTURE)


@pytest.fixture
def env(store_env, verified_s3, homepage_rows, redis_client, tmp_path):
    for member in (1301, 1302, 1303, 1304):
        redis_client.set("foodbank:client:tokens:" + hashlib.sha256(f"tok-{member}".encode()).hexdigest(), member)
    return dict(store_env, HOME=str(tmp_path), AWS_EC2_METADATA_DISABLED="true", AWS_REGION=REGION,
                AWS_ENDPOINT_URL_S3=verified_s3, AWS_ACCESS_KEY_ID=KEY, AWS_SECRET_ACCESS_KEY=SECRET)


def get(b, path, member):
    return requests.get(b.url + path, headers={"larderlyClientToken": f"tok-{member}"}, timeout=30)


def line_with(b, prefix):
    rec = b.wait_for(lambda r: str(r.get("msg", "")).startswith(prefix))
    return rec["msg"]


def test_homepage_nulls_visibility_and_order(start_basquin, env, redis_client):
    news = [{"title": "a", "content": "shown", "timestamp": 1, "visibility": 0},
            {"title": "b", "content": "hidden", "timestamp": 2, "visibility": 1},
            {"title": "c", "content": "shown", "timestamp": 9007199254740993, "visibility": 2},
            {"title": "d", "content": "no visibility"}]
    redis_client.rpush("foodbank:homepage:updates:1301", *[json.dumps(n) for n in news])
    redis_client.rpush("foodbank:homepage:updates:1302", json.dumps(news[1]))
    b = start_basquin(env=env)

    r = get(b, "/api/homepage", 1301)
    assert r.status_code == 200 and r.headers["Content-Type"].startswith("application/json")
    assert "logos/" not in r.text and "imagePath" not in r.text
    assert r.text.startswith('{"foodbankID":1301,"missionStatement":"","updates":[')
    assert '"timestamp":9007199254740993' in r.text  # passed through, not rounded
    body = r.json()
    assert [u["title"] for u in body["updates"]] == ["a", "c", "d"]
    assert body["updates"][2] == {"title": "d", "content": "no visibility", "timestamp": 0, "visibility": 0}
    assert body["availability"] == [] and body["contactUs"] == {"email": "nulls@example.org", "phone": ""}

    r = get(b, "/api/homepage", 1302)  # every update hidden
    assert r.status_code == 200
    body = r.json()
    assert body["updates"] == [] and body["missionStatement"] == "Nobody goes hungry"
    assert sorted(body["availability"], key=lambda a: a["dayOfWeek"]) == [
        {"dayOfWeek": 2, "openHour": 9, "openMinute": 30, "closeHour": 17, "closeMinute": 0},
        {"dayOfWeek": 5, "openHour": 0, "openMinute": 0, "closeHour": 24, "closeMinute": 60}]
    assert body["contactUs"] == {"email": "full@example.org", "phone": "555-0102"}

    redis_client.delete("foodbank:homepage:updates:1302")  # no list at all
    assert get(b, "/api/homepage", 1302).json()["updates"] == []


def test_failures_are_500_with_their_line(start_basquin, env, redis_client):
    b = start_basquin(env=env)
    for path in ("/api/homepage", "/api/homepage/logo"):
        r = get(b, path, 1303)
        assert (r.status_code, r.content) == (500, b"")
    assert "no rows" in line_with(b, "Error getting homepage. Error ").lower()

    redis_client.rpush("foodbank:homepage:updates:1301", json.dumps({"title": "ok"}), '{"title": 5}')
    r = get(b, "/api/homepage", 1301)
    assert (r.status_code, r.content) == (500, b"")
    line_with(b, "Error getting homepage updates. Error ")

    assert requests.get(b.url + "/api/homepage").status_code == 401  # the login gate comes first


def test_logo_bytes_are_served_as_png(start_basquin, env):
    b = start_basquin(env=env)
    r = get(b, "/api/homepage/logo", 1302)
    assert r.status_code == 200 and r.headers["Content-Type"] == "image/png"
    assert r.content == JPEG


def test_logo_fetch_is_a_client_span_of_the_request(start_basquin, env):
    from test_telemetry import Receiver
    receiver = Receiver()
    try:
        b = start_basquin(env=dict(env, OTEL_EXPORTER_OTLP_ENDPOINT=receiver.endpoint,
                                   OTEL_TRACE_SUCCESS_SAMPLE_RATE="1"))
        assert get(b, "/api/homepage/logo", 1302).status_code == 200
        assert b.stop() == 0
        spans = receiver.spans()
    finally:
        receiver.close()
    server = next(s for s in spans if s["name"] == "GET /api/homepage/logo")
    client = next(s for s in spans if s["name"] == "s3 GET")
    assert client["kind"] == "SPAN_KIND_CLIENT"
    assert client["trace"] == server["trace"] and client["parent_span_id"] == server["span_id"]
    assert client["attrs"]["http.response.status_code"] == "200"
    assert client["attrs"]["url.full"].startswith(env["AWS_ENDPOINT_URL_S3"] + "/")
    assert "?" not in client["attrs"]["url.full"]
    assert client["attrs"]["server.address"] == "127.0.0.1"
    assert not any(SECRET in str(v) for s in spans for v in s["attrs"].values())


@pytest.mark.parametrize("member,extra,cause", [
    (1301, {}, "NoSuchKey"),
    (1302, {"AWS_SECRET_ACCESS_KEY": "wrong"}, "SignatureDoesNotMatch"),
    (1302, {"AWS_ACCESS_KEY_ID": "NOBODY"}, "InvalidAccessKeyId"),
    (1304, {}, "empty object key"),
    (1302, {"AWS_REGION": ""}, "no region"),
])
def test_logo_failures_name_their_cause(start_basquin, env, member, extra, cause):
    b = start_basquin(env=dict(env, **extra))
    r = get(b, "/api/homepage/logo", member)
    assert (r.status_code, r.content) == (500, b"")
    line = line_with(b, "Error downloading image from s3. Error ")
    assert cause in line
    assert SECRET not in line.replace("S3RVER", "") and "wrong" not in line


def test_logo_when_s3_is_unreachable(start_basquin, env):
    closed = free_port()
    b = start_basquin(env=dict(env, AWS_ENDPOINT_URL_S3=f"http://127.0.0.1:{closed}"))
    r = get(b, "/api/homepage/logo", 1302)
    assert r.status_code == 500
    assert "GetObject larderly/logos/1302 logo.jpg" in line_with(b, "Error downloading image from s3. Error ")
