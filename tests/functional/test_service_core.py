"""Start-up, stop, the HTTP surface and the access log, seen from outside the process."""
import json
import os
import signal
import socket
import time

import pytest
import requests

import harness
from harness import Basquin, free_port
from standin_backoffice import BackOffice, store_settings


def raw_exchange(port, data, half_close=False, timeout=5.0):
    """Sends bytes on a fresh connection and reads until the service closes it (or the timeout)."""
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(data)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        return read_until_closed(s, timeout)


def read_until_closed(s, timeout=5.0):
    s.settimeout(timeout)
    out = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return out
            out += chunk
    except (socket.timeout, ConnectionResetError):
        return out


def access_records(b):
    return [(r["status"], r["method"], r["path"]) for r in b.records if r.get("msg") == "HTTP request"]


def test_unknown_path_is_404_with_one_access_record(start_basquin):
    b = start_basquin()
    r = requests.get(b.url + "/api/nothing?b=2&a=1&b=3", headers={"User-Agent": "probe/1"})
    assert r.status_code == 404
    assert r.text == "404 page not found"
    # answers the router gives itself carry no security headers
    assert "X-Frame-Options" not in r.headers and "X-Content-Type-Options" not in r.headers
    rec = b.access_record("/api/nothing")
    assert rec["level"] == "WARN"
    assert list(rec)[:4] == ["time", "level", "source", "msg"]
    assert {k: rec[k] for k in ("status", "method", "path", "route", "ip", "user_agent", "query_params")} == {
        "status": 404, "method": "GET", "path": "/api/nothing", "route": "", "ip": "127.0.0.1",
        "user_agent": "probe/1", "query_params": "a,b"}
    assert isinstance(rec["latency"], int) and rec["latency"] > 0
    assert "trace_id" not in rec and "errors" not in rec
    assert sum(1 for x in b.records if x.get("msg") == "HTTP request") == 1


def test_incoming_trace_context_reaches_the_access_record(start_basquin):
    b = start_basquin()
    trace_id, span_id = "0af7651916cd43dd8448eb211c80319c", "b7ad6b7169203331"
    requests.post(b.url + "/x", headers={"traceparent": f"00-{trace_id}-{span_id}-01"})
    rec = b.access_record("/x")
    assert (rec["trace_id"], rec["span_id"]) == (trace_id, span_id)
    assert list(rec)[-2:] == ["trace_id", "span_id"]


@pytest.mark.parametrize("sig,name", [(signal.SIGTERM, "terminated"), (signal.SIGINT, "interrupt")])
def test_stop_signal_is_logged_and_exits_zero(start_basquin, sig, name):
    b = start_basquin()
    assert b.stop(sig) == 0
    rec = b.wait_for(lambda r: r.get("msg") == "Shutting down")
    assert rec["level"] == "INFO" and rec["signal"] == name


def test_start_records_in_order(start_basquin):
    b = start_basquin(env={"LOG_LEVEL": "debug"})
    msgs = [r["msg"] for r in b.records]
    assert msgs[:3] == ["Structured logging initialized",
                        "OpenTelemetry tracing disabled (OTEL_EXPORTER_OTLP_ENDPOINT not set)",
                        "OpenTelemetry metrics disabled (OTEL_EXPORTER_OTLP_ENDPOINT not set)"]
    first = b.records[0]
    assert (first["level"], first["console_only"], first["otlp_logs_enabled"]) == ("DEBUG", False, False)


@pytest.mark.parametrize("configured,message", [
    ("10.0.0.0/8, localhost",
     'TRUSTED_PROXY_CIDRS is not usable ("localhost" is neither an IP address nor a CIDR block). Refusing to start: '
     'running with it unset would trust every proxy and disable every per-IP rate limit.'),
    (" , ",
     'TRUSTED_PROXY_CIDRS is not usable (no usable entries in ","). Refusing to start: '
     'running with it unset would trust every proxy and disable every per-IP rate limit.'),
])
def test_unusable_trusted_proxies_refuse_to_start(configured, message):
    b = Basquin(env={"TRUSTED_PROXY_CIDRS": configured}, wait=False)
    try:
        assert b.wait_exit() == 1
        rec = b.wait_for(lambda r: r.get("msg", "").startswith("TRUSTED_PROXY_CIDRS"))
        assert rec["msg"] == message and rec["level"] == "INFO" and "source" not in rec
        assert not any(r.get("msg") == "Shutting down" for r in b.records)
    finally:
        b.close()


