#!/usr/bin/env python3
"""A stand-in for the back office's internal HTTP API, kept in memory, for local runs and tests.

    python3 dev/backoffice/server.py --port 8081 --secret s3cret

Every /internal/... call needs "Authorization: Bearer <secret>". Carts, appointments, manage-link
tokens and guest codes live in memory and are lost at exit.

With --smtp host:port it mails what a back office mails (plain SMTP, from --sender): a guest's code, the
manage link of each new booking whose booker's address it knows (a guest's, or a demo household member's),
and the manage links an address asks for with a lookup; links point to --site-url (the client site).

Control endpoint for tests (no secret needed, loopback only):
  POST   /_control/overrides  {"method": "GET", "path": "/internal/order/carts/{guid}",
                               "status": 503, "body": {...} | "text": "...", "content_type": "...",
                               "delay_ms": 300, "times": 2}
         Answers matching calls with the given status and body, after the delay; without "status" the
         call is only delayed and then handled as usual. "{name}" matches one path segment; "method"
         may be "*"; "times" limits how many calls the override answers (default: all).
  DELETE /_control/overrides  forgets every override
  GET    /_control/requests   the calls received, oldest first (Authorization shown only as "ok" or not)
  GET    /_control/state      carts, bookings, manage-link tokens, guest codes and sessions
  POST   /_control/reset      forgets everything
  POST   /_control/carts/{guid}/status  {"status": 3}  sets a cart's status, as the back office's staff would
"""

import argparse
import datetime
import email.message
import hmac
import itertools
import json
import re
import secrets
import smtplib
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit
from zoneinfo import ZoneInfo

# Cart status codes: 0 open, 1 being edited, 6 reopened are editable; 2 submitted, 3 being packed,
# 4 ready, 5 collected are locked.
STATUS_OPEN, STATUS_SUBMITTED = 0, 2
EDITABLE = {0, 1, 6}

APPOINTMENT_TYPES = [
    {"id": 1, "name": "Food parcel pickup", "kind": "pickup", "duration_minutes": 15, "capacity": 2},
    {"id": 2, "name": "Advice session", "kind": "advice", "duration_minutes": 30, "capacity": 1},
]
# The back office's item catalogue and item groups, per food bank: food bank 1 is the demo food bank of
# dev/db/demo.sql, food bank 7 the one of the tests. Limits are per month; a cart's "effectiveLimits" and
# "itemGroups" come from here.
ITEMS = {
    1: {"id": 1, "fbID": 1, "name": "Rolled oats 1 kg", "point_value": 4, "limit": 0, "has_limit": False,
        "group_ids": [1]},
    2: {"id": 2, "fbID": 1, "name": "Canned chickpeas", "point_value": 2, "limit": 6, "has_limit": True,
        "group_ids": [1]},
    3: {"id": 3, "fbID": 1, "name": "Infant formula", "point_value": 10, "limit": 2, "has_limit": True,
        "is_dynamic": True, "rule_set_name": "Per infant", "group_ids": [1]},
    5: {"id": 5, "fbID": 1, "name": "Peanut butter", "point_value": 5, "limit": 0, "has_limit": False},
    7: {"id": 7, "fbID": 1, "name": "Fresh bread", "point_value": 2, "limit": 1, "has_limit": True,
        "group_ids": [3]},
    101: {"id": 101, "fbID": 7, "name": "Pasta 500g", "point_value": 2, "limit": 4, "has_limit": True},
    102: {"id": 102, "fbID": 7, "name": "Tinned tomatoes", "point_value": 1, "limit": 6, "has_limit": True},
    103: {"id": 103, "fbID": 7, "name": "Rice 1kg", "point_value": 3, "limit": 2, "has_limit": True},
    104: {"id": 104, "fbID": 7, "name": "Apples (bag)", "point_value": 1.5, "limit": 0, "has_limit": False},
    105: {"id": 105, "fbID": 7, "name": "Nappies", "point_value": 5, "limit": 1, "has_limit": True},
}
ITEM_GROUPS = {
    1: [{"id": 1, "name": "Pantry staples", "has_limit": False, "limit": 0},
        {"id": 3, "name": "Bakery", "has_limit": True, "limit": 2, "rule_set_name": "Fresh goods"}],
    7: [{"id": 71, "name": "Dry goods", "has_limit": True, "limit": 8}],
}
SLOT_HOURS = [(9, 0), (9, 30), (10, 0), (10, 30), (11, 0), (11, 30)]
# The demo food bank as dev/db/demo.sql has it: its slots are at SLOT_HOURS in its own time zone. Any other
# food bank (the tests') is "Food bank <id>" in Europe/London with its slots at SLOT_HOURS in UTC.
FOODBANKS = {1: {"name": "Riverside Community Food Bank", "timezone": "America/Toronto"}}
# The addresses of the demo households' members (dev/db/demo.sql), by (fbID, memberID): their bookings' manage
# links are mailed there.
MEMBER_EMAILS = {(1, 1): "demo@example.org", (1, 2): "chidi@example.org", (1, 3): "nora@example.org"}


