"""Signup with a signup token and an emailed code, against real Redis, MariaDB and an SMTP server."""
import json
import time
from concurrent.futures import ThreadPoolExecutor

import requests
from redis.crc import key_slot

from harness import RedisCluster
from signup_support import LIMITERS, code_hash, households, mailed_code, messages, service, signup_env  # noqa: F401
from smtp_server import smtp_server, smtp_server_factory  # noqa: F401

ADDR = "new.client@example.org"


def send_code(b, address):
    return requests.get(b.url + "/api/verifyEmail", params={"email": address})


def check(b, address, code):
    return requests.put(b.url + "/api/verifyEmail", json={"email": address, "code": code}).status_code


def signup(b, **fields):
    body = dict({"token": "tok80", "user_name": "newbie", "password": "Secret-pw1", "email": ADDR,
                 "email_verification_code": "", "first_name": "Anna"}, **fields)
    return requests.post(b.url + "/api/signup", json=body)


# The code and its wrong-guess count share the address as their cluster hash tag.
def code_key(address):
    return f"foodbank:client:emailVerification:{{{address}}}"


def attempts_key(address):
    return f"foodbank:client:emailVerificationAttempts:{{{address}}}"


def preset_code(redis_client, address, code):
    redis_client.set(code_key(address), json.dumps(code_hash(address, code)))


def member_rows(db):
    return db.sql("SELECT m.id, m.email, IFNULL(c.userName, '-') FROM members m LEFT JOIN clientDetail c "
                  "ON c.memberID = m.id WHERE m.FamilyID = 80 ORDER BY m.id")


def test_whole_signup(service, redis_client, households):
    r = requests.get(service.url + "/api/signupDetails/tok80")
    assert r.status_code == 200 and r.json() == {"foodbank_name": "Maple <Food> Bank"}
    assert "\\u003cFood\\u003e" in r.text
    assert requests.get(service.url + "/api/checkUsername", params={"username": "newbie"}).status_code == 200
    assert requests.get(service.url + "/api/checkUsername", params={"username": "cy"}).status_code == 409
    # an empty name is looked up like any other: member 821's account has one
    assert requests.get(service.url + "/api/checkUsername", params={"username": ""}).status_code == 409
    assert requests.get(service.url + "/api/checkUsername").status_code == 400

    r = send_code(service, ADDR)
    assert (r.status_code, r.text) == (204, "")
    [mail] = service.smtp.wait_for_mails(1)
    assert mail.rcpt_tos == [ADDR]
    code = mailed_code(mail)
    # only the hash is kept, for a day; the resend lock for a minute
    assert redis_client.get(code_key(ADDR)) == json.dumps(code_hash(ADDR, code)).encode()
    assert 86390 <= redis_client.ttl(code_key(ADDR)) <= 86400
    assert redis_client.get(f"foodbank:client:emailVerificationReverse:{ADDR}") == b'""'
    assert 55 <= redis_client.ttl(f"foodbank:client:emailVerificationReverse:{ADDR}") <= 60

    wrong = "000000" if code != "000000" else "111111"
    for _ in range(4):
        assert check(service, ADDR, wrong) == 404
    assert redis_client.get(attempts_key(ADDR)) == b"4"
    assert check(service, ADDR, code) == 204
    assert check(service, ADDR, code) == 204  # a right code is not used up

    r = signup(service, email_verification_code=code, password="Secret-pw1")
    assert (r.status_code, r.text) == (204, "")
    assert member_rows(households).split("\n")[0] == f"800\t{ADDR}\tnewbie"
    login = requests.get(service.url + "/api/login", auth=("newbie", "Secret-pw1"))
    assert login.status_code == 200
    me = requests.get(service.url + "/api/me", headers={"larderlyClientToken": login.text}).json()
    assert (me["id"], me["first_name"], me["family_id"], me["email"]) == (800, "Anna", 80, ADDR)
    # the token and the code stay after a signup
    assert redis_client.exists("foodbank:client:signupTokens:tok80", code_key(ADDR)) == 2
    time.sleep(0.05)
    assert not any(code in r.get("msg", "") for r in service.records)


