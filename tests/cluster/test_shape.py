"""Scenarios on the deployment shape of scripts/cluster, each under a steady load through nginx, each printing
its figures: every route through nginx, the global limit counted once across instances, a rolling restart, an
instance killed, a Redis primary killed, the MariaDB replica stopped and started, and the throughput of one
route with one and three instances."""
import hashlib
import os
import re
import signal
import subprocess
import time
import uuid

import requests

from conftest import DEMO, LIMIT_KEY, RATE_KEY, SHORT
from faultlib import Load, Route, report, wait_until
from harness import free_port

FAILED = {502, 503, 504}


def signed_in_routes(token, rate=None):
    auth = {"larderlyClientToken": token}
    return [Route("me", "GET", "/api/me", headers=auth, rate=rate),
            Route("items", "GET", "/api/cart/items/available", headers=auth, rate=rate),
            Route("points", "GET", "/api/cart/points/available", headers=auth, rate=rate),
            Route("homepage", "GET", "/api/homepage", headers=auth, rate=rate),
            Route("appointments", "GET", "/api/appointments", headers=auth, rate=rate)]


def mixed_routes(token):
    """GETs of every kind, and a POST (a manage link that is not one: the back office answers it)."""
    post = Route("manageValidate", "POST", "/api/appointments/manage/validate",
                 headers={"Content-Type": "application/json"})
    post.data = '{"token": "not-a-manage-token"}'
    return signed_in_routes(token) + [Route("health", "GET", "/health"), post]


class BodyLoad(Load):
    """The fault scenarios' load, sending a route's body where it has one."""

    def _one(self, route):
        started = time.monotonic()
        try:
            r = requests.request(route.method, self.base_url + route.path, headers=route.headers,
                                 params=route.params, data=getattr(route, "data", None), timeout=route.timeout)
            status = r.status_code
        except requests.RequestException as e:
            status = type(e).__name__
        with self._lock:
            self.records.append((route.name, started, time.monotonic() - started, status))


def failures(load, method=None, routes=None):
    names = {r.name for r in load.routes if (method is None or r.method == method)}
    return [r for r in load.records if r[0] in names and (not isinstance(r[3], int) or r[3] in FAILED)]


def usual_statuses(load):
    return {name: s["statuses"] for name, s in load.summary().items()}


def ok(r):
    assert 200 <= r.status_code < 300, (r.request.method, r.url, r.status_code, r.text)
    return r


