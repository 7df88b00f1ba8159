"""Outside services that hang (accept, never answer) or refuse connections: the routes in front of them
answer within their bounds, the other routes keep their pace, and no connection is left behind. Under a
steady rate each outgoing client holds at most its cap of calls; the calls beyond it are answered at once."""
import asyncio
import statistics
import subprocess
import threading
import time

import pytest

from conftest import ADA
from faultlib import HangingServer, Load, Route, closed_port, open_fds, report, rss_kib, session, wait_until

SECRET = "faults-secret"
BACKOFFICE_BOUND = 2 * 10 + 0.2  # two attempts of 10 s and the pause between them


def other_routes(token):
    return [Route("me", "GET", "/api/me", headers={"larderlyClientToken": token}),
            Route("checkUsername", "GET", "/api/checkUsername", params={"username": "nobody-here"}),
            # bcrypt on the lowest-priority pool: a slow rate, so a machine busy with other work still keeps up
            Route("login", "GET", "/api/login", headers={"Authorization": "Basic YWRhOmRlbW8tcGFzc3dvcmQ="},
                  rate=1)]


def baseline(url, routes, seconds=4):
    with Load(url, routes, rate=4) as load:
        time.sleep(seconds)
    return load


def assert_others_unchanged(base, load, routes, since, until):
    figures = {}
    for route in routes:
        assert set(load.statuses(route.name, since, until)) == {200}, load.summary(since, until)
        before, during = base.p99(route.name), load.p99(route.name, since, until)
        figures[route.name] = (round(before, 3), round(during, 3))
        # generous: a noisy 2-core machine shares its cores with the load generator and the neighbours
        assert during <= max(5 * before, before + 0.5), figures
    return figures


class SteadyLoad:
    """Requests at a steady rate, each on a fresh connection, whatever the answers take (open loop), from one
    asyncio loop on a thread of its own: unlike Load, hundreds of requests may wait at once. Keeps (route,
    start, seconds, status) like Load; status is the exception's class name when no answer came."""

    def __init__(self, port, routes, seconds):
        self.port = port
        self.routes = routes  # (name, method, path, headers, rate per second)
        self.seconds = seconds
        self.records = []
        self._thread = threading.Thread(target=lambda: asyncio.run(self._main()), daemon=True)

    async def _one(self, name, method, path, headers):
        started = time.monotonic()
        writer = None
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", self.port), 10)
            head = "".join(f"{k}: {v}\r\n" for k, v in headers.items())
            writer.write(f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n{head}Content-Length: 0\r\n"
                         "Connection: close\r\n\r\n".encode())
            line = await asyncio.wait_for(reader.readline(), 60)
            status = int(line.split()[1]) if line else "closed"
        except (OSError, asyncio.TimeoutError, ValueError, IndexError) as e:
            status = type(e).__name__
        finally:
            if writer is not None:
                writer.close()
                try:
                    await writer.wait_closed()  # closed before the loop ends, not left to the collector
                except OSError:
                    pass
        self.records.append((name, started, time.monotonic() - started, status))

    async def _drive(self, route, until, tasks):
        name, method, path, headers, rate = route
        next_at = time.monotonic()
        while next_at < until:
            delay = next_at - time.monotonic()
            if delay > 0:
                await asyncio.sleep(delay)
            while next_at <= time.monotonic() and next_at < until:  # catch up after a late wake-up
                tasks.append(asyncio.ensure_future(self._one(name, method, path, headers)))
                next_at += 1.0 / rate

    async def _main(self):
        self.started = time.monotonic()
        until = self.started + self.seconds
        tasks = []
        await asyncio.gather(*(self._drive(r, until, tasks) for r in self.routes))
        self.sent_until = time.monotonic()
        await asyncio.gather(*tasks)

    def __enter__(self):
        self._thread.start()
        return self

    def join(self, timeout=None):
        self._thread.join(timeout)

    def __exit__(self, *exc):
        self.join()

    def took(self, route):
        return [r[2] for r in self.records if r[0] == route]

    def statuses(self, route):
        out = {}
        for r in self.records:
            if r[0] == route:
                out[r[3]] = out.get(r[3], 0) + 1
        return out

    def p99(self, route):
        took = sorted(self.took(route))
        return took[min(len(took) - 1, int(len(took) * 0.99))] if took else None