def test_blank_trusted_proxies_count_as_unset(start_basquin):
    b = start_basquin(env={"TRUSTED_PROXY_CIDRS": "   "})
    # the default trusts 172.31.0.0/16 only, so a loopback peer's forwarding header is ignored
    requests.get(b.url + "/a", headers={"X-Forwarded-For": "203.0.113.9"})
    assert b.access_record("/a")["ip"] == "127.0.0.1"


def test_client_address_from_a_trusted_proxy(start_basquin):
    b = start_basquin(env={"TRUSTED_PROXY_CIDRS": "127.0.0.1, 172.31.0.0/16"})
    requests.get(b.url + "/a", headers={"X-Forwarded-For": "198.51.100.1, 203.0.113.9, 172.31.9.9"})
    assert b.access_record("/a")["ip"] == "203.0.113.9"
    requests.get(b.url + "/b", headers={"X-Forwarded-For": "nonsense", "X-Real-IP": "203.0.113.7"})
    assert b.access_record("/b")["ip"] == "203.0.113.7"
    # the client's own line comes first, the proxy's after it: the walk covers both
    raw_exchange(b.port, b"GET /c HTTP/1.1\r\nHost: a\r\nX-Forwarded-For: 6.6.6.6\r\n"
                         b"X-Forwarded-For: 203.0.113.9\r\nConnection: close\r\n\r\n")
    assert b.access_record("/c")["ip"] == "203.0.113.9"


@pytest.mark.parametrize("address,error", [
    ("8080", "listen tcp: address 8080: missing port in address"),
    ("127.0.0.1:{busy}", "listen tcp 127.0.0.1:{busy}: bind: Address already in use"),
])
def test_serving_failure_shuts_down_with_status_zero(address, error):
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        b = Basquin(env={"port": address.format(busy=port)}, wait=False)
        try:
            assert b.wait_exit() == 0
            msgs = [r["msg"] for r in b.records]
            start_error = "Server start error: " + error.format(busy=port)
            assert start_error in msgs
            assert msgs.index(start_error) < msgs.index("Shutting down: HTTP server stopped on its own")
            stopped = next(r for r in b.records if r["msg"] == "Shutting down: HTTP server stopped on its own")
            assert stopped["level"] == "ERROR"
            # errors (and only errors) reach error.log; the standard-logger line is INFO
            with open(os.path.join(b.log_dir, "error.log")) as f:
                error_log = f.read()
            assert "HTTP server stopped on its own" in error_log and "Server start error" not in error_log
        finally:
            b.close()


def test_dotenv_fills_in_without_overriding():
    port = free_port()
    b = Basquin(env={"port": None, "LOG_LEVEL": "INFO"}, port=port,
                dotenv=f"# local settings\nport=127.0.0.1:{port}\nLOG_LEVEL=ERROR\n")
    try:
        assert requests.get(b.url + "/x").status_code == 404
        assert b.access_record("/x")["status"] == 404  # INFO and WARN records still shown: LOG_LEVEL from env won
    finally:
        b.close()


@pytest.mark.parametrize("value,files", [("1", False), ("true", False), ("TRUE", True), ("", True)])
def test_console_only_switch(start_basquin, value, files):
    b = start_basquin(env={"LOG_TO_CONSOLE_ONLY": value})
    requests.get(b.url + "/x")
    b.access_record("/x")
    b.stop()
    assert os.path.exists(os.path.join(b.log_dir, "all.log")) == files
    if files:
        with open(os.path.join(b.log_dir, "all.log")) as f:
            assert f.read() == "".join(b.lines)


def test_refusals_are_answered_and_leave_one_access_record_each(start_basquin):
    b = start_basquin()
    assert requests.get(b.url + "/big", headers={"X-Big": "a" * 9000}).status_code == 431
    assert requests.post(b.url + "/huge", data=b"a" * (1024 * 1024 + 1)).status_code == 413
    assert raw_exchange(b.port, b"NOT HTTP AT ALL\r\n\r\n").startswith(b"HTTP/1.1 400")
    # a body whose last coding is not chunked has no length: refused, and what follows is never served
    for coding in (b"gzip", b"chunked, gzip"):
        answer = raw_exchange(b.port, b"POST /te HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: " + coding +
                              b"\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n")
        assert answer.startswith(b"HTTP/1.1 400") and answer.count(b"HTTP/1.1") == 1
    # a last chunk whose size line ends in a bare line feed, with the input ended there or going on
    for tail, half_close in ((b"0\n\r\n", True), (b"0\n\r\n\r\n", False)):
        answer = raw_exchange(b.port, b"PUT /te HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + tail,
                              half_close=half_close)
        assert answer.startswith(b"HTTP/1.1 400") and answer.count(b"HTTP/1.1") == 1, answer
    # the server is still there
    assert requests.get(b.url + "/x").status_code == 404
    b.access_record("/x")
    assert access_records(b) == [(431, "GET", "/big"), (413, "POST", "/huge"), (400, "", ""),
                                 (400, "POST", "/te"), (400, "POST", "/te"), (400, "PUT", "/te"),
                                 (400, "PUT", "/te"), (404, "GET", "/x")]
    levels = {r["status"]: r["level"] for r in b.records if r.get("msg") == "HTTP request"}
    assert levels[431] == levels[413] == levels[400] == "WARN"