def test_every_route_answers_through_nginx_and_a_session_holds_on_every_instance(shape, token):
    s = requests.Session()
    base = shape.url
    auth = {"larderlyClientToken": token}

    # signup of Chidi with the code from the inbox; the new account logs in
    ok(s.get(f"{base}/api/signupDetails/demo-signup"))
    email = "chidi@example.org"  # the address the food bank has for him
    ok(s.get(f"{base}/api/verifyEmail", params={"email": email}))
    code = wait_for_mail(shape, email, r"verification code: (\d+)")
    user = "chidi" + uuid.uuid4().hex[:6]
    ok(s.get(f"{base}/api/checkUsername", params={"username": user}))
    r = s.post(f"{base}/api/signup", json={"token": "demo-signup", "first_name": "Chidi", "user_name": user,
                                           "email": email, "email_verification_code": code,
                                           "password": "A-long-password-1", "email_alerts": False})
    ok(r)
    ok(s.get(f"{base}/api/login", auth=(user, "A-long-password-1")))

    # the demo household: me, homepage, logo, cart, items, points, appointments
    for path in ("/api/me", "/api/homepage", "/api/homepage/logo", "/api/cart/items/available",
                 "/api/cart/points/available", "/api/appointments/config", "/api/appointments?scope=upcoming",
                 "/api/appointments/pickup-candidates"):
        ok(s.get(base + path, headers=auth))
    ok(s.get(f"{base}/api/cart/new", headers=auth))
    items = s.get(f"{base}/api/cart/items/available", headers=auth).json()
    ok(s.get(f"{base}/api/cart", headers=auth))
    ok(s.delete(f"{base}/api/cart", headers=auth))
    assert items is not None

    # a guest booking behind the bot check, with the mailed code; its manage link validates
    guest = f"guest-{uuid.uuid4().hex[:8]}@example.org"
    book = f"{base}/api/public/book/1"
    bot = {"X-Turnstile-Token": "any-token"}
    config = s.get(f"{book}/config").json()
    type_id = config["types"][0]["id"]
    r = s.post(f"{book}/send-code", headers=bot,
               json={"neighbour": {"first_name": "Gail", "last_name": "Guest", "email": guest}})
    ok(r)
    guest_code = wait_for_mail(shape, guest, r"\b(\d{6})\b")
    session_token = s.post(f"{book}/verify-code", json={"email": guest, "code": guest_code}).json()["session_token"]
    slot = None
    for days in range(1, 15):
        day = time.strftime("%Y-%m-%d", time.gmtime(time.time() + days * 86400))
        slots = s.get(f"{book}/slots", params={"type_id": type_id, "date": day},
                      headers={"X-Guest-Session": session_token}).json().get("slots") or []
        if slots:
            slot = slots[0]
            break
    assert slot, "no guest slot in two weeks"
    r = s.post(f"{book}/book", headers=bot, json={"session_token": session_token, "appointment_type_id": type_id,
                                                  "scheduled_at_utc": slot["scheduled_at_utc"]})
    ok(r)
    manage_token = wait_for_mail(shape, guest, r"manage\?token=([A-Za-z0-9_-]+)")
    r = s.post(f"{base}/api/appointments/manage/validate", json={"token": manage_token})
    ok(r)

    # forgot and reset the password of the new account, with the link from the inbox
    ok(s.put(f"{base}/api/forgot/password", json={"email": email}))
    key = wait_for_mail(shape, email, r"\?key(?:=|&#x3D;|&#61;)([A-Za-z0-9_-]+)")
    r = s.post(f"{base}/api/forgot/password", json={"token": key, "password": "Another-password-2"})
    ok(r)
    ok(s.get(f"{base}/api/login", auth=(user, "Another-password-2")))

    # the session made through nginx holds on every instance, asked directly
    instances = shape.state()["instances"]
    answers = [requests.get(f"http://127.0.0.1:{i['port']}/api/me", headers=auth, timeout=10).status_code
               for i in instances]
    assert answers == [200] * len(instances)
    served = [count_access_records(shape, n) for n in range(len(instances))]
    report("cluster routes", instances=len(instances), session_on_each=answers, requests_per_instance=served)


def wait_for_mail(shape, address, pattern, timeout=20):
    found = []

    def look():
        for mail in reversed(shape.inbox()):
            if any(t.get("address") == address for t in mail.get("to", [])):
                m = re.search(pattern, (mail.get("text") or "") + (mail.get("html") or ""))
                if m:
                    found.append(m.group(1))
                    return True
        return False

    assert wait_until(look, timeout, step=0.2), f"no mail to {address} matching {pattern}"
    return found[0]


def count_access_records(shape, n):
    path = os.path.join(shape.dir, f"basquin-{n + 1}", "all.log")
    with open(path) as f:
        return sum(1 for line in f if '"msg":"HTTP request"' in line)


def test_the_global_limit_is_counted_once_across_instances(shape):
    r = shape.redis()
    r.set(LIMIT_KEY.format("global"), "20")
    r.set(RATE_KEY.format("global"), "2")
    try:
        def allowed_before_refusal(base):
            client = {"X-Forwarded-For": f"203.0.113.{free_port() % 250 + 1}, 198.51.100.{free_port() % 250 + 1}"}
            with requests.Session() as s:
                for i in range(40):
                    if s.get(f"{base}/api/nothing", headers=client, timeout=10).status_code == 429:
                        return i
            return 40

        one = shape.state()["instances"][0]["port"]
        through_nginx = allowed_before_refusal(shape.url)
        single = allowed_before_refusal(f"http://127.0.0.1:{one}")
    finally:
        r.set(LIMIT_KEY.format("global"), "1000000")
    report("global limit across instances", allowed_through_nginx=through_nginx, allowed_single_instance=single)
    assert through_nginx == single == 20


