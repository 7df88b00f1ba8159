"""The deployment shape of scripts/cluster, started once for the scenarios in a folder of its own, with the
load generator and figures of the fault scenarios (tests/faults)."""
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import shutil

import pytest
import requests

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "functional"))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "faults"))

from harness import BIN, ROOT, free_port  # noqa: E402

# The short form (scripts/test): the same scenarios with shorter loads and one rolling restart step.
SHORT = os.environ.get("BASQUIN_CLUSTER_SHORT") == "1"
DEMO = ("demo", "demo-password")
LIMIT_KEY = "foodbank:client:ratelimiter:limit:{}"
RATE_KEY = "foodbank:client:ratelimiter:requestsPerSecond:{}"


class Shape:
    """scripts/cluster in the foreground, stopped with SIGTERM (its Ctrl-C) at the end."""

    def __init__(self, instances=3):
        self.dir = tempfile.mkdtemp(prefix="basquin-cluster-")
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.lines = []
        self.adopted = []  # processes a scenario started again in place of one of the shape's
        env = dict(os.environ, port=f"127.0.0.1:{self.port}", CLUSTER_STATE=self.dir, BASQUIN_BIN=BIN,
                   instances=str(instances))
        self.proc = subprocess.Popen([os.path.join(ROOT, "scripts", "cluster")], cwd=ROOT, env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     start_new_session=True)
        threading.Thread(target=self._read, daemon=True).start()
        until = time.monotonic() + 300
        while not any("Ctrl-C stops everything" in line for line in list(self.lines)):
            if self.proc.poll() is not None or time.monotonic() > until:
                self.close()
                raise AssertionError("scripts/cluster did not come up:\n" + "".join(self.lines[-40:]))
            time.sleep(0.2)

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line)

    def state(self):
        with open(os.path.join(self.dir, "state.json")) as f:
            return json.load(f)

    def redis(self):
        from redis.cluster import RedisCluster
        node = self.state()["redis"][0]
        return RedisCluster(host="127.0.0.1", port=node["port"], socket_timeout=5)

    def inbox(self):
        web = self.state()["stand_ins"]["mail"]["web_port"]
        return requests.get(f"http://127.0.0.1:{web}/api/email", timeout=10).json()

    def instance_restarted(self, n, old_pid, timeout=20):
        """Waits until the supervisor started instance n again and it answers; its new PID."""
        until = time.monotonic() + timeout
        while time.monotonic() < until:
            inst = self.state()["instances"][n]
            if inst["pid"] != old_pid:
                try:
                    requests.get(f"http://127.0.0.1:{inst['port']}/nowhere", timeout=1)
                    return inst["pid"]
                except requests.RequestException:
                    pass
            time.sleep(0.05)
        raise AssertionError(f"instance {n + 1} was not started again")

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(90)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(10)
        for p in self.adopted:
            if p.poll() is None:
                p.terminate()
                p.wait(30)
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture(scope="session")
def shape():
    s = Shape()
    # the load comes from one address: no per-address limit in its way (a scenario that needs one sets it)
    r = s.redis()
    for name in ("global", "appointmentManage", "publicBookConfig", "publicBookSendCode", "publicBookVerifyCode",
                 "publicBookSlots", "publicBookBook", "publicAppointmentLookup", "UnathenticatedEmailRateLimiter",
                 "forgotEndpoints", "emailVerifyCheck"):
        r.set(LIMIT_KEY.format(name), "1000000")
    yield s
    s.close()


@pytest.fixture(scope="session")
def token(shape):
    """A session of the demo account, made through nginx."""
    r = requests.get(shape.url + "/api/login", auth=DEMO, timeout=10)
    assert r.status_code == 200, r.text
    return r.text