def test_bad_guesses(service, redis_client):
    preset_code(redis_client, ADDR, "123456")
    for malformed in ("12345", "12345a", "1234567", "", "١٢٣٤٥٦"):
        assert check(service, ADDR, malformed) == 404
    assert not redis_client.exists(attempts_key(ADDR))  # not counted
    for _ in range(5):
        assert check(service, ADDR, "654321") == 404
    service.wait_for(lambda r: r.get("msg") == "Email verification code deleted after 5 wrong guesses")
    assert not redis_client.exists(code_key(ADDR), attempts_key(ADDR))
    assert check(service, ADDR, "123456") == 404
    assert check(service, "someone.else@example.org", "123456") == 404  # no code at all: not counted
    assert not redis_client.exists(attempts_key("someone.else@example.org"))


def test_resend_lock_and_new_code(service, redis_client):
    assert send_code(service, ADDR).status_code == 204
    first = mailed_code(service.smtp.wait_for_mails(1)[0])
    assert check(service, ADDR, "999999" if first != "999999" else "888888") == 404
    r = send_code(service, ADDR)
    assert r.status_code == 425
    service.wait_for(lambda r: r.get("msg") == "Email address is locked due to existing activation code. Error "
                     f"email verification already in porgress for {ADDR}")
    time.sleep(0.2)
    assert len(service.smtp.mails) == 1
    # a minute later (the lock's lifetime cut short) a new code replaces the first and clears the count
    redis_client.pexpire(f"foodbank:client:emailVerificationReverse:{ADDR}", 1)
    time.sleep(0.05)
    assert send_code(service, ADDR).status_code == 204
    second = mailed_code(service.smtp.wait_for_mails(2)[1])
    assert not redis_client.exists(attempts_key(ADDR))
    if second != first:
        assert check(service, ADDR, first) == 404
    assert check(service, ADDR, second) == 204


def test_letter_case_and_display_names(service, redis_client):
    given = "  Ann Lee <Ann.Lee@Example.org> "
    assert send_code(service, given).status_code == 204
    [mail] = service.smtp.wait_for_mails(1)
    assert mail.rcpt_tos == ["Ann.Lee@Example.org"]
    assert mail.message()["To"] == "Ann.Lee@Example.org"  # the display name is dropped
    code = mailed_code(mail)
    assert redis_client.exists(code_key("Ann.Lee@Example.org"))
    assert check(service, "ann.lee@example.org", code) == 404   # another key
    assert check(service, "Ann.Lee@Example.org", code) == 204
    assert check(service, "Ann Lee <Ann.Lee@Example.org>", code) == 204
    # the other spelling has its own lock and its own code
    assert send_code(service, "ann.lee@example.org").status_code == 204


def test_member_matching(service, redis_client, households):
    preset_code(redis_client, ADDR, "123456")
    before = member_rows(households)
    # no member of that name: 400 and nothing written
    assert signup(service, first_name="Zed", email_verification_code="123456").status_code == 400
    service.wait_for(lambda r: r.get("msg") == "Failed to find matching member. Error <nil>. Name Received: zed")
    assert member_rows(households) == before
    # the member's new email and the account go in one transaction: a refused account undoes the email
    r = signup(service, first_name="Anna", user_name="cy", email_verification_code="123456")
    assert r.status_code == 500
    service.wait_for(lambda r: r.get("msg", "").startswith("Error creating new client. Error "))
    assert member_rows(households) == before
    # ANNA with blanks matches the first Anna in database order
    r = signup(service, first_name="\u00a0 ANNA \t", user_name="anna1", email_verification_code="123456")
    assert r.status_code == 204
    # a member who already has an email keeps it
    assert signup(service, first_name="ben", user_name="ben1", email_verification_code="123456").status_code == 204
    assert member_rows(households) == f"800\t{ADDR}\tanna1\n801\t\t-\n802\tben@old.example.org\tben1\n"


