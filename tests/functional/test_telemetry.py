"""Traces exported over OTLP/gRPC to the test receiver: what is kept, the resource, and a collector that is
down or hangs."""
import base64
import json
import os
import subprocess
import tempfile
import time

import pytest
import requests

from harness import BIN, free_port, wait_for_port

RECEIVER = os.path.join(os.path.dirname(BIN), "otlp-receiver")


class Receiver:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="otlp-receiver-")
        self.out = os.path.join(self.dir, "received.jsonl")
        self.mode_file = os.path.join(self.dir, "mode")
        self.port = free_port()
        self.proc = subprocess.Popen([RECEIVER, "--listen", f"127.0.0.1:{self.port}", "--out", self.out,
                                      "--mode", self.mode_file], stdout=subprocess.DEVNULL)
        wait_for_port(self.port)

    @property
    def endpoint(self):
        return f"http://127.0.0.1:{self.port}"

    def mode(self, m):
        with open(self.mode_file, "w") as f:
            f.write(m)

    def requests(self, signal):
        if not os.path.exists(self.out):
            return []
        with open(self.out) as f:
            return [r["request"] for r in map(json.loads, f) if r["signal"] == signal]

    def spans(self):
        out = []
        for req in self.requests("traces"):
            for rs in req.get("resource_spans", []):
                resource = {kv["key"]: next(iter(kv["value"].values())) for kv in rs["resource"]["attributes"]}
                for ss in rs["scope_spans"]:
                    for s in ss["spans"]:
                        attrs = {kv["key"]: next(iter(kv["value"].values())) for kv in s.get("attributes", [])}
                        out.append(dict(s, attrs=attrs, resource=resource, scope=ss["scope"]["name"],
                                        trace=base64.b64decode(s["trace_id"]).hex()))
        return out

    def close(self):
        self.proc.kill()
        self.proc.wait(10)


@pytest.fixture
def receiver():
    r = Receiver()
    yield r
    r.close()


def otel_env(store_env, endpoint, rate):
    return dict(store_env, OTEL_EXPORTER_OTLP_ENDPOINT=endpoint, OTEL_TRACE_SUCCESS_SAMPLE_RATE=rate,
                OTEL_BSP_SCHEDULE_DELAY="100", OTEL_SERVICE_VERSION="9.9")


@pytest.mark.parametrize("rate", ["0", "1"])
def test_failed_requests_always_exported_successful_ones_by_rate(start_basquin, store_env, redis_client,
                                                                  receiver, rate):
    b = start_basquin(env=otel_env(store_env, receiver.endpoint, rate))
    active = b.wait_for(lambda r: r.get("msg") == "OpenTelemetry tracing active")
    assert active["success_sample_rate"] == float(rate)
    parent = "4bf92f3577b34da6a3ce929d0e0e4736"
    assert requests.get(b.url + "/health").status_code == 200
    assert requests.get(b.url + "/no/such/route",
                        headers={"traceparent": f"00-{parent}-00f067aa0ba902b7-01"}).status_code == 404
    b.access_record("/no/such/route")
    assert b.stop() == 0
    spans = receiver.spans()
    names = sorted(s["name"] for s in spans)
    assert names == (["GET"] if rate == "0" else ["GET", "GET /health"])
    failed = next(s for s in spans if s["name"] == "GET")
    assert failed["trace"] == parent
    assert failed["kind"] == "SPAN_KIND_SERVER"
    assert failed["attrs"]["http.response.status_code"] == "404"  # int64 reads back as text in JSON
    assert failed["scope"] == "basquin"
    res = failed["resource"]
    assert res["service.name"] == "basquin"
    assert res["service.version"] == "9.9"
    assert res["deployment.environment"] == "production"
    assert res["service.instance.id"] == active["instance_id"]
    assert res["telemetry.sdk.language"] == "cpp"


