"""Outside services that hang (accept, never answer) or refuse connections: the routes in front of them
answer within their bounds, the other routes keep their pace, and no connection is left behind."""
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
