"""Holds the service's answers to docs/openapi.yaml: every answer a test receives through requests from a
service started by the harness is matched to its route and method in the document, and its status must be
one the document lists there; a body must be of a media type the document gives for that status and, for
JSON and text, valid against its schema (JSON Schema 2020-12, as OpenAPI 3.1 uses). A documented status
without content has no body. An answer may leave out a documented body: some statuses are answered without
one on one path and with the back office's message on another. Paths that no route matches (the router's
404s and trailing-slash redirects) are not checked."""
import json
import os
import re
import threading
from urllib.parse import urlsplit

import jsonschema
import yaml

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DOCUMENT_PATH = os.path.join(ROOT, "docs", "openapi.yaml")


def _load():
    with open(DOCUMENT_PATH) as f:
        return yaml.safe_load(f)


class Document:
    def __init__(self, document):
        self.document = document
        self.resolver = jsonschema.RefResolver("", document)
        # a static segment wins over a parameter at the first place they differ, as in the router
        self.routes = []
        for template, item in document["paths"].items():
            segments = template.strip("/").split("/")
            pattern = "/".join("[^/]+" if s.startswith("{") else re.escape(s) for s in segments)
            rank = tuple(s.startswith("{") for s in segments)
            self.routes.append((rank, re.compile("^/" + pattern + "$"), template, item))
        self.routes.sort(key=lambda r: r[0])

    def _deref(self, node):
        while isinstance(node, dict) and "$ref" in node:
            node = self.resolver.resolve(node["$ref"])[1]
        return node

    def operation(self, method, path):
        for _, pattern, template, item in self.routes:
            if pattern.match(path) and method.lower() in item:
                return template, item[method.lower()]
        return None, None

    def problems(self, method, path, status, content_type, body):
        """What is wrong with the answer (empty when it matches), or None when no route matches."""
        template, op = self.operation(method, path)
        if op is None:
            return None
        where = f"{method} {path} ({template}) answered {status}"
        responses = op.get("responses", {})
        if str(status) not in responses:
            return [f"{where}: the document lists only {sorted(responses)}"]
        response = self._deref(responses[str(status)])
        content = response.get("content")
        if not body:
            return []
        if not content:
            return [f"{where} with a body, where the document gives none: {body[:200]!r}"]
        media = (content_type or "").split(";")[0].strip().lower()
        if media not in content:
            return [f"{where} with {media or 'no content type'}, where the document gives {sorted(content)}"]
        schema = content[media].get("schema")
        if schema is None or not (media == "application/json" or media.startswith("text/")):
            return []
        if media == "application/json":
            try:
                value = json.loads(body)
            except ValueError as e:
                return [f"{where} with a body that is no JSON ({e}): {body[:200]!r}"]
        else:
            value = body.decode("utf-8", "replace")
        validator = jsonschema.Draft202012Validator(schema, resolver=self.resolver)
        return [f"{where}: {e.message} at {list(e.absolute_path)} in {body[:300]!r}"
                for e in validator.iter_errors(value)]


_document = None


def document():
    global _document
    if _document is None:
        _document = Document(_load())
    return _document


class AnswerCheck:
    """Wraps requests' Session.send while installed. A mismatch fails the call on the test's main thread;
    one in a thread of the test's own is collected, for the fixture to report when the test ends."""

    def __init__(self, service_ports):
        self.service_ports = service_ports
        self.problems = []
        self._lock = threading.Lock()
        self._original = None

    def install(self):
        import requests
        self._original = original = requests.Session.send
        check = self

        def send(session, request, **kwargs):
            response = original(session, request, **kwargs)
            check.inspect(request, response)
            return response

        requests.Session.send = send

    def uninstall(self):
        import requests
        requests.Session.send = self._original

    def inspect(self, request, response):
        url = urlsplit(request.url)
        if url.hostname not in ("127.0.0.1", "localhost") or url.port not in self.service_ports:
            return
        found = document().problems(request.method, url.path, response.status_code,
                                    response.headers.get("Content-Type"), response.content)
        if not found:
            return
        if threading.current_thread() is threading.main_thread():
            raise AssertionError("answer not as docs/openapi.yaml describes it:\n" + "\n".join(found))
        with self._lock:  # a test's own threads: reported when the test ends
            self.problems.extend(found)
