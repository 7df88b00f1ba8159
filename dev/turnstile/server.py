#!/usr/bin/env python3
"""A stand-in for the bot-check site-verify service, for local runs and tests.

    python3 dev/turnstile/server.py --port 8082

POST /turnstile/v0/siteverify takes an application/x-www-form-urlencoded form with "secret", "response"
(the browser's token) and optionally "remoteip", and answers as the public service does for its published
test secret keys:

  1x0000000000000000000000000000000AA   every token passes
  2x0000000000000000000000000000000AA   every token fails            ("invalid-input-response")
  3x0000000000000000000000000000000AA   every token is already spent ("timeout-or-duplicate")

GET /turnstile/v0/api.js is the widget a page loads from this origin: window.turnstile.render(container,
{sitekey, callback}) puts a labelled checkbox in the container, and ticking it calls callback(token) with a
fresh token (which the test secret keys judge as above); turnstile.reset() unticks every box.

A missing secret or token is refused with "missing-input-secret" / "missing-input-response", any other
secret with "invalid-input-secret" (each with "success": false and status 200, as the public service does).
--secret adds one more secret that passes every token.

Control endpoint for tests (loopback callers only):
  POST /_control/override  {"status": 500, "body": {...} | "text": "...", "content_type": "...",
                            "delay_ms": 6000, "times": 1}
        The next site-verify calls (all of them, or "times" of them) wait "delay_ms" and then answer with
        the given status and body; without "status" they are only delayed and then answered as usual.
  GET  /_control/requests  the site-verify calls received, oldest first: method, path, content type, the
                           raw body and its form fields as [name, value] pairs
  POST /_control/reset     forgets the override and the calls
"""

import argparse
import datetime
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit

SITEVERIFY_PATH = "/turnstile/v0/siteverify"
WIDGET_PATH = "/turnstile/v0/api.js"
WIDGET = """(function () {
  "use strict";
  var boxes = [];
  window.turnstile = {
    render: function (container, options) {
      var el = typeof container === "string" ? document.querySelector(container) : container;
      var id = "bot-check-" + (boxes.length + 1);
      var box = document.createElement("input");
      box.type = "checkbox";
      box.id = id;
      var label = document.createElement("label");
      label.htmlFor = id;
      label.textContent = " I am not a robot";
      box.addEventListener("change", function () {
        if (box.checked && options.callback) options.callback("standin-" + Math.random().toString(36).slice(2));
      });
      el.append(box, label);
      boxes.push(box);
      return id;
    },
    reset: function () { boxes.forEach(function (b) { b.checked = false; }); }
  };
})();
"""
TEST_SECRETS = {
    "1x0000000000000000000000000000000AA": None,  # passes
    "2x0000000000000000000000000000000AA": "invalid-input-response",
    "3x0000000000000000000000000000000AA": "timeout-or-duplicate",
}


class Control:
    """The test-chosen override and the record of site-verify calls."""

    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        with self.lock:
            self.override = None
            self.requests = []

    def take(self):
        with self.lock:
            o = self.override
            if o is not None and "times" in o:
                o["times"] -= 1
                if o["times"] <= 0:
                    self.override = None
            return o


CONTROL = Control()


def verdict(form, extra_secret):
    """The site-verify answer for a parsed form: (success, error codes)."""
    secret = form.get("secret", "")
    token = form.get("response", "")
    if not secret:
        return False, ["missing-input-secret"]
    if secret in TEST_SECRETS:
        if not token:
            return False, ["missing-input-response"]
        code = TEST_SECRETS[secret]
        return (True, []) if code is None else (False, [code])
    if extra_secret and secret == extra_secret:
        return (True, []) if token else (False, ["missing-input-response"])
    return False, ["invalid-input-secret"]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, as the service's pooled client expects
    server_version = "turnstile-standin/1"
    wbufsize = -1
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("turnstile: " + fmt % args + "\n")

    def send(self, status, body=None, text=None, content_type="application/json"):
        payload = text.encode() if text is not None else json.dumps(body).encode() if body is not None else b""
        try:
            self.send_response(status)
            if status != 204:
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            if status != 204:
                self.wfile.write(payload)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True  # the caller gave up waiting

    def do_GET(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        path = urlsplit(self.path).path
        if path.startswith("/_control/"):
            return self.control(path, raw)
        if path == WIDGET_PATH and self.command == "GET":
            return self.send(200, text=WIDGET, content_type="text/javascript")
        if path != SITEVERIFY_PATH:
            return self.send(404, {"error": "not found"})
        if self.command != "POST":
            return self.send(405, {"error": "method not allowed"})
        self.siteverify(raw)

    do_POST = do_PUT = do_DELETE = do_GET

    def siteverify(self, raw):
        text = raw.decode("utf-8", "replace")
        content_type = self.headers.get("Content-Type", "")
        fields = parse_qsl(text, keep_blank_values=True)
        with CONTROL.lock:
            CONTROL.requests.append({
                "method": self.command, "path": SITEVERIFY_PATH, "content_type": content_type,
                "body": text, "form": [list(f) for f in fields], "at": time.time(),
            })
        override = CONTROL.take()
        if override and override.get("delay_ms"):
            time.sleep(override["delay_ms"] / 1000)
        if override and "status" in override:
            if "text" in override:
                return self.send(override["status"], text=override["text"],
                                 content_type=override.get("content_type", "text/plain"))
            return self.send(override["status"], override.get("body"),
                             content_type=override.get("content_type", "application/json"))

        if content_type.split(";")[0].strip().lower() != "application/x-www-form-urlencoded":
            return self.send(200, {"success": False, "error-codes": ["bad-request"]})
        success, codes = verdict(dict(fields), self.server.extra_secret)
        answer = {"success": success, "error-codes": codes}
        if success:
            answer.update({
                "challenge_ts": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.000Z"),
                "hostname": "localhost", "action": "", "cdata": "",
            })
        self.send(200, answer)

    def control(self, path, raw):
        if self.client_address[0] not in ("127.0.0.1", "::1", "::ffff:127.0.0.1"):
            return self.send(403, {"error": "control is for loopback callers"})
        op = (self.command, path)
        if op == ("POST", "/_control/override"):
            try:
                spec = json.loads(raw)
                if not isinstance(spec, dict):
                    raise TypeError
            except (ValueError, TypeError):
                return self.send(400, {"error": "an override is a JSON object"})
            with CONTROL.lock:
                CONTROL.override = spec
            return self.send(201, {"ok": True})
        if op == ("GET", "/_control/requests"):
            with CONTROL.lock:
                return self.send(200, {"requests": list(CONTROL.requests)})
        if op == ("POST", "/_control/reset"):
            CONTROL.reset()
            return self.send(204)
        return self.send(404, {"error": "no such control operation"})


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8082, help="0 picks a free port")
    parser.add_argument("--secret", default="", help="one more secret key that passes every token")
    parser.add_argument("--verbose", action="store_true", help="log every request to standard error")
    args = parser.parse_args()

    server = ThreadingHTTPServer((args.host, args.port), Handler)
    server.daemon_threads = True
    server.extra_secret = args.secret.strip()
    server.verbose = args.verbose
    print(f"turnstile stand-in ready on http://{args.host}:{server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