def foodbank(fb):
    return FOODBANKS.get(fb, {"name": f"Food bank {fb}", "timezone": "Europe/London"})


def slot_zone(fb):
    return ZoneInfo(FOODBANKS[fb]["timezone"]) if fb in FOODBANKS else datetime.timezone.utc


class Refusal(Exception):
    def __init__(self, status, error, message=None):
        super().__init__(error)
        self.status, self.error, self.message = status, error, message

    def body(self):
        body = {"error": self.error}
        if self.message:
            body["message"] = self.message
        return body


def now_text():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def parse_time(text):
    try:
        t = datetime.datetime.strptime(text or "", "%Y-%m-%dT%H:%M:%SZ")
    except ValueError:
        raise Refusal(400, "invalid_time", "scheduled_at_utc must look like 2024-05-01T09:30:00Z")
    return t.replace(tzinfo=datetime.timezone.utc)


def parse_date(text):
    try:
        return datetime.datetime.strptime(text or "", "%Y-%m-%d").date()
    except ValueError:
        raise Refusal(400, "invalid_date", "date must look like 2024-05-01")


def positive_int(value, name):
    if isinstance(value, str) and re.fullmatch(r"[0-9]+", value):
        value = int(value)
    if isinstance(value, bool) or not isinstance(value, int) or value <= 0:
        raise Refusal(400, "invalid_" + name, f"{name} must be a positive integer")
    return value