def test_a_half_closed_client_still_gets_its_answer(start_basquin, store_env, redis_client):
    b = start_basquin(env=store_env)
    # one request piped in, then the end of input, as probes and some balancers do; the request waits on
    # Redis and the database, which the end of input must not cancel
    answer = raw_exchange(b.port, b"GET /health HTTP/1.0\r\n\r\n", half_close=True)
    assert answer.startswith(b"HTTP/1.0 200")
    answer = raw_exchange(b.port, b"GET /a HTTP/1.1\r\nHost: a\r\n\r\nGET /health HTTP/1.1\r\nHost: a\r\n\r\n",
                          half_close=True)
    assert answer.startswith(b"HTTP/1.1 404") and b"HTTP/1.1 200" in answer
    b.wait_for(lambda r: len(access_records(b)) == 3)
    assert [r[:2] for r in access_records(b)] == [(200, "GET"), (404, "GET"), (200, "GET")]


def test_idle_connection_flood_leaves_room_for_the_stores(start_basquin, store_env, redis_client, monkeypatch,
                                                          tmp_path):
    # a hard limit of 256 descriptors, and a soft one the service raises to it
    script = tmp_path / "basquin-limited"
    script.write_text(f"#!/bin/sh\nulimit -Sn 64 && ulimit -Hn 256 && exec {harness.BIN}\n")
    script.chmod(0o755)
    monkeypatch.setattr(harness, "BIN", str(script))
    b = start_basquin(env=store_env)
    first = socket.create_connection(("127.0.0.1", b.port))
    flood = []
    try:
        for _ in range(300):
            flood.append(socket.create_connection(("127.0.0.1", b.port)))
        # the connection made before the flood still gets its request through to Redis and the database
        first.sendall(b"GET /health HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        assert read_until_closed(first, 15).startswith(b"HTTP/1.1 200")
        # the connections beyond the cap were closed at once, and counted
        flood[-1].settimeout(5)
        assert flood[-1].recv(10) == b""
        refused = b.wait_for(lambda r: r.get("msg") == "HTTP connection refused: too many open connections")
        assert refused["level"] == "WARN" and refused["max_connections"] == 128 and refused["refused"] >= 1
    finally:
        first.close()
        for s in flood:
            s.close()
    listening = b.wait_for(lambda r: r.get("msg") == "HTTP server listening")
    assert listening["max_connections"] == 128
    with open(f"/proc/{b.proc.pid}/limits") as f:
        files = next(line for line in f if line.startswith("Max open files")).split()
    assert files[3:5] == ["256", "256"]


def test_keep_alive_serves_many_requests_on_one_connection(start_basquin):
    b = start_basquin()
    with requests.Session() as s:
        for i in range(20):
            assert s.get(f"{b.url}/k{i}").status_code == 404
    b.access_record("/k19")


def test_a_stop_answers_the_requests_under_way_and_refuses_new_ones(start_basquin, redis_server, mariadb_server):
    backoffice = BackOffice()
    try:
        b = start_basquin(env=dict(store_settings(redis_server, mariadb_server), **backoffice.env()))
        backoffice.override(method="GET", path="/internal/appointments/guest/config", delay_ms=1500, times=1)
        with socket.create_connection(("127.0.0.1", b.port)) as slow:
            # a kept-alive request whose back-office call takes a while, under way when the stop comes
            slow.sendall(b"GET /api/public/book/7/config HTTP/1.1\r\nHost: x\r\n\r\n")
            time.sleep(0.5)
            b.proc.send_signal(signal.SIGTERM)
            b.wait_for(lambda r: r.get("msg") == "Shutting down")
            time.sleep(0.2)
            with pytest.raises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", b.port), timeout=2).close()
            answer = read_until_closed(slow)  # read to the end: the connection closes after the answer
        head, _, body = answer.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200") and b"Connection: close" in head, answer
        assert json.loads(body)["fbID"] == 7
        assert b.wait_exit() == 0
        assert b.access_record("/api/public/book/7/config")["status"] == 200
    finally:
        backoffice.close()