def store_ports(env):
    return {int(env["redisAddr"].rsplit(":", 1)[1]), int(env["VOLUNTEER_HOURS_DB_URL"].rsplit(":", 1)[1].rstrip(")"))}


def connections(pid, other_than):
    """The process's TCP connections (listening sockets aside) whose peer port is not in other_than."""
    out = subprocess.run(["ss", "-tnpH"], capture_output=True, text=True, check=True).stdout
    return sum(1 for line in out.splitlines()
               if f"pid={pid}," in line and int(line.split()[4].rsplit(":", 1)[1]) not in other_than)


def refusal_warnings(b, client):
    return [r for r in b.records if r.get("msg") == "Outgoing HTTP call refused: too many calls in flight"
            and r.get("client") == client]


@pytest.fixture
def hanging():
    h = HangingServer()
    yield h
    h.close()


def test_backoffice_hanging(start_basquin, store_env, schema, redis_client, hanging):
    b = start_basquin(env=dict(store_env, MONO_INTERNAL_API_URL=f"http://127.0.0.1:{hanging.port}",
                               CLIENT_ORDER_INTERNAL_API_SECRET=SECRET))
    token = session(redis_client, ADA)
    others = other_routes(token)
    base = baseline(b.url, others)
    fds_before = open_fds(b.proc.pid)
    config = Route("appointmentsConfig", "GET", "/api/appointments/config", headers={"larderlyClientToken": token})
    # Back-office calls for 5 s, then their answers are awaited while the other routes keep going.
    with Load(b.url, others, rate=4) as load:
        with Load(b.url, [config], rate=2) as waiting:
            time.sleep(5)
            waiting.stop_sending()
            time.sleep(BACKOFFICE_BOUND - 6)
            peak_fds = open_fds(b.proc.pid)
        until = time.monotonic()
    assert b.proc.poll() is None
    sent = len(waiting.records)
    waits = [r[2] for r in waiting.records]
    assert set(waiting.statuses("appointmentsConfig")) == {502}, waiting.summary()
    assert BACKOFFICE_BOUND - 1 <= min(waits) and max(waits) <= BACKOFFICE_BOUND + 3, waiting.summary()
    figures = assert_others_unchanged(base, load, others, load.started, until)
    # one connection per attempt, each closed when its attempt gives up: nothing piles up or stays
    assert hanging.accepted <= 2 * sent and hanging.peak_open <= sent, (hanging.accepted, hanging.peak_open, sent)
    assert wait_until(lambda: hanging.open_now == 0, 5), hanging.open_now
    assert wait_until(lambda: open_fds(b.proc.pid) <= fds_before + 4, 5), (fds_before, open_fds(b.proc.pid))
    report("back office hanging", backoffice_answers=waiting.summary()["appointmentsConfig"],
           p99_before_during=figures, connections_accepted=hanging.accepted, peak_open=hanging.peak_open,
           fds_before=fds_before, fds_peak=peak_fds, rss_kib=rss_kib(b.proc.pid))


def test_backoffice_refusing(start_basquin, store_env, schema, redis_client):
    b = start_basquin(env=dict(store_env, MONO_INTERNAL_API_URL=f"http://127.0.0.1:{closed_port()}",
                               CLIENT_ORDER_INTERNAL_API_SECRET=SECRET))
    token = session(redis_client, ADA)
    others = other_routes(token)
    base = baseline(b.url, others)
    config = Route("appointmentsConfig", "GET", "/api/appointments/config", headers={"larderlyClientToken": token})
    with Load(b.url, others + [config], rate=4) as load:
        time.sleep(5)
    assert set(load.statuses("appointmentsConfig")) == {502}, load.summary()
    # refused at once, retried once after a short pause
    assert load.worst("appointmentsConfig") < 2, load.summary()
    figures = assert_others_unchanged(base, load, others, None, None)
    report("back office refusing", backoffice_answers=load.summary()["appointmentsConfig"],
           p99_before_during=figures, rss_kib=rss_kib(b.proc.pid))