class Store:
    """Everything the stand-in remembers, behind one lock."""

    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        self.carts = {}  # guid -> cart
        self.active = {}  # (fbID, memberID) -> guid
        self.bookings = {}  # id -> booking
        self.booking_ids = itertools.count(1)
        self.tokens = {}  # manage-link token -> booking id
        self.codes = {}  # (fbID, email) -> code
        self.sessions = {}  # guest session token -> {"fbID", "email"}
        self.lookups = []  # emails a manage link was asked for
        self.outbox = []  # mails to send once the lock is released: (to, subject, text)

    def mail(self, to, subject, text):
        if to:
            self.outbox.append((to, subject, text))

    def manage_link_text(self, booking, token):
        name = foodbank(booking["fbID"])["name"]
        return (f"Your {booking['type_name'].lower()} at {name}: {local_text(booking['fbID'], booking['scheduled_at_utc'])}.\n"
                f"To change or cancel it, open {SITE_URL}/manage?token={token}\n")

    # --- carts
    def cart_view(self, cart):
        view = {k: v for k, v in cart.items() if k not in ("fbID",)}
        view["items"] = [dict(line, item=ITEMS.get(line["itemID"])) for line in cart["items"]]
        # what this household may take, item by item, and the groups the limits belong to (left out when none)
        limits = {str(i): {k: item[k] for k in ("limit", "has_limit", "is_dynamic", "rule_set_name") if k in item}
                  for i, item in ITEMS.items() if item["fbID"] == cart["fbID"] and item["has_limit"]}
        if limits:
            view["effectiveLimits"] = limits
        if ITEM_GROUPS.get(cart["fbID"]):
            view["itemGroups"] = ITEM_GROUPS[cart["fbID"]]
        return view

    def scoped_cart(self, guid, fb, member):
        cart = self.carts.get(guid)
        if cart is None:
            raise Refusal(404, "not_found", "No such cart")
        if cart["fbID"] != fb or cart["memberID"] != member:
            raise Refusal(403, "forbidden", "That cart belongs to someone else")
        return cart

    def active_cart(self, fb, member):
        guid = self.active.get((fb, member))
        if guid is None:
            guid = str(uuid.uuid4())
            stamp = now_text()
            self.carts[guid] = {
                "cartGUID": guid, "memberID": member, "fbID": fb, "items": [], "bags": 0,
                "SpecialItemHistory": [], "submitted": False, "created": stamp, "onlineOrder": True,
                "status": STATUS_OPEN, "lastUpdated": stamp,
            }
            self.active[(fb, member)] = guid
        return self.carts[guid]

    def set_items(self, cart, items):
        if cart["status"] not in EDITABLE:
            raise Refusal(409, "cart_locked", "The cart can no longer be changed")
        if not isinstance(items, list):
            raise Refusal(400, "invalid_items", "items must be a list")
        lines = {}
        for line in items:
            item_id = positive_int(line.get("itemID") if isinstance(line, dict) else None, "itemID")
            qty = line.get("qty")
            if isinstance(qty, bool) or not isinstance(qty, int) or qty < 0:
                raise Refusal(400, "invalid_qty", "qty must be a whole number, 0 or more")
            item = ITEMS.get(item_id)
            if item is None or item["fbID"] != cart["fbID"]:
                raise Refusal(422, "unknown_item", f"Item {item_id} is not available")
            if item["has_limit"] and qty > item["limit"]:
                raise Refusal(422, "limit_exceeded", f"At most {item['limit']} of {item['name']}")
            if qty:
                lines[item_id] = qty
        cart["items"] = [{"itemID": i, "qty": q, "point_history_id": 0} for i, q in lines.items()]
        cart["lastUpdated"] = now_text()

    # --- appointments
    def slot_taken(self, type_id, when, ignore=None):
        return sum(1 for b in self.bookings.values()
                   if b["appointment_type_id"] == type_id and b["scheduled_at_utc"] == when
                   and b["status"] == "booked" and b["id"] != ignore)

    def slots(self, fb, type_id, date_text):
        appointment_type = self.appointment_type(type_id)
        day = parse_date(date_text)
        slots = []
        for hour, minute in SLOT_HOURS:
            local = datetime.datetime(day.year, day.month, day.day, hour, minute, tzinfo=slot_zone(fb))
            when = local.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
            free = appointment_type["capacity"] - self.slot_taken(type_id, when)
            if free > 0:
                slots.append({"scheduled_at_utc": when, "available": free})
        return {"fbID": fb, "type_id": type_id, "date": day.isoformat(), "slots": slots}

    def appointment_type(self, type_id):
        for t in APPOINTMENT_TYPES:
            if t["id"] == type_id:
                return t
        raise Refusal(404, "unknown_appointment_type", "No such appointment type")

    def check_slot(self, fb, type_id, when, ignore=None):
        appointment_type = self.appointment_type(type_id)
        t = parse_time(when)
        local = t.astimezone(slot_zone(fb))
        if (local.hour, local.minute) not in SLOT_HOURS or t.second:
            raise Refusal(422, "not_a_slot", "That is not a bookable time")
        if t < datetime.datetime.now(datetime.timezone.utc):
            raise Refusal(422, "in_the_past", "That time has passed")
        if self.slot_taken(type_id, when, ignore) >= appointment_type["capacity"]:
            raise Refusal(409, "slot_taken", "That time is no longer available")

    def book(self, fb, type_id, when, member=None, guest=None):
        type_id = positive_int(type_id, "appointment_type_id")
        self.check_slot(fb, type_id, when)
        booking_id = next(self.booking_ids)
        booking = {
            "id": booking_id, "fbID": fb, "memberID": member, "guest": guest,
            "appointment_type_id": type_id, "type_name": self.appointment_type(type_id)["name"],
            "scheduled_at_utc": when, "status": "booked", "cartGUID": None, "created": now_text(),
        }
        self.bookings[booking_id] = booking
        token = secrets.token_urlsafe(24)
        self.tokens[token] = booking_id  # the manage link the back office mails
        address = guest["email"] if guest else MEMBER_EMAILS.get((fb, member))
        self.mail(address, f"Your appointment at {foodbank(fb)['name']}", self.manage_link_text(booking, token))
        return booking

    def member_booking(self, booking_id, fb, member):
        booking = self.bookings.get(booking_id)
        if booking is None or booking["fbID"] != fb or booking["memberID"] != member:
            raise Refusal(404, "not_found", "No such appointment")
        return booking

    def cancel(self, booking, delete_cart):
        if booking["status"] != "booked":
            raise Refusal(409, "not_cancellable", "The appointment is already cancelled")
        booking["status"] = "cancelled"
        deleted = False
        guid = booking.get("cartGUID")
        if delete_cart and guid in self.carts:
            cart = self.carts.pop(guid)
            self.active.pop((cart["fbID"], cart["memberID"]), None)
            deleted = True
        return {"appointment": booking, "cart_deleted": deleted}

    def reschedule(self, booking, when):
        if booking["status"] != "booked":
            raise Refusal(409, "not_reschedulable", "A cancelled appointment cannot be moved")
        self.check_slot(booking["fbID"], booking["appointment_type_id"], when, ignore=booking["id"])
        booking["scheduled_at_utc"] = when
        return {"appointment": booking}

    def token_booking(self, token, appointment_id=None):
        booking_id = self.tokens.get(token)
        if booking_id is None:
            raise Refusal(404, "invalid_token", "This link is not valid")
        booking = self.bookings[booking_id]
        if appointment_id is not None and appointment_id != booking_id:
            raise Refusal(403, "wrong_appointment", "This link is for another appointment")
        if booking["status"] != "booked":
            raise Refusal(410, "link_expired", "This appointment was cancelled")
        return booking