@pytest.mark.parametrize("mode", ["down", "hang"])
def test_a_dead_or_hung_collector_costs_nothing_visible(start_basquin, store_env, redis_client, receiver, mode):
    if mode == "down":
        endpoint = f"http://127.0.0.1:{free_port()}"
    else:
        receiver.mode("hang")
        endpoint = receiver.endpoint
    # every export (spans, metrics, log records) gives up after a second
    env = dict(otel_env(store_env, endpoint, "1"), OTEL_EXPORTER_OTLP_TIMEOUT="1000")
    b = start_basquin(env=env)
    for _ in range(30):
        r = requests.get(b.url + "/health", timeout=5)
        assert (r.status_code, r.text) == (200, "")
    b.wait_for(lambda r: r.get("msg") == "OpenTelemetry tracing error", timeout=15)
    requests.get(b.url + "/health", timeout=5)
    start = time.monotonic()
    assert b.stop() == 0
    assert time.monotonic() - start < 10
    errors = [r for r in b.records if r.get("msg") == "OpenTelemetry tracing error"]
    assert 1 <= len(errors) <= 3, errors
    assert receiver.spans() == []


def resources(reqs, block):
    return [{kv["key"]: next(iter(kv["value"].values())) for kv in r["resource"]["attributes"]}
            for req in reqs for r in req.get(block, [])]


def test_metrics_and_logs_of_every_level_arrive_with_one_instance_id(start_basquin, store_env, redis_client,
                                                                      receiver):
    env = dict(otel_env(store_env, receiver.endpoint, "1"), LOG_LEVEL="ERROR", OTEL_BLRP_SCHEDULE_DELAY="100")
    b = start_basquin(env=env, wait=False)  # the start records are below LOG_LEVEL
    assert wait_for_port(b.port)
    # a byte that is not UTF-8 from outside must not cost the batch it travels in
    assert requests.get(b.url + "/health", headers={"User-Agent": "probe/\xff1"}).status_code == 200
    assert requests.get(b.url + "/no/such/route").status_code == 404
    assert b.stop() == 0

    metrics = {}
    for req in receiver.requests("metrics"):
        for rm in req["resource_metrics"]:
            for sm in rm["scope_metrics"]:
                assert sm["scope"]["name"] == "basquin"
                for m in sm["metrics"]:
                    metrics[m["name"]] = m
    assert {"http.server.request.duration", "http.server.request.body.size",
            "http.server.response.body.size"} <= set(metrics)
    duration = metrics["http.server.request.duration"]
    assert duration["unit"] == "s"
    points = duration["histogram"]["data_points"]
    by_route = {next((kv["value"]["string_value"] for kv in p["attributes"] if kv["key"] == "http.route"), None): p
                for p in points}
    assert by_route["/health"]["count"] == "1"
    assert by_route[None]["count"] == "1"  # no route matched: no http.route
    assert duration["histogram"]["data_points"][0]["explicit_bounds"][:3] == [0.005, 0.01, 0.025]

    # The receiver writes a request to its file as it answers it; give the last one a moment to land.
    def log_records():
        return [lr for req in receiver.requests("logs") for rl in req["resource_logs"]
                for sl in rl["scope_logs"] for lr in sl["log_records"]]

    deadline = time.monotonic() + 10
    records = log_records()
    while not any(kv["key"] == "user_agent" for lr in records for kv in lr.get("attributes", [])) \
            and time.monotonic() < deadline:
        time.sleep(0.2)
        records = log_records()
    levels = {lr.get("severity_text") for lr in records}
    assert {"INFO"} <= levels  # below LOG_LEVEL yet exported
    assert any(lr["body"]["string_value"] == "Structured logging initialized" for lr in records)
    agents = [kv["value"]["string_value"] for lr in records for kv in lr.get("attributes", [])
              if kv["key"] == "user_agent"]
    # what the service said on its way out tells an export that failed from one never made
    assert "probe/\ufffd1" in agents, (agents, [r["signal"] for r in receiver_lines(receiver)], b.records[-10:],
                                         b.stderr[-10:])
    assert [s["attrs"]["user_agent.original"] for s in receiver.spans() if s["attrs"].get("url.path") == "/health"] \
        == ["probe/\ufffd1"]

    ids = {r["service.instance.id"] for block, sig in [("resource_spans", "traces"),
                                                        ("resource_metrics", "metrics"),
                                                        ("resource_logs", "logs")]
           for r in resources(receiver.requests(sig), block)}
    assert len(ids) == 1 and ids != {""}, ids
    assert {r["service.name"] for r in resources(receiver.requests("metrics"), "resource_metrics")} == {"basquin"}


