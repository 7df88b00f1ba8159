"""The local stack as scripts/run starts it (on free ports, its data in a temporary folder), the mail sink's
HTTP API, and headless Chromium at a phone's width."""

import base64
import html
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pytest
import requests
from selenium import webdriver
from selenium.webdriver.chrome.service import Service as DriverService
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait

ROOT = Path(__file__).resolve().parents[2]
PHONE_WIDTH = 390
SCREENSHOTS = Path(os.environ.get("BROWSER_SCREENSHOTS", ROOT / "build" / "browser-screenshots"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Stack:
    """scripts/run in its own process group; url is the printed address."""

    def __init__(self):
        self.state = Path(tempfile.mkdtemp(prefix="basquin-browser-"))
        self.state.chmod(0o755)  # nginx's workers read site-config.js there as another user
        ports = {name: free_port() for name in (
            "REDIS_PORT", "DB_PORT", "BACKOFFICE_PORT", "TURNSTILE_PORT", "MAIL_SMTP_PORT", "MAIL_WEB_PORT",
            "S3_PORT", "SERVICE_PORT")}
        listen = free_port()
        env = dict(os.environ, **{k: str(v) for k, v in ports.items()}, port=f"127.0.0.1:{listen}",
                   LOCAL_STATE=str(self.state),
                   BASQUIN_BIN=os.environ.get("BASQUIN_BIN", str(ROOT / "build" / "basquin")))
        env.pop("CLIENT_SITE_URL", None)
        self.log = open(self.state / "run.log", "w+")
        self.proc = subprocess.Popen([str(ROOT / "scripts" / "run")], env=env, stdout=self.log,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        self.url = f"http://127.0.0.1:{listen}"
        self.redis_port = ports["REDIS_PORT"]
        self.backoffice = f"http://127.0.0.1:{ports['BACKOFFICE_PORT']}"
        self.mail = Mailbox(f"http://127.0.0.1:{ports['MAIL_WEB_PORT']}")
        deadline = time.time() + 180
        while "basquin: http://" not in self.output():
            if self.proc.poll() is not None or time.time() > deadline:
                self.close()
                pytest.fail("scripts/run did not come up:\n" + self.output()[-4000:])
            time.sleep(0.2)
        # the browser and the tests all come from one address, and faster than a household
        self.set_global_limit(1000, 100)

    def set_global_limit(self, requests, per_second):
        """Retunes the per-address limit every request passes, as an operator would."""
        for name, value in (("limit", requests), ("requestsPerSecond", per_second)):
            subprocess.run(["redis-cli", "-p", str(self.redis_port), "SET",
                            f"foodbank:client:ratelimiter:{name}:global", str(value)], check=True,
                           stdout=subprocess.DEVNULL)

    def output(self):
        self.log.flush()
        return (self.state / "run.log").read_text()

    def login_token(self, user, password):
        r = requests.get(self.url + "/api/login", auth=(user, password), timeout=10)
        r.raise_for_status()
        return r.text

    def cart_status(self, guid, status):
        r = requests.post(f"{self.backoffice}/_control/carts/{guid}/status", json={"status": status}, timeout=5)
        r.raise_for_status()

    def close(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.log.close()
        shutil.rmtree(self.state, ignore_errors=True)


class Mailbox:
    """The mail sink's HTTP API. A mail is taken once: wait_for skips the mails it returned before and those
    that were there when skip_all() was called, so a test never reads an older test's mail."""

    def __init__(self, url):
        self.url = url
        self.taken = set()

    def mails(self):
        return requests.get(self.url + "/api/email", timeout=5).json()

    def text_of(self, mail):
        body = mail.get("text") or re.sub(r"<[^>]+>", " ", mail.get("html") or "")
        return html.unescape(body)

    def skip_all(self):
        self.taken.update(m["id"] for m in self.mails())

    def wait_for(self, to, pattern, timeout=15):
        """The match of `pattern` in the newest mail to `to` not taken yet that has one, waiting for it."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            for mail in reversed(self.mails()):
                if mail["id"] in self.taken or to.lower() not in (a["address"].lower() for a in mail["to"]):
                    continue
                found = re.search(pattern, self.text_of(mail))
                if found:
                    self.taken.add(mail["id"])
                    return found
            time.sleep(0.25)
        raise AssertionError(f"no new mail to {to} matching {pattern!r} in the mail sink")


@pytest.fixture(scope="session")
def stack():
    s = Stack()
    yield s
    s.close()


@pytest.fixture(scope="session")
def driver():
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage"):
        options.add_argument(arg)
    d = webdriver.Chrome(service=DriverService(shutil.which("chromedriver") or "/usr/bin/chromedriver"),
                         options=options)
    # a phone's screen (a desktop window cannot be made this narrow)
    d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                      {"width": PHONE_WIDTH, "height": 844, "deviceScaleFactor": 1, "mobile": True})
    d.set_page_load_timeout(20)
    yield d
    d.quit()


class Page:
    """The browser on the stack's site, with the waits and looks the tests share."""

    def __init__(self, driver, stack):
        self.d, self.stack = driver, stack

    def open(self, path):
        self.d.get(self.stack.url + path)
        return self

    def find(self, css):
        return WebDriverWait(self.d, 10).until(EC.visibility_of_element_located((By.CSS_SELECTOR, css)))

    def fill(self, css, text):
        field = self.find(css)
        field.clear()
        field.send_keys(text)
        return field

    def retype(self, css, text):
        """Replaces a field's text from the keyboard and leaves the field (clear() would fire a change)."""
        self.find(css).send_keys(Keys.CONTROL, "a")
        self.find(css).send_keys(text, Keys.TAB)

    def click(self, css):
        WebDriverWait(self.d, 10).until(EC.element_to_be_clickable((By.CSS_SELECTOR, css))).click()

    def click_text(self, text, tag="button"):
        xpath = f"//{tag}[contains(normalize-space(.), {text!r})]"
        WebDriverWait(self.d, 10).until(EC.element_to_be_clickable((By.XPATH, xpath))).click()

    def wait_text(self, css, part, timeout=10):
        """Waits until the element's text holds `part`; returns the text."""
        try:
            WebDriverWait(self.d, timeout).until(EC.text_to_be_present_in_element((By.CSS_SELECTOR, css), part))
        except Exception:
            shown = self.d.find_elements(By.CSS_SELECTOR, css)
            status = self.d.find_elements(By.CSS_SELECTOR, "#status")
            raise AssertionError(f"{css} never said {part!r}; it says {shown[0].text if shown else None!r}"
                                 f" (the page's status: {status[0].text if status else None!r})")
        return self.d.find_element(By.CSS_SELECTOR, css).text

    def status(self, part):
        return self.wait_text("#status", part)

    def shot(self, name):
        """A screenshot of the whole page, from its top, under the build folder; the page must fit the
        phone's width (no sideways scrolling)."""
        SCREENSHOTS.mkdir(parents=True, exist_ok=True)
        size = self.d.execute_cdp_cmd("Page.getLayoutMetrics", {})["cssContentSize"]
        assert size["width"] <= PHONE_WIDTH, f"{name}: {size['width']} px wide on a {PHONE_WIDTH} px phone"
        clip = {"x": 0, "y": 0, "width": size["width"], "height": size["height"], "scale": 1}
        shot = self.d.execute_cdp_cmd("Page.captureScreenshot", {"captureBeyondViewport": True, "clip": clip})
        (SCREENSHOTS / f"{name}.png").write_bytes(base64.b64decode(shot["data"]))

    def login(self, user, password):
        self.open("/")
        self.fill("#login-name", user)
        self.fill("#login-password", password).submit()
        WebDriverWait(self.d, 10).until(EC.url_contains("/home"))
        return self


@pytest.fixture
def page(driver, stack):
    """The browser with no session: nothing kept from the test before."""
    driver.get(stack.url + "/")
    driver.delete_all_cookies()
    driver.execute_script("sessionStorage.clear()")
    stack.mail.skip_all()
    return Page(driver, stack)