STORE = Store()
SITE_URL = "http://localhost:3000"  # --site-url
SMTP = None  # --smtp: (host, port, sender), or None to mail nothing


def local_text(fb, when):
    """A booking's UTC time as its food bank's clock shows it."""
    local = parse_time(when).astimezone(ZoneInfo(foodbank(fb)["timezone"]))
    return local.strftime("%A %d %B %Y at %H:%M ") + local.tzname()


def send_mails(mails):
    """Sends mails through the mail sink, each bounded, off the request's thread; a failure is logged."""
    def send():
        for to, subject, text in mails:
            message = email.message.EmailMessage()
            message["From"], message["To"], message["Subject"] = SMTP[2], to, subject
            message.set_content(text)
            try:
                with smtplib.SMTP(SMTP[0], SMTP[1], timeout=5) as smtp:
                    smtp.send_message(message)
            except (OSError, smtplib.SMTPException) as e:
                sys.stderr.write(f"backoffice: mail to {to} not sent: {e}\n")
    if SMTP and mails:
        threading.Thread(target=send, daemon=True).start()


def scope_of(source):
    return positive_int(source.get("fbID"), "fbID"), positive_int(source.get("memberID"), "memberID")


def member_routes(m, q, b):
    """The member operations; m is the method and path, q the query (first values), b the JSON body."""
    s = STORE
    if m == ("POST", "/internal/order/carts"):
        return 200, s.cart_view(s.active_cart(*scope_of(b)))
    if re.fullmatch(r"GET /internal/order/carts/[^/]+", " ".join(m)):
        return 200, s.cart_view(s.scoped_cart(m[1].rsplit("/", 1)[1], *scope_of(q)))
    if re.fullmatch(r"DELETE /internal/order/carts/[^/]+", " ".join(m)):
        cart = s.scoped_cart(m[1].rsplit("/", 1)[1], *scope_of(q))
        if cart["status"] not in EDITABLE:
            raise Refusal(409, "cart_locked", "A submitted cart cannot be deleted")
        del s.carts[cart["cartGUID"]]
        s.active.pop((cart["fbID"], cart["memberID"]), None)
        return 204, None
    match = re.fullmatch(r"/internal/order/carts/([^/]+)/(items|submit)", m[1])
    if match and m[0] == ("PUT" if match[2] == "items" else "POST"):
        fb, member = scope_of(b)
        cart = s.scoped_cart(match[1], fb, member)
        if match[2] == "items":
            s.set_items(cart, b.get("items"))
            return 200, s.cart_view(cart)
        if cart["status"] not in EDITABLE:
            raise Refusal(409, "already_submitted", "This order was already sent")
        if not cart["items"]:
            raise Refusal(422, "empty_cart", "Add something to the cart first")
        if b.get("pickup_appointment_id") is not None:
            booking = s.member_booking(positive_int(b["pickup_appointment_id"], "pickup_appointment_id"), fb, member)
            booking["cartGUID"] = cart["cartGUID"]
        elif b.get("new_slot") is not None:
            slot = b["new_slot"] if isinstance(b["new_slot"], dict) else {}
            booking = s.book(fb, slot.get("appointment_type_id"), slot.get("scheduled_at_utc"), member=member)
            booking["cartGUID"] = cart["cartGUID"]
        cart.update(status=STATUS_SUBMITTED, submitted=True, lastUpdated=now_text(),
                    fulfillment=b.get("fulfillment") or "pickup")
        return 200, s.cart_view(cart)

    if m == ("GET", "/internal/appointments/config"):
        fb, _ = scope_of(q)
        return 200, {"enabled": True, "timezone": foodbank(fb)["timezone"], "booking_window_days": 14,
                     "types": [{k: v for k, v in t.items() if k != "capacity"} for t in APPOINTMENT_TYPES]}
    match = re.fullmatch(r"/internal/appointments/types/([0-9]+)/slots", m[1])
    if match and m[0] == "GET":
        fb, _ = scope_of(q)
        return 200, s.slots(fb, int(match[1]), q.get("date"))
    if m == ("GET", "/internal/appointments/pickup-candidates"):
        fb, member = scope_of(q)
        kind = q.get("kind") or "pickup"
        found = [b for b in s.bookings.values() if b["fbID"] == fb and b["memberID"] == member
                 and b["status"] == "booked" and b["cartGUID"] is None
                 and s.appointment_type(b["appointment_type_id"])["kind"] == kind]
        return 200, {"appointments": found}
    if m == ("POST", "/internal/appointments/bookings"):
        fb, member = scope_of(b)
        return 201, {"appointment": s.book(fb, b.get("appointment_type_id"), b.get("scheduled_at_utc"), member=member)}
    if m == ("GET", "/internal/appointments/bookings"):
        fb, member = scope_of(q)
        which = q.get("scope") or "upcoming"
        if which not in ("upcoming", "past", "all"):
            raise Refusal(400, "invalid_scope", "scope is upcoming, past or all")
        now = now_text()
        found = [b for b in s.bookings.values() if b["fbID"] == fb and b["memberID"] == member and (
            which == "all" or (which == "upcoming") == (b["scheduled_at_utc"] >= now and b["status"] == "booked"))]
        return 200, {"appointments": sorted(found, key=lambda b: b["scheduled_at_utc"])}
    match = re.fullmatch(r"/internal/appointments/bookings/([0-9]+)(/cancel|/reschedule)?", m[1])
    if match:
        action = match[2] or ""
        if (m[0], action) == ("GET", ""):
            return 200, {"appointment": s.member_booking(int(match[1]), *scope_of(q))}
        if m[0] == "POST" and action:
            booking = s.member_booking(int(match[1]), *scope_of(b))
            if action == "/cancel":
                return 200, s.cancel(booking, b.get("delete_cart") is True)
            return 200, s.reschedule(booking, b.get("scheduled_at_utc"))
    return None


