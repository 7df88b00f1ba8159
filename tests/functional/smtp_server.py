"""A real SMTP server for tests that send mail, and the mails it received.

SmtpServer runs aiosmtpd in a thread of the test process, in one of three modes:
  "plain"     no TLS offered (a local sink);
  "starttls"  plain connect, STARTTLS offered (and AUTH, once TLS is up, when users are given);
  "implicit"  TLS from the first byte (the submission-over-TLS form).
AUTH offers LOGIN and PLAIN (and CRAM-MD5 with cram_md5=True); `exclude` drops mechanisms from the offer.
Each accepted mail is kept as a Mail, with the mechanism and TLS state of its session.

make_tls_files writes a test CA and a server certificate it signed (the service trusts the CA through
SSL_CERT_FILE). HangingServer accepts connections and never answers.

The service takes implicit TLS only on port 465: bind an implicit-TLS server there on a loopback address of
its own, so parallel runs do not collide (needs root), e.g.
    SmtpServer("implicit", users, smtp_tls_files, host=IMPLICIT_TLS_HOST, port=465)
The default certificate names IMPLICIT_TLS_HOST beside 127.0.0.1 and localhost.

Pytest fixtures: `smtp_server` (a plain sink, no AUTH) and `smtp_server_factory` (any mode; all stopped after
the test), `smtp_tls_files` (a CA and a certificate for 127.0.0.1 and localhost).

Run as a program it serves until SIGTERM or SIGINT, printing "PORT <n>" once it listens and writing each mail
as one JSON line to --out (used by the GoogleTest integration tests and the benchmarks).
"""
import argparse
import base64
import email
import email.policy
import hashlib
import hmac
import json
import os
import secrets
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import warnings
from dataclasses import dataclass, field

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import MISSING, AuthResult, LoginPassword

warnings.filterwarnings("ignore", message="Session.login_data is deprecated")


@dataclass
class Mail:
    mail_from: str
    rcpt_tos: list
    data: bytes
    tls: bool
    auth_mechanism: str = ""
    login: str = ""

    def message(self):
        """The parsed message (email.message.EmailMessage)."""
        return email.message_from_bytes(self.data, policy=email.policy.default)

    def html(self):
        """The decoded HTML body."""
        return self.message().get_body(("html",)).get_content()

    def as_json(self):
        return {"mail_from": self.mail_from, "rcpt_tos": self.rcpt_tos, "data": self.data.decode("utf-8", "replace"),
                "tls": self.tls, "auth_mechanism": self.auth_mechanism, "login": self.login}


@dataclass
class TlsFiles:
    ca_cert: str
    server_cert: str
    server_key: str


IMPLICIT_TLS_HOST = "127.46.5.1"


def make_tls_files(directory, san=f"IP:127.0.0.1,DNS:localhost,IP:{IMPLICIT_TLS_HOST}"):
    """A CA and a server certificate for san, written into directory with the openssl command."""
    ca_key = os.path.join(directory, "ca.key")
    ca_cert = os.path.join(directory, "ca.crt")
    key = os.path.join(directory, "server.key")
    csr = os.path.join(directory, "server.csr")
    cert = os.path.join(directory, "server.crt")
    ext = os.path.join(directory, "server.ext")
    with open(ext, "w") as f:
        f.write(f"subjectAltName={san}\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n")
    run = lambda *args: subprocess.run(["openssl", *args], check=True, capture_output=True)  # noqa: E731
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_cert, "-days", "2",
        "-subj", "/CN=basquin test mail CA")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=localhost")
    run("x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial", "-out", cert, "-days", "2",
        "-extfile", ext)
    return TlsFiles(ca_cert, cert, key)


def _free_port(host):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


class _Handler:
    def __init__(self, server):
        self.server = server

    async def handle_DATA(self, smtp, session, envelope):
        auth = getattr(session, "basquin_auth", ("", ""))
        self.server._received(Mail(envelope.mail_from, list(envelope.rcpt_tos), envelope.original_content or
                                   envelope.content, _session_tls(smtp, session), auth[0], auth[1]))
        return "250 2.0.0 OK queued"



class _CramHandler(_Handler):
    async def auth_CRAM__MD5(self, smtp, args):
        challenge = f"<{secrets.token_hex(8)}.{int(time.time())}@basquin-test>".encode()
        answer = await smtp.challenge_auth(challenge)
        if answer is MISSING:
            return AuthResult(success=False, handled=True)
        user, _, digest = answer.decode("utf-8", "replace").rpartition(" ")
        password = self.server.users.get(user)
        ok = password is not None and hmac.compare_digest(
            hmac.new(password.encode(), challenge, hashlib.md5).hexdigest(), digest)
        if ok:
            smtp.session.basquin_auth = ("CRAM-MD5", user)
        return AuthResult(success=ok, handled=False, auth_data=LoginPassword(user.encode(), b""))


def _session_tls(smtp, session):
    if getattr(smtp, "_tls_protocol", None) is not None:
        return True
    transport = getattr(smtp, "transport", None)
    return transport is not None and transport.get_extra_info("ssl_object") is not None