def receiver_lines(receiver):
    if not os.path.exists(receiver.out):
        return []
    with open(receiver.out) as f:
        return [json.loads(line) for line in f]


def log_records(receiver):
    return [lr for req in receiver.requests("logs") for rl in req["resource_logs"]
            for sl in rl["scope_logs"] for lr in sl["log_records"]]


def test_a_bad_resource_entry_is_skipped_by_name_and_the_identity_stays(start_basquin, store_env, redis_client,
                                                                          receiver):
    env = dict(otel_env(store_env, receiver.endpoint, "1"), OTEL_RESOURCE_ATTRIBUTES="team=pantry,broken")
    b = start_basquin(env=env)
    skipped = b.wait_for(lambda r: r.get("msg") == "OpenTelemetry: skipped a malformed OTEL_RESOURCE_ATTRIBUTES entry")
    assert (skipped["level"], skipped["entry"]) == ("WARN", "broken")
    assert requests.get(b.url + "/health").status_code == 200
    assert b.stop() == 0
    for block, sig in [("resource_spans", "traces"), ("resource_metrics", "metrics")]:
        found = resources(receiver.requests(sig), block)
        assert found, sig
        for res in found:
            assert (res["service.name"], res["service.version"], res["team"]) == ("basquin", "9.9", "pantry"), sig
            assert "broken" not in res
    for res in resources(receiver.requests("logs"), "resource_logs"):
        assert res["team"] == "pantry" and res["service.instance.id"]


def test_the_signup_token_never_leaves_and_records_link_to_their_trace(start_basquin, store_env, redis_client,
                                                                       receiver):
    env = dict(otel_env(store_env, receiver.endpoint, "1"), OTEL_BLRP_SCHEDULE_DELAY="100")
    b = start_basquin(env=env)
    token = "9f2c41d7e0b84a55a1c3d6e8f0b2a4c6"
    parent = "4bf92f3577b34da6a3ce929d0e0e4736"
    r = requests.get(f"{b.url}/api/signupDetails/{token}",
                     headers={"traceparent": f"00-{parent}-00f067aa0ba902b7-01"})
    assert r.status_code == 403
    access = b.access_record("/api/signupDetails/***")
    assert access["route"] == "/api/signupDetails/:token"
    assert access["trace_id"] == parent
    line = next(x for x in b.lines if '"msg":"HTTP request"' in x and "signupDetails" in x)
    assert line.count('"trace_id"') == 1  # the JSON line is as it was
    assert b.stop() == 0

    assert all(token not in x for x in b.lines)
    with open(receiver.out) as f:
        assert token not in f.read()
    span = next(s for s in receiver.spans() if s["name"] == "GET /api/signupDetails/:token")
    assert span["attrs"]["url.path"] == "/api/signupDetails/***"
    exported = next(lr for lr in log_records(receiver) if lr["body"]["string_value"] == "HTTP request")
    attrs = {kv["key"]: next(iter(kv["value"].values())) for kv in exported.get("attributes", [])}
    assert attrs["path"] == "/api/signupDetails/***"
    # a log backend finds the record's trace in the record's own fields
    assert base64.b64decode(exported["trace_id"]).hex() == parent
    assert base64.b64decode(exported["span_id"]).hex() == base64.b64decode(span["span_id"]).hex()