MONO_MAX_IN_FLIGHT = 256  # the default


def test_backoffice_hanging_under_a_steady_rate(start_basquin, store_env, schema, redis_client, hanging):
    """The unauthenticated slots route at 100 a second: at most the cap of back-office calls hold a connection,
    the requests beyond it are answered 502 at once, and /health keeps its pace beside them."""
    redis_client.set("foodbank:client:ratelimiter:limit:publicBookSlots", "1000000")
    b = start_basquin(env=dict(store_env, MONO_INTERNAL_API_URL=f"http://127.0.0.1:{hanging.port}",
                               CLIENT_ORDER_INTERNAL_API_SECRET=SECRET))
    health = ("health", "GET", "/health", {}, 20)
    with SteadyLoad(b.port, [health], seconds=3) as base:
        pass
    fds_before = open_fds(b.proc.pid)
    slots = ("slots", "GET", "/api/public/book/7/slots?type_id=1&date=2030-01-07", {}, 100)
    with SteadyLoad(b.port, [slots, health], seconds=6) as load:
        time.sleep(6)
        peak_fds, rss = open_fds(b.proc.pid), rss_kib(b.proc.pid)
    took = sorted(load.took("slots"))
    sent = len(took)
    assert load.statuses("slots") == {502: sent}, load.statuses("slots")
    assert hanging.peak_open <= MONO_MAX_IN_FLIGHT, hanging.peak_open
    # the calls within the cap wait out their attempts; every other request is answered at once
    held = [t for t in took if t > 5]
    assert len(held) <= MONO_MAX_IN_FLIGHT and took[sent - MONO_MAX_IN_FLIGHT - 1] < 1, \
        (len(held), took[sent - MONO_MAX_IN_FLIGHT - 1])
    # ... and unrepeated: a GET refused at the cap does not wait out the pause before a second attempt
    refused_median = statistics.median(took[:sent - MONO_MAX_IN_FLIGHT])
    assert refused_median < 0.15, refused_median
    before, during = base.p99("health"), load.p99("health")
    assert set(load.statuses("health")) == {200} and during <= max(5 * before, before + 1.0), (before, during)
    assert peak_fds <= fds_before + 2 * MONO_MAX_IN_FLIGHT + 64, (fds_before, peak_fds)
    warnings = refusal_warnings(b, "mono internal API")
    assert 1 <= len(warnings) <= 2 and warnings[0]["max_in_flight"] == MONO_MAX_IN_FLIGHT, warnings
    assert wait_until(lambda: hanging.open_now == 0, 5), hanging.open_now
    # Nothing left behind: no connection but those of the store pools (which the load may have grown).
    assert wait_until(lambda: connections(b.proc.pid, store_ports(store_env)) == 0, 5), \
        connections(b.proc.pid, store_ports(store_env))
    report("back office hanging, steady rate", sent=sent, held=len(held), peak_open=hanging.peak_open,
           refused_median_s=round(refused_median, 3),
           health_p99_before_during=(round(before, 3), round(during, 3)), fds_before=fds_before,
           fds_peak=peak_fds, rss_kib=rss)


SMTP_CONNECT_BOUND = 10  # connect, TLS and greeting
S3_BOUND = 10


@pytest.fixture
def homepage(schema):
    schema.sql("INSERT IGNORE INTO foodbankHomepage (foodbankID, missionStatment, imagePath) "
               "VALUES (7, 'Faults', 'logos/7.png');")