class SmtpServer:
    def __init__(self, mode="plain", users=None, tls_files=None, cram_md5=False, exclude=(), host="127.0.0.1",
                 port=None):
        if mode not in ("plain", "starttls", "implicit"):
            raise ValueError(mode)
        if mode != "plain" and tls_files is None:
            raise ValueError("TLS modes need tls_files")
        self.mode = mode
        self.users = dict(users or {})
        self.host = host
        self.port = port if port is not None else _free_port(host)
        self.mails = []
        self._cond = threading.Condition()
        self.on_mail = None  # called with each Mail (from the server's thread)
        handler = _CramHandler(self) if cram_md5 else _Handler(self)
        # AUTH only once the session is encrypted; an implicit-TLS session always is
        kwargs = {"auth_exclude_mechanism": list(exclude), "auth_require_tls": mode != "implicit"}
        if self.users:
            kwargs["authenticator"] = self._authenticate
        tls_context = None
        if tls_files is not None:
            tls_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            tls_context.load_cert_chain(tls_files.server_cert, tls_files.server_key)
        if mode == "starttls":
            kwargs["tls_context"] = tls_context
        controller_kwargs = {}
        if mode == "implicit":
            controller_kwargs["ssl_context"] = tls_context
        if not self.users:
            # no AUTH offered at all
            kwargs["auth_exclude_mechanism"] = ["LOGIN", "PLAIN", "CRAM-MD5"]
        self._controller = _Controller(handler, hostname=host, port=self.port, server_hostname="basquin-test",
                                       ready_timeout=10, **controller_kwargs, **kwargs)
        self._controller.start()

    def _authenticate(self, server, session, envelope, mechanism, auth_data):
        if not isinstance(auth_data, LoginPassword):
            return AuthResult(success=False, handled=False)
        user = auth_data.login.decode("utf-8", "replace")
        password = auth_data.password.decode("utf-8", "replace")
        ok = user in self.users and hmac.compare_digest(self.users[user], password)
        if ok:
            session.basquin_auth = (mechanism, user)
        return AuthResult(success=ok, handled=False, auth_data=auth_data)

    def _received(self, mail):
        with self._cond:
            self.mails.append(mail)
            self._cond.notify_all()
        if self.on_mail:
            self.on_mail(mail)

    def wait_for_mails(self, count, timeout=15):
        """The first count mails, waiting for them to arrive."""
        until = time.monotonic() + timeout
        with self._cond:
            while len(self.mails) < count:
                left = until - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"{len(self.mails)} mails received, wanted {count}")
                self._cond.wait(left)
            return list(self.mails[:count])

    def env(self, **extra):
        """Settings pointing the service at this server (host name 127.0.0.1 unless given)."""
        env = {"VolunteerSMTPHost": self.host, "VolunteerSMTPPort": str(self.port)}
        env.update(extra)
        return env

    def stop(self):
        if self._controller is not None:
            self._controller.stop()
            self._controller = None


class _Controller(Controller):
    def _trigger_server(self):
        # The stock trigger speaks plain SMTP to check readiness, which an implicit-TLS listener refuses;
        # a bare connect is enough to know it listens.
        with socket.create_connection((self.hostname, self.port), timeout=5):
            pass


class HangingServer:
    """Accepts TCP connections and never says a word: a relay that hangs."""

    def __init__(self, host="127.0.0.1", port=0):
        self._sock = socket.socket()
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind((host, port))
        self._sock.listen(64)
        self.host = host
        self.port = self._sock.getsockname()[1]
        self._held = []
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            self._held.append(conn)

    def stop(self):
        self._sock.close()
        for c in self._held:
            c.close()


try:
    import pytest

    @pytest.fixture(scope="session")
    def smtp_tls_files():
        directory = tempfile.mkdtemp(prefix="basquin-smtp-tls-")
        return make_tls_files(directory)

    @pytest.fixture
    def smtp_server_factory():
        started = []

        def start(**kwargs):
            s = SmtpServer(**kwargs)
            started.append(s)
            return s

        yield start
        for s in started:
            s.stop()

    @pytest.fixture
    def smtp_server(smtp_server_factory):
        return smtp_server_factory()
except ImportError:  # run as a program without pytest
    pass


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--mode", default="plain", choices=["plain", "starttls", "implicit", "hang"])
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--user", action="append", default=[], help="user:password, may repeat")
    p.add_argument("--cram-md5", action="store_true")
    p.add_argument("--exclude", action="append", default=[])
    p.add_argument("--out", help="file that receives one JSON line per mail")
    a = p.parse_args()
    if a.mode == "hang":
        server = HangingServer(a.host, a.port or 0)
    else:
        tls = TlsFiles("", a.cert, a.key) if a.cert else None
        users = dict(u.split(":", 1) for u in a.user)
        server = SmtpServer(a.mode, users, tls, a.cram_md5, a.exclude, a.host, a.port)
        if a.out:
            out = open(a.out, "a", buffering=1)
            lock = threading.Lock()

            def write(mail):
                with lock:
                    out.write(json.dumps(mail.as_json()) + "\n")

            server.on_mail = write
    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    print(f"PORT {server.port}", flush=True)
    try:
        while not stop.wait(3600):
            pass
    finally:
        server.stop()


if __name__ == "__main__":
    main()