def rolling_restart(shape, sig):
    """Each instance in turn gets `sig` and is started again by the supervisor; times of each step."""
    steps = []
    count = 1 if SHORT else len(shape.state()["instances"])
    for n in range(count):
        pid = shape.state()["instances"][n]["pid"]
        began = time.monotonic()
        os.kill(pid, sig)
        shape.instance_restarted(n, pid)
        steps.append(round(time.monotonic() - began, 2))
        time.sleep(1.5)  # nginx takes it back within a second
    return steps


def slow_back_office_posts(shape, delay_ms):
    """The manage-link check takes delay_ms in the back office, so POSTs are under way at any moment;
    0 undoes it."""
    control = f"http://127.0.0.1:{shape.state()['stand_ins']['backoffice']['port']}/_control/overrides"
    requests.delete(control, timeout=10)
    if delay_ms:
        requests.post(control, json={"method": "POST", "path": "/internal/appointments/magic/validate",
                                     "delay_ms": delay_ms}, timeout=10)


def test_rolling_restart_loses_no_request(shape, token):
    routes = mixed_routes(token)
    routes[-1].rate = 12  # the slow POST: several under way whenever an instance is told to stop
    slow_back_office_posts(shape, 400)
    try:
        with BodyLoad(shape.url, routes, rate=6) as load:
            time.sleep(1 if SHORT else 2)
            steps = rolling_restart(shape, signal.SIGTERM)
            time.sleep(1)
    finally:
        slow_back_office_posts(shape, 0)
    failed = failures(load)
    report("rolling restart", restarted_in_s=steps, requests=len(load.records),
           failed_get=len(failures(load, "GET")), failed_post=len(failures(load, "POST")),
           statuses=usual_statuses(load))
    assert failed == [], failed[:10]


def test_a_killed_instance_costs_only_the_posts_it_was_answering(shape, token):
    routes = mixed_routes(token)
    routes[-1].rate = 12
    slow_back_office_posts(shape, 400)
    try:
        with BodyLoad(shape.url, routes, rate=8) as load:
            time.sleep(1 if SHORT else 2)
            pid = shape.state()["instances"][1]["pid"]
            killed = time.monotonic()
            os.kill(pid, signal.SIGKILL)
            shape.instance_restarted(1, pid)
            back = time.monotonic()
            time.sleep(2)
    finally:
        slow_back_office_posts(shape, 0)
    # a POST the killed instance was answering cannot be sent again (it may have had its effect)
    assert all(r[1] <= back for r in failures(load, "POST")), failures(load, "POST")
    report("instance killed", requests=len(load.records), failed_get=len(failures(load, "GET")),
           failed_post=len(failures(load, "POST")), restarted_in_s=round(back - killed, 2),
           statuses=usual_statuses(load))
    assert failures(load, "GET") == []


def test_a_killed_redis_primary_is_replaced_by_its_replica(shape, token):
    """The primary holding this session's slot: reads of the session may go to its replica meanwhile, the
    limiter fails open on writes it cannot make; the figures say how long until the replica took over and
    until every request answered normally again."""
    import redis as redislib
    from redis.crc import key_slot

    session_key = "foodbank:client:tokens:" + hashlib.sha256(token.encode()).hexdigest()
    slot = key_slot(session_key.encode())
    victim = next(n for n in shape.state()["redis"] if n["port"] == shape.redis().get_node_from_key(session_key).port)
    survivor = next(n for n in shape.state()["redis"] if n["port"] != victim["port"])

    def primary_port():
        for start, end, primary, *_ in redislib.Redis(port=survivor["port"], socket_timeout=2).execute_command(
                "CLUSTER SLOTS"):
            if start <= slot <= end:
                return primary[1]
        return None

    routes = signed_in_routes(token)[:2] + [Route("health", "GET", "/health")]
    with Load(shape.url, routes, rate=6) as load:
        time.sleep(1 if SHORT else 2)
        killed = time.monotonic()
        os.kill(victim["pid"], signal.SIGKILL)
        assert wait_until(lambda: primary_port() not in (None, victim["port"]), 30, step=0.1)
        promoted = time.monotonic()
        time.sleep(2 if SHORT else 4)
    window = load.window(since=killed)
    failed = [rec for rec in window if rec[3] != 200]
    last_failure = max((rec[1] + rec[2] for rec in failed), default=killed)
    after = [rec for rec in load.window(since=promoted + 1)]
    report("redis primary killed", promotion_s=round(promoted - killed, 2),
           recovered_s=round(max(promoted, last_failure) - killed, 2), requests=len(window), not_200=len(failed),
           statuses=usual_statuses(load))
    assert after and all(rec[3] == 200 for rec in after), after


