"""The back-office stand-in of dev/backoffice/server.py, run for functional tests, with its control endpoint,
and what the tests of the routes in front of it share."""
import datetime
import hashlib
import json
import os
import subprocess
import tempfile
import urllib.request

from harness import ROOT, free_port, wait_for_port

SECRET = "functional-secret"
UNAVAILABLE = {"error": "appointments_unavailable",
               "message": "Appointments are temporarily unavailable. Please try again shortly."}


def store_settings(redis_server, mariadb_server):
    return {"redisAddr": redis_server.address, "skipTLS": "true",
            "VOLUNTEER_HOURS_DB_USER": mariadb_server.user, "VOLUNTEER_HOURS_DB_PASS": mariadb_server.password,
            "VOLUNTEER_HOURS_DB_URL": f"tcp(127.0.0.1:{mariadb_server.port})",
            "VOLUNTEER_HOURS_DB_SCHEMA": mariadb_server.database}


def session(redis_client, member):
    """A session token for the member, stored as the login stores it."""
    token = hashlib.sha256(str(member).encode()).hexdigest()
    redis_client.set("foodbank:client:tokens:" + hashlib.sha256(token.encode()).hexdigest(), str(member))
    return {"larderlyClientToken": token}


def forget_logs(*services):
    """Drops the log records collected so far, so a test only sees its own."""
    for b in services:
        with b._cond:
            b.records.clear()
            b.lines.clear()


def tomorrow(hour="09:00"):
    day = datetime.datetime.now(datetime.timezone.utc).date() + datetime.timedelta(days=1)
    return f"{day.isoformat()}T{hour}:00Z"


class BackOffice:
    def __init__(self, secret=SECRET):
        self.secret = secret
        self.port = free_port()
        self.log = tempfile.NamedTemporaryFile(prefix="basquin-backoffice-", suffix=".log", delete=False)
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(ROOT, "dev", "backoffice", "server.py"), "--port", str(self.port),
             "--secret", secret], stdout=self.log, stderr=self.log)
        if not wait_for_port(self.port):
            raise RuntimeError("the back-office stand-in did not start")

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def env(self):
        """The service's settings for this back office."""
        return {"MONO_INTERNAL_API_URL": self.url, "CLIENT_ORDER_INTERNAL_API_SECRET": self.secret}

    def _control(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.url + path, data=data, method=method)
        with urllib.request.urlopen(req, timeout=10) as r:
            text = r.read()
        return json.loads(text) if text else None

    def reset(self):
        self._control("POST", "/_control/reset")

    def override(self, **spec):
        """Answers matching calls as given: path, method, status, body or text, content_type, delay_ms, times."""
        self._control("POST", "/_control/overrides", spec)

    def requests(self, path_prefix="/internal/"):
        return [r for r in self._control("GET", "/_control/requests")["requests"]
                if r["path"].startswith(path_prefix)]

    def bodies(self, path_prefix="/internal/"):
        return [json.loads(r["body"]) if r["body"] else None for r in self.requests(path_prefix)]

    def state(self):
        return self._control("GET", "/_control/state")

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.log.close()
        os.unlink(self.log.name)
