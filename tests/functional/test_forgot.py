"""Recovery of a forgotten user name or password, against real Redis, MariaDB and an SMTP server."""
import hashlib
import statistics
import threading
import time

import requests

from signup_support import LIMITERS, households, mailed_reset_token, messages, service, signup_env  # noqa: F401
from smtp_server import smtp_server, smtp_server_factory  # noqa: F401


def forgot(b, what, address):
    return requests.put(f"{b.url}/api/forgot/{what}", json={"email": address})


def reset(b, token, password):
    return requests.post(b.url + "/api/forgot/password", json={"token": token, "password": password})


def login(b, name, password):
    return requests.get(b.url + "/api/login", auth=(name, password)).status_code


def reset_token(b, address="cy@example.org", mails=1):
    assert forgot(b, "password", address).status_code == 204
    return mailed_reset_token(b.smtp.wait_for_mails(mails)[mails - 1])


def test_forgot_username_mails_the_stored_address(service):
    # a look-alike the database's collation takes as equal finds the account; the mail goes to the stored address
    r = forgot(service, "username", "CÝ@example.org")
    assert (r.status_code, r.text) == (204, "")
    [mail] = service.smtp.wait_for_mails(1)
    assert mail.rcpt_tos == ["cy@example.org"]
    html = mail.html()
    assert "Cy &lt;b&gt;" in html and "Cy <b>" not in html


def test_unknown_addresses_get_204_and_no_mail(service):
    # blank@example.org has an account with an empty user name; it must never stand in for an unknown address
    for what in ("username", "password"):
        r = forgot(service, what, "nobody@example.org")
        assert (r.status_code, r.text) == (204, "")
    until = time.monotonic() + 5
    while messages(service).count("Email not valid") < 2 and time.monotonic() < until:
        time.sleep(0.02)
    assert messages(service).count("Email not valid") == 2
    time.sleep(0.3)
    assert service.smtp.mails == []


def test_reset_flow(service, redis_client):
    first = reset_token(service, "CÝ@example.org")
    assert service.smtp.mails[0].rcpt_tos == ["cy@example.org"]
    pointer = "foodbank:client:password:resetByClient:820"
    first_hash = hashlib.sha256(first.encode()).hexdigest()
    assert redis_client.get(f"foodbank:client:password:reset:{first_hash}") == b"820"
    assert 1790 <= redis_client.ttl(f"foodbank:client:password:reset:{first_hash}") <= 1800
    assert redis_client.get(pointer) == f'"{first_hash}"'.encode()
    assert not any(first.encode() in k for k in redis_client.keys("*"))  # kept hashed

    second = reset_token(service, mails=2)
    assert second != first
    assert reset(service, first, "NewPassw0rd").status_code == 403  # superseded
    assert reset(service, second, "weak").status_code == 400  # the token stays usable
    assert reset(service, second, "Strong1x").status_code == 204
    assert login(service, "cy", "Strong1x") == 200
    assert reset(service, second, "Another1").status_code == 403  # used up
    assert not redis_client.exists(pointer)
    time.sleep(0.05)
    assert not any(second in line or first in line for line in service.lines)


def test_password_rules(service, redis_client):
    token = reset_token(service)
    for bad in ("Abcde1", "abcdefg1", "ABCDEFG1", "Abcdefgh", ""):
        r = reset(service, token, bad)
        assert (r.status_code, r.text) == (400, ""), bad
    assert reset(service, token, "Abcdef1").status_code == 204   # seven bytes with all three kinds
    assert login(service, "cy", "Abcdef1") == 200
    # 80 bytes pass the rules but cannot be hashed: 500, and the token is gone
    token = reset_token(service, mails=2)
    r = reset(service, token, "Aa1" + "x" * 77)
    assert r.status_code == 500
    service.wait_for(lambda x: x.get("msg", "").startswith("Error resetting password. Error "))
    assert reset(service, token, "Abcdefg1").status_code == 403
    for body in ("{", '{"token": 1}'):
        r = requests.post(service.url + "/api/forgot/password", data=body)
        assert r.status_code == 400
    service.wait_for(lambda x: x.get("msg", "").startswith("Error parsing reset request. Error "))