def test_mail_relay_and_s3_hanging(start_basquin, store_env, homepage, redis_client):
    smtp, s3 = HangingServer(), HangingServer()
    try:
        b = start_basquin(env=dict(store_env, VolunteerSMTPHost="127.0.0.1", VolunteerSMTPPort=str(smtp.port),
                                   VolunteerSMTPSenderAddress="no-reply@example.org",
                                   AWS_REGION="us-east-1", AWS_ACCESS_KEY_ID="faults", AWS_SECRET_ACCESS_KEY="faults",
                                   AWS_ENDPOINT_URL_S3=f"http://127.0.0.1:{s3.port}", AWS_EC2_METADATA_DISABLED="true"))
        token = session(redis_client, ADA)
        others = [r for r in other_routes(token) if r.name in ("me", "login")]
        base = baseline(b.url, others)
        addresses = iter(f"faults{i}@example.org" for i in range(100000))
        mail = Route("verifyEmail", "GET", "/api/verifyEmail", params=lambda: {"email": next(addresses)})
        logo = Route("logo", "GET", "/api/homepage/logo", headers={"larderlyClientToken": token})
        with Load(b.url, others, rate=4) as load:
            with Load(b.url, [mail, logo], rate=1) as waiting:
                time.sleep(4)
                waiting.stop_sending()
            until = time.monotonic()
        assert b.proc.poll() is None
        answers = waiting.summary()
        assert set(waiting.statuses("verifyEmail")) == {500}, answers
        assert set(waiting.statuses("logo")) == {500}, answers
        assert waiting.worst("verifyEmail") <= SMTP_CONNECT_BOUND + 3, answers
        assert waiting.worst("logo") <= S3_BOUND + 3, answers
        figures = assert_others_unchanged(base, load, others, load.started, until)
        msgs = [r.get("msg", "") for r in b.records]
        assert any(m.startswith("Error sending verification email. Error") for m in msgs)
        assert any(m.startswith("Error downloading image from s3. Error") for m in msgs)
        assert wait_until(lambda: smtp.open_now == 0 and s3.open_now == 0, 5), (smtp.open_now, s3.open_now)
        report("mail relay and S3 hanging", answers=answers, p99_before_during=figures,
               smtp_connections=smtp.accepted, s3_connections=s3.accepted, rss_kib=rss_kib(b.proc.pid))
    finally:
        smtp.close()
        s3.close()


def test_turnstile_and_s3_hanging_beyond_their_caps(start_basquin, store_env, homepage, redis_client):
    """Small caps for the bot check and S3: the calls within them wait out their bounds, the others are
    answered at once with the answer of a neighbour that cannot be reached."""
    turnstile, s3 = HangingServer(), HangingServer()
    try:
        redis_client.set("foodbank:client:ratelimiter:limit:publicBookSendCode", "1000000")
        b = start_basquin(env=dict(store_env, TURNSTILE_ENABLED="true", TURNSTILE_SECRET_KEY="faults-secret",
                                   TURNSTILE_SITEVERIFY_ORIGIN=f"http://127.0.0.1:{turnstile.port}",
                                   TURNSTILE_MAX_IN_FLIGHT="4", S3_MAX_IN_FLIGHT="4",
                                   AWS_REGION="us-east-1", AWS_ACCESS_KEY_ID="faults", AWS_SECRET_ACCESS_KEY="faults",
                                   AWS_ENDPOINT_URL_S3=f"http://127.0.0.1:{s3.port}", AWS_EC2_METADATA_DISABLED="true"))
        token = session(redis_client, ADA)
        code = ("sendCode", "POST", "/api/public/book/7/send-code", {"X-Turnstile-Token": "tok"}, 20)
        logo = ("logo", "GET", "/api/homepage/logo", {"larderlyClientToken": token}, 20)
        with SteadyLoad(b.port, [code, logo], seconds=1) as load:
            pass
        for route, status, bound, server, client in (("sendCode", 503, 5, turnstile, "Turnstile"),
                                                     ("logo", 500, S3_BOUND, s3, "S3")):
            took = sorted(load.took(route))
            assert load.statuses(route) == {status: len(took)}, (route, load.statuses(route))
            assert server.peak_open <= 4, (route, server.peak_open)
            assert took[-5] < 1 and bound - 1 <= took[-4], (route, took)
            assert refusal_warnings(b, client), client
        report("Turnstile and S3 hanging, caps of 4", turnstile_peak_open=turnstile.peak_open,
               s3_peak_open=s3.peak_open, answers={r: load.statuses(r) for r in ("sendCode", "logo")})
    finally:
        turnstile.close()
        s3.close()