def test_the_read_replica_stopped_and_started_keeps_signed_in_requests_answering(shape, token):
    replica = shape.state()["mariadb"]["replica"]
    with open(f"/proc/{replica['pid']}/cmdline") as f:
        argv = f.read().split("\0")[:-1]
    with Load(shape.url, signed_in_routes(token), rate=4) as load:
        time.sleep(1 if SHORT else 2)
        os.kill(replica["pid"], signal.SIGTERM)
        assert wait_until(lambda: not os.path.exists(f"/proc/{replica['pid']}"), 30)
        stopped = time.monotonic()
        time.sleep(2 if SHORT else 5)
        restarted = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shape.adopted.append(restarted)
        started = time.monotonic()
        time.sleep(3 if SHORT else 6)
    bad = [rec for rec in load.records if rec[3] != 200]
    warned = sum(count_lines(shape, n, "Read database unreachable") for n in range(3))
    back = sum(count_lines(shape, n, "Read database answers again") for n in range(3))
    report("read replica stopped and started", down_s=round(started - stopped, 1), requests=len(load.records),
           not_200=len(bad), warn_lines=warned, back_lines=back, statuses=usual_statuses(load))
    assert bad == [], bad[:10]
    assert warned >= 1


def count_lines(shape, n, text):
    with open(os.path.join(shape.dir, f"basquin-{n + 1}", "all.log")) as f:
        return sum(1 for line in f if text in line)


def test_throughput_of_me_with_one_and_three_instances(shape, token, tmp_path):
    """Through nginx to all instances, through a second nginx to one, and to one instance directly."""
    one = shape.state()["instances"][0]["port"]
    single_port = free_port()
    conf = tmp_path / "nginx.conf"
    conf.write_text(f"""daemon off; worker_processes 1; pid {tmp_path}/nginx.pid; error_log {tmp_path}/error.log;
events {{}}
http {{
  access_log off;
  client_body_temp_path {tmp_path}/body; proxy_temp_path {tmp_path}/proxy; fastcgi_temp_path {tmp_path}/fcgi;
  uwsgi_temp_path {tmp_path}/uwsgi; scgi_temp_path {tmp_path}/scgi;
  upstream one {{ server 127.0.0.1:{one}; keepalive 64; keepalive_timeout 1s; }}
  server {{
    listen 127.0.0.1:{single_port};
    location / {{ proxy_pass http://one; proxy_http_version 1.1; proxy_set_header Connection "";
                 proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for; }}
  }}
}}
""")
    nginx = subprocess.Popen(["nginx", "-p", str(tmp_path), "-c", str(conf), "-e", f"{tmp_path}/error.log"])
    try:
        assert wait_until(lambda: _answers(f"http://127.0.0.1:{single_port}/health"), 10)
        seconds = 3 if SHORT else 8
        figures = {name: wrk(url + "/api/me", token, seconds) for name, url in
                   [("nginx_3_instances", shape.url), ("nginx_1_instance", f"http://127.0.0.1:{single_port}"),
                    ("direct_1_instance", f"http://127.0.0.1:{one}")]}
    finally:
        nginx.terminate()
        nginx.wait(10)
    report("throughput of /api/me (requests/s)", cores=os.cpu_count(), seconds=seconds, **figures)
    assert all(v > 0 for v in figures.values())


def _answers(url):
    try:
        return requests.get(url, timeout=1).status_code == 200
    except requests.RequestException:
        return False


def wrk(url, token, seconds):
    out = subprocess.run(["wrk", "-t2", "-c32", f"-d{seconds}s", "-H", f"larderlyClientToken: {token}", url],
                         capture_output=True, text=True, timeout=seconds + 30).stdout
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    assert m and not non2xx, out
    return round(float(m.group(1)))