def magic_and_guest_routes(m, q, b, headers):
    s = STORE
    if m[0] == "POST" and m[1].startswith("/internal/appointments/magic/"):
        op = m[1].rsplit("/", 1)[1]
        if op == "lookup":
            email = b.get("email")
            if not isinstance(email, str) or "@" not in email:
                raise Refusal(400, "invalid_email", "Enter an email address")
            s.lookups.append(email)
            found = [(t, s.bookings[i]) for t, i in s.tokens.items() if s.bookings[i]["status"] == "booked"
                     and (s.bookings[i]["guest"] or {}).get("email", "").lower() == email.lower()]
            s.mail(email, "Your appointments", "\n".join(s.manage_link_text(bk, t) for t, bk in found)
                   or "No appointment is booked with this address.\n")
            return 200, {"status": "sent"}  # the same answer whether or not anything was found
        token = b.get("token") if isinstance(b.get("token"), str) else ""
        if op == "validate":
            booking = s.token_booking(token)
            return 200, {"appointment": booking, "can_cancel": True, "can_reschedule": True,
                         "timezone": foodbank(booking["fbID"])["timezone"]}
        appointment_id = b.get("appointment_id") if isinstance(b.get("appointment_id"), int) else 0
        booking = s.token_booking(token, appointment_id)
        if op == "cancel":
            return 200, s.cancel(booking, b.get("delete_cart") is True)
        if op == "reschedule":
            return 200, s.reschedule(booking, b.get("scheduled_at_utc"))
        if op == "slots":
            return 200, s.slots(booking["fbID"], booking["appointment_type_id"], b.get("date"))
        return None

    if m == ("GET", "/internal/appointments/guest/config"):
        fb = positive_int(q.get("fbID"), "fbID")
        return 200, {"fbID": fb, "enabled": True, "foodbank_name": foodbank(fb)["name"],
                     "timezone": foodbank(fb)["timezone"], "require_code": True,
                     "booking_window_days": 14,
                     "types": [{k: v for k, v in t.items() if k != "capacity"} for t in APPOINTMENT_TYPES]}
    if m == ("POST", "/internal/appointments/guest/send-code"):
        fb = positive_int(b.get("fbID"), "fbID")
        neighbour = b.get("neighbour") if isinstance(b.get("neighbour"), dict) else {}
        email = neighbour.get("email")
        if not isinstance(email, str) or "@" not in email:
            raise Refusal(400, "email_required", "An email address is needed to send a code")
        code = s.codes[(fb, email.lower())] = f"{secrets.randbelow(10**6):06d}"
        s.mail(email, f"Your booking code for {foodbank(fb)['name']}",
               f"Your code is {code}. Enter it on the booking page within 10 minutes.\n")
        return 200, {"sent": True, "expires_in": 600}
    if m == ("POST", "/internal/appointments/guest/verify-code"):
        fb = positive_int(b.get("fbID"), "fbID")
        email = (b.get("email") or "").lower()
        code = s.codes.get((fb, email))
        if code is None or not hmac.compare_digest(code, str(b.get("code") or "")):
            raise Refusal(400, "invalid_code", "That code is not right")
        del s.codes[(fb, email)]
        token = secrets.token_urlsafe(24)
        s.sessions[token] = {"fbID": fb, "email": email}
        return 200, {"session_token": token, "expires_in": 1800}

    def guest_session(fb, token):
        session = s.sessions.get(token or "")
        if session is None or session["fbID"] != fb:
            raise Refusal(401, "invalid_session", "Please verify your email again")
        return session

    if m == ("GET", "/internal/appointments/guest/slots"):
        fb = positive_int(q.get("fbID"), "fbID")
        guest_session(fb, headers.get("X-Guest-Session"))
        return 200, s.slots(fb, positive_int(q.get("type_id"), "type_id"), q.get("date"))
    if m == ("POST", "/internal/appointments/guest/book"):
        fb = positive_int(b.get("fbID"), "fbID")
        session = guest_session(fb, b.get("session_token"))
        guest = {"email": session["email"], "existing_client": b.get("existing_client")}
        return 201, {"appointment": s.book(fb, b.get("appointment_type_id"), b.get("scheduled_at_utc"), guest=guest)}
    return None