def test_refusals(service, redis_client):
    cases = [
        (requests.get, "/api/signupDetails/nope", {}, 403, "Failed to validate token. Error redis: nil"),
        (requests.get, "/api/verifyEmail", {}, 400, "Email not provided."),
        (requests.get, "/api/verifyEmail", {"params": {"email": "  "}}, 400, "Email not provided."),
        (requests.get, "/api/verifyEmail", {"params": {"email": "a@b.org, c@d.org"}}, 400, "Email error: mail: "),
        (requests.get, "/api/verifyEmail", {"params": {"email": "a@b.org\r\nBcc: x@y.org"}}, 400, "Email error: "),
        (requests.put, "/api/verifyEmail", {"data": "{"}, 400, "Error parsing email verificaiton json. Error "),
        (requests.put, "/api/verifyEmail", {"json": {"email": 5}}, 400, "Error parsing email verificaiton json."),
        (requests.put, "/api/verifyEmail", {"json": {"email": "nope", "code": "123456"}}, 400,
         "Verification email is invalid. Error mail: "),
        (requests.post, "/api/signup", {"data": "[]"}, 400, "Error binding client. Error "),
        (requests.post, "/api/signup", {"json": {"token": "nope", "password": "Secret-pw1"}}, 403,
         "Failed to validate signup token. Error redis: nil"),
        (requests.post, "/api/signup", {"json": {"token": "tok80", "password": "Secret-pw1", "email": ADDR,
                                                 "email_verification_code": "1"}},
         403, "Email is not verified properly."),
        (requests.post, "/api/signup", {"json": {"token": "tok80", "password": "Secret-pw1",
                                                 "email": "not an address"}},
         403, "Email is not verified properly."),
    ]
    for method, path, kwargs, status, line in cases:
        r = method(service.url + path, **kwargs)
        assert (r.status_code, r.text) == (status, ""), path
        service.wait_for(lambda x: x.get("msg", "").startswith(line))
    assert len(service.smtp.mails) == 0


def test_mail_relay_down_keeps_the_code(start_basquin, signup_env, households, redis_client):
    from harness import free_port
    b = start_basquin(env=dict(signup_env, VolunteerSMTPPort=str(free_port())))
    assert send_code(b, ADDR).status_code == 500
    b.wait_for(lambda r: r.get("msg", "").startswith("Error sending verification email. Error "))
    assert redis_client.exists(code_key(ADDR))
    assert send_code(b, ADDR).status_code == 425


def test_seventh_verification_mail_is_refused(start_basquin, signup_env, households, redis_client, smtp_server):
    b = start_basquin(env=signup_env)
    statuses = [send_code(b, f"burst{i}@example.org").status_code for i in range(7)]
    assert statuses == [204] * 6 + [429]


def test_mail_goes_to_the_address_that_names_the_code(service, redis_client, households):
    # what reads like a second address, in a comment or in quotes, neither receives the mail nor names the key
    cases = [("victim@example.org (<attacker@evil.test>)", "victim@example.org"),
             ('"<attacker@evil.test>"@victim.example', '"<attacker@evil.test>"@victim.example'),
             (f"Anna Lee <{ADDR}> (<attacker@evil.test>)", ADDR)]
    for i, (given, bare) in enumerate(cases):
        assert send_code(service, given).status_code == 204, given
        mail = service.smtp.wait_for_mails(i + 1)[i]
        assert mail.rcpt_tos == [bare], given
        assert f"\r\nTo: {bare}\r\n".encode() in mail.data, mail.data
        assert redis_client.exists(code_key(bare)), given
    # the member's email on file is the address that was checked, without name or comment
    code = mailed_code(service.smtp.mails[2])
    r = signup(service, email=f"Anna Lee <{ADDR}> (<attacker@evil.test>)", email_verification_code=code)
    assert r.status_code == 204
    assert member_rows(households).split("\n")[0] == f"800\t{ADDR}\tnewbie"