def test_concurrent_claims_of_one_token(service):
    token = reset_token(service)
    barrier = threading.Barrier(2)
    statuses = []

    def claim():
        barrier.wait()
        statuses.append(reset(service, token, "Concurrent1").status_code)

    threads = [threading.Thread(target=claim) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(statuses) == [204, 403]


def test_reset_ends_the_lock_on_the_user_name_only(service, redis_client):
    for name in ("cy", "cy@example.org"):
        redis_client.set(f"foodbank:clientLoginAttempts:{name}", "6", ex=900)
    assert login(service, "cy", "demo-password") == 401
    token = reset_token(service)
    assert reset(service, token, "Unlocked1").status_code == 204
    assert redis_client.pttl("foodbank:clientLoginAttempts:cy") <= 1000
    until = time.monotonic() + 3
    while redis_client.exists("foodbank:clientLoginAttempts:cy") and time.monotonic() < until:
        time.sleep(0.05)
    assert login(service, "cy", "Unlocked1") == 200
    assert login(service, "cy@example.org", "Unlocked1") == 401  # the lock under the email stays


def test_site_address_must_be_set(start_basquin, signup_env, households, redis_client, smtp_server):
    b = start_basquin(env=dict(signup_env, CLIENT_SITE_URL=None))
    for address in ("cy@example.org", "nobody@example.org"):
        assert forgot(b, "password", address).status_code == 500
    b.wait_for(lambda r: r.get("msg") == "Cannot send password reset links: CLIENT_SITE_URL is not set")
    assert redis_client.keys("foodbank:client:password:*") == []
    assert smtp_server.mails == []


def test_mail_relay_down_keeps_the_token(start_basquin, signup_env, households, redis_client):
    # the answer comes before the mail is sent, so a relay that refuses shows only in the log
    from harness import free_port
    b = start_basquin(env=dict(signup_env, VolunteerSMTPPort=str(free_port())))
    assert forgot(b, "password", "cy@example.org").status_code == 204
    b.wait_for(lambda r: r.get("msg", "").startswith("Error sending reset password email. Error "))
    pointer = redis_client.get("foodbank:client:password:resetByClient:820")
    assert pointer and redis_client.exists(f"foodbank:client:password:reset:{pointer.decode().strip(chr(34))}")
    assert forgot(b, "username", "cy@example.org").status_code == 204
    b.wait_for(lambda r: r.get("msg", "").startswith("Error sending forgot username email. Error "))


def median_answer_time(b, what, address, runs):
    times = []
    for _ in range(runs):
        started = time.monotonic()
        assert forgot(b, what, address).status_code == 204
        times.append(time.monotonic() - started)
    return statistics.median(times)


def test_answer_time_does_not_tell_who_has_an_account(service):
    # a relay that takes 150 ms a mail: an answer that waited for it would stand out
    service.smtp.on_mail = lambda mail: time.sleep(0.15)
    runs = 7
    for what in ("username", "password"):
        median_answer_time(service, what, "nobody@example.org", 2)  # warm connections up
        unknown = median_answer_time(service, what, "nobody@example.org", runs)
        known = median_answer_time(service, what, "cy@example.org", runs)
        assert abs(known - unknown) < 0.020, (what, known, unknown)
    mails = service.smtp.wait_for_mails(2 * runs, timeout=30)
    assert all(m.rcpt_tos == ["cy@example.org"] for m in mails)
    assert sorted({m.message()["Subject"] for m in mails}) == ["Forgot username", "Reset your password"]


def test_full_mail_queue_drops_and_logs(start_basquin, signup_env, households, redis_client):
    # a relay that takes connections and never answers: one mail is being sent, one waits, the third is dropped
    from smtp_server import HangingServer
    relay = HangingServer()
    try:
        b = start_basquin(env=dict(signup_env, VolunteerSMTPPort=str(relay.port), BASQUIN_MAIL_QUEUE="1",
                                   BASQUIN_MAIL_SENDERS="1"))
        for name in LIMITERS:
            redis_client.set(f"foodbank:client:ratelimiter:limit:{name}", "100000")
        started = time.monotonic()
        assert forgot(b, "username", "cy@example.org").status_code == 204
        until = time.monotonic() + 5
        while not relay._held and time.monotonic() < until:  # the sender is stuck on the first mail
            time.sleep(0.02)
        for _ in range(2):
            assert forgot(b, "username", "cy@example.org").status_code == 204
        assert time.monotonic() - started < 2
        b.wait_for(lambda r: r.get("msg") == "Error sending forgot username email. Error mail queue is full; "
                                             "mail dropped")
        assert messages(b).count("Error sending forgot username email. Error mail queue is full; mail dropped") == 1
    finally:
        relay.stop()


def test_concurrent_requests_leave_one_live_token(service, redis_client):
    for _ in range(3):
        barrier = threading.Barrier(8)
        statuses = []

        def ask():
            barrier.wait()
            statuses.append(forgot(service, "password", "cy@example.org").status_code)

        threads = [threading.Thread(target=ask) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert statuses == [204] * 8
        live = redis_client.keys("foodbank:client:password:reset:*")
        pointer = redis_client.get("foodbank:client:password:resetByClient:820").decode().strip('"')
        assert live == [f"foodbank:client:password:reset:{pointer}".encode()]


def test_reset_ends_the_members_sessions(service, redis_client):
    def me(token):
        return requests.get(service.url + "/api/me", headers={"larderlyClientToken": token}).status_code

    def signed_in(name, password):
        r = requests.get(service.url + "/api/login", auth=(name, password))
        assert r.status_code == 200
        return r.text

    stolen, own = signed_in("cy", "demo-password"), signed_in("cy@example.org", "demo-password")
    other = signed_in("ada", "demo-password")
    assert all(me(t) == 200 for t in (stolen, own, other))

    token = reset_token(service)
    assert reset(service, token, "Changed1x").status_code == 204
    assert me(stolen) == 401 and me(own) == 401
    assert me(other) == 200  # another member's session stays
    index = "foodbank:client:sessionsByClient:820"
    assert not redis_client.exists(index)
    fresh = signed_in("cy", "Changed1x")
    assert me(fresh) == 200
    assert redis_client.zrange(index, 0, -1) == [hashlib.sha256(fresh.encode()).hexdigest().encode()]
    assert 10800 <= redis_client.ttl(index) <= 10860  # as long as its last session, and a minute


def test_eleventh_request_is_refused(start_basquin, signup_env, households, redis_client, smtp_server):
    b = start_basquin(env=signup_env)
    answers = []
    for i in range(11):
        if i % 3 == 2:
            answers.append(reset(b, "0" * 64, "Abcdefg1"))
        else:
            answers.append(forgot(b, "username" if i % 3 else "password", "nobody@example.org"))
    statuses = [r.status_code for r in answers]
    assert statuses[-1] == 429 and 429 not in statuses[:-1]
    # one request drains every 250 s; a count left alone is forgotten after 300 s
    assert 1 <= int(answers[-1].headers["Retry-After"]) <= 300
    assert redis_client.get("foodbank:client:ratelimiter:limit:forgotEndpoints") == b"10"
    assert redis_client.get("foodbank:client:ratelimiter:requestsPerSecond:forgotEndpoints") == b"0.004"


def test_limiter_unavailable(start_basquin, signup_env, households):
    b = start_basquin(env=dict(signup_env, redisAddr="127.0.0.1:1"))
    r = forgot(b, "username", "cy@example.org")
    assert (r.status_code, r.text) == (500, "")
    b.wait_for(lambda x: x.get("msg", "").startswith("Error getting rate limiter. Error "))