class Control:
    """Test-chosen answers and the record of received calls."""

    def __init__(self):
        self.lock = threading.Lock()
        self.overrides = []
        self.requests = []

    def add(self, spec):
        pattern = "^" + re.sub(r"\\\{[^/]*?\\\}", "[^/]+", re.escape(spec.get("path", ""))) + "$"
        with self.lock:
            self.overrides.append(dict(spec, pattern=re.compile(pattern)))

    def take(self, method, path):
        with self.lock:
            for o in self.overrides:
                if o.get("method", "*") in ("*", method) and o["pattern"].match(path):
                    if "times" in o:
                        o["times"] -= 1
                        if o["times"] <= 0:
                            self.overrides.remove(o)
                    return o
        return None


CONTROL = Control()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, as the service's pooled client expects
    server_version = "backoffice-standin/1"
    # One write per answer and no Nagle delay: headers and body written apart would otherwise wait for
    # the client's delayed ACK (about 40 ms per call).
    wbufsize = -1
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("backoffice: " + fmt % args + "\n")

    def do_GET(self):
        self.handle_call()

    do_POST = do_PUT = do_DELETE = do_PATCH = do_GET

    def send(self, status, body=None, text=None, content_type="application/json"):
        payload = b""
        if text is not None:
            payload = text.encode()
        elif body is not None:
            payload = json.dumps(body).encode()
        self.send_response(status)
        if status != 204:
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if status != 204:
            self.wfile.write(payload)

    def handle_call(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        url = urlsplit(self.path)
        if url.path.startswith("/_control/"):
            return self.control(url.path, raw)

        authorized = hmac.compare_digest(self.headers.get("Authorization", "").encode(),
                                         ("Bearer " + self.server.secret).encode())
        with CONTROL.lock:
            CONTROL.requests.append({
                "method": self.command, "path": url.path, "query": url.query,
                "authorization": "ok" if authorized else ("missing" if "Authorization" not in self.headers else "wrong"),
                "headers": {k: v for k, v in self.headers.items() if k.lower() != "authorization"},
                "body": raw.decode("utf-8", "replace"), "at": time.time(),
            })
        override = CONTROL.take(self.command, url.path)
        if override and override.get("delay_ms"):
            time.sleep(override["delay_ms"] / 1000)
        if override and "status" in override:
            if "text" in override:
                return self.send(override["status"], text=override["text"],
                                 content_type=override.get("content_type", "text/plain"))
            return self.send(override["status"], override.get("body"),
                             content_type=override.get("content_type", "application/json"))

        if not authorized:
            return self.send(401, {"error": "unauthorized", "message": "Bearer secret missing or wrong"})
        try:
            body = json.loads(raw) if raw else {}
        except ValueError:
            return self.send(400, {"error": "invalid_json", "message": "The body is not JSON"})
        if not isinstance(body, dict):
            return self.send(400, {"error": "invalid_json", "message": "The body must be a JSON object"})
        query = {k: v[0] for k, v in parse_qs(url.query, keep_blank_values=True).items()}
        try:
            with STORE.lock:
                STORE.outbox = []
                answer = (member_routes((self.command, url.path), query, body)
                          or magic_and_guest_routes((self.command, url.path), query, body, self.headers))
                mails = STORE.outbox
        except Refusal as r:
            return self.send(r.status, r.body())
        send_mails(mails)
        if answer is None:
            return self.send(404, {"error": "no_such_operation", "message": f"{self.command} {url.path}"})
        self.send(*answer)

    def control(self, path, raw):
        if self.client_address[0] not in ("127.0.0.1", "::1", "::ffff:127.0.0.1"):
            return self.send(403, {"error": "control is for loopback callers"})
        op = (self.command, path)
        if op == ("POST", "/_control/overrides"):
            try:
                spec = json.loads(raw)
                CONTROL.add(spec)
            except (ValueError, AttributeError, TypeError):
                return self.send(400, {"error": "an override is a JSON object with at least a path"})
            return self.send(201, {"ok": True})
        if op == ("DELETE", "/_control/overrides"):
            with CONTROL.lock:
                CONTROL.overrides.clear()
            return self.send(204)
        if op == ("GET", "/_control/requests"):
            with CONTROL.lock:
                return self.send(200, {"requests": list(CONTROL.requests)})
        if op == ("GET", "/_control/state"):
            with STORE.lock:
                state = {
                    "carts": list(STORE.carts.values()),
                    "bookings": list(STORE.bookings.values()),
                    "manage_tokens": [{"token": t, "appointment_id": i} for t, i in STORE.tokens.items()],
                    "guest_codes": [{"fbID": f, "email": e, "code": c} for (f, e), c in STORE.codes.items()],
                    "guest_sessions": [dict(v, token=k) for k, v in STORE.sessions.items()],
                    "lookups": list(STORE.lookups),
                }
            return self.send(200, state)
        match = re.fullmatch(r"/_control/carts/([^/]+)/status", path)
        if match and self.command == "POST":
            try:
                status = json.loads(raw)["status"]
            except (ValueError, KeyError, TypeError):
                return self.send(400, {"error": "the body is {\"status\": <integer>}"})
            with STORE.lock:
                cart = STORE.carts.get(match[1])
                if cart is None or isinstance(status, bool) or not isinstance(status, int):
                    return self.send(404 if cart is None else 400, {"error": "no such cart or no integer status"})
                cart.update(status=status, lastUpdated=now_text())
                return self.send(200, STORE.cart_view(cart))
        if op == ("POST", "/_control/reset"):
            with STORE.lock:
                STORE.reset()
            with CONTROL.lock:
                CONTROL.overrides.clear()
                CONTROL.requests.clear()
            return self.send(204)
        return self.send(404, {"error": "no such control operation"})


def main():
    global SITE_URL, SMTP
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8081, help="0 picks a free port")
    parser.add_argument("--secret", required=True, help="the bearer secret callers must send")
    parser.add_argument("--verbose", action="store_true", help="log every request to standard error")
    parser.add_argument("--smtp", default="", help="host:port of a mail relay to send the mails through")
    parser.add_argument("--sender", default="no-reply@larderly.local", help="the From address of the mails")
    parser.add_argument("--site-url", default=SITE_URL, help="the client site the manage links point to")
    args = parser.parse_args()
    if not args.secret.strip():
        parser.error("--secret must not be blank")
    SITE_URL = args.site_url.rstrip("/")
    if args.smtp:
        host, _, port = args.smtp.rpartition(":")
        SMTP = (host or "127.0.0.1", int(port), args.sender)

    server = ThreadingHTTPServer((args.host, args.port), Handler)
    server.daemon_threads = True
    server.secret = args.secret.strip()
    server.verbose = args.verbose
    print(f"backoffice stand-in ready on http://{args.host}:{server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