def test_control_characters_refused_before_a_code_is_stored(service, redis_client):
    # a TAB the parser let through came back as a refused To header: a 500 with the code already stored
    for given in ("ann@example.org\t", '"ann\tlee"@example.org', "Ann\t<ann@example.org>"):
        r = send_code(service, given)
        assert (r.status_code, r.text) == (400, ""), given
    service.wait_for(lambda r: r.get("msg") == "Email error: mail: control character in address")
    assert redis_client.keys("foodbank:client:emailVerification*") == []
    assert not any(m.startswith("Error sending verification email") for m in messages(service))
    assert service.smtp.mails == []


def test_guesses_sent_at_once_cannot_outrun_the_count(start_basquin, signup_env, households, redis_client):
    """Seventeen wrong codes and then the right one, all held up in Redis and let go together: only five
    guesses are ever compared, so the right one, coming after five wrong ones, is refused."""
    for name in LIMITERS:
        redis_client.set(f"foodbank:client:ratelimiter:limit:{name}", "100000")
    # one serving thread: one Redis connection, on which the guesses keep the order they came in
    b = start_basquin(env=dict(signup_env, BASQUIN_THREADS="1"))
    preset_code(redis_client, ADDR, "123456")
    redis_client.execute_command("CLIENT", "PAUSE", "10000", "WRITE")
    try:
        with ThreadPoolExecutor(18) as pool:
            wrong = [pool.submit(check, b, ADDR, f"{i:06d}") for i in range(200000, 200017)]
            time.sleep(0.5)
            right = pool.submit(check, b, ADDR, "123456")
            time.sleep(0.5)
            redis_client.execute_command("CLIENT", "UNPAUSE")
            assert [f.result() for f in wrong] == [404] * 17
            assert right.result() == 404
    finally:
        redis_client.execute_command("CLIENT", "UNPAUSE")
    b.wait_for(lambda r: r.get("msg") == "Email verification code deleted after 5 wrong guesses")
    assert sum(m.startswith("Email verification code deleted") for m in messages(b)) == 1
    assert not redis_client.exists(code_key(ADDR), attempts_key(ADDR))


def test_signup_input_rules(service, redis_client, households):
    preset_code(redis_client, ADDR, "123456")
    before = member_rows(households)
    # a user name with "@" would shadow a member's email at login (cy's, here); the reset's password rule
    for fields in ({"user_name": "cy@example.org"}, {"user_name": "anna@home"}, {"password": "x"},
                   {"password": "Abcde1"}, {"password": "abcdefg1"}, {"password": "ABCDEFG1"},
                   {"password": "Abcdefgh"}):
        r = signup(service, email_verification_code="123456", **fields)
        assert (r.status_code, r.text) == (400, ""), fields
    assert member_rows(households) == before
    for name, status in (("cy@example.org", 400), ("@", 400), ("newbie", 200), ("cy", 409)):
        r = requests.get(service.url + "/api/checkUsername", params={"username": name})
        assert r.status_code == status, name
    assert requests.get(service.url + "/api/login", auth=("cy@example.org", "demo-password")).status_code == 200
    assert signup(service, email_verification_code="123456", password="Abcdef1").status_code == 204


def test_code_check_on_a_redis_cluster(start_basquin, signup_env, smtp_server):
    """The code and its count are one script's keys: on a cluster they must share a slot."""
    cluster = RedisCluster(3, 0)
    try:
        env = dict(signup_env, redisAddr=None, redisClusterAddrs=";".join(cluster.addresses))
        b = start_basquin(env=env)
        assert key_slot(code_key(ADDR).encode()) == key_slot(attempts_key(ADDR).encode())
        assert send_code(b, ADDR).status_code == 204
        code = mailed_code(smtp_server.wait_for_mails(1)[0])
        wrong = "000000" if code != "000000" else "111111"
        assert [check(b, ADDR, wrong) for _ in range(4)] == [404] * 4
        assert check(b, ADDR, code) == 204
        assert check(b, ADDR, wrong) == 404
        b.wait_for(lambda r: r.get("msg") == "Email verification code deleted after 5 wrong guesses")
        assert check(b, ADDR, code) == 404
    finally:
        cluster.close()
