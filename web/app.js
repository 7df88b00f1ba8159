// What every page shares: calls to the API, the session, and turning an API error into a sentence.
"use strict";

const session = {
  // Login answers the token as its body and as a cookie; the page keeps it for the tab too, so a browser
  // that refuses the cookie on plain http still signs in.
  get token() { return sessionStorage.getItem("token") || ""; },
  set token(t) { t ? sessionStorage.setItem("token", t) : sessionStorage.removeItem("token"); },
  end() {
    this.token = "";
    document.cookie = "larderlyClientToken=; Path=/; Max-Age=0" + (window.isSecureContext ? "; Secure" : "");
  },
};

class ApiError extends Error {
  constructor(status, body, retryAfter) {
    super(sentenceFor(status, body, retryAfter));
    this.status = status;
    this.body = body;
  }
}

// The codes of refusals (the service's, and the back office's that it passes on) that are no sentence of
// their own.
const CODE_SENTENCES = {
  limit_exceeded: "That is more than your household may take of this item this month.",
  unknown_item: "That item cannot be ordered online.",
  empty_cart: "Your cart is empty: add something first.",
  cart_locked: "Your order is locked: the food bank is already preparing it, so it can no longer be changed.",
  already_submitted: "This order was already sent.",
  slot_taken: "That time is no longer free. Please choose another.",
  not_a_slot: "That time cannot be booked. Please choose one of the times shown.",
  in_the_past: "That time has passed. Please choose a later one.",
  invalid_session: "Your email check has expired. Please start again.",
  bot_check_failed: "The check that you are not a robot did not pass. Tick the box again and retry.",
  bot_check_unavailable: "We could not check that you are not a robot just now. Please try again later.",
  invalid_request: "Some of the details are missing or not in the right form.",
  "Invalid request": "Some of the details are missing or not in the right form.",
  invalid_id: "That appointment could not be found.",
  not_found: "We could not find that. Check the link or address and try again.",
};

function sentenceFor(status, body, retryAfter) {
  if (status === 401) return "Your session has ended. Please log in again.";
  if (status === 423) return "Your order is locked: the food bank is already preparing it, so it can no longer be changed.";
  if (status === 429) {
    const wait = Number(retryAfter || (body && body.retry_after));
    if (!wait) return "Too many tries. Please wait a little and try again.";
    const plural = (n, unit) => `${n} ${unit}${n === 1 ? "" : "s"}`;
    return `Too many tries. Please wait ${wait < 120 ? plural(wait, "second") : plural(Math.ceil(wait / 60), "minute")} and try again.`;
  }
  // a sentence for a known code, else the answer's own message when it is one, else one for the status
  const sentence = (t) => (typeof t === "string" && t.includes(" ") ? t : "");
  if (body && typeof body === "object") {
    const code = CODE_SENTENCES[body.error] || CODE_SENTENCES[body.message];
    if (code) return code;
    if (sentence(body.message) || sentence(body.error)) return sentence(body.message) || sentence(body.error);
  }
  if (status >= 500) return "Something went wrong on our side. Please try again later.";
  if (status === 403) return "This is not available to you.";
  if (status === 404) return "We could not find that. Check the link and try again.";
  return "That did not work. Check the details and try again.";
}

// One call to the API: the parsed answer (JSON, text or null), or an ApiError carrying a sentence.
async function api(method, path, { body, headers = {}, auth = true } = {}) {
  const h = { ...headers };
  if (auth && session.token) h.larderlyClientToken = session.token;
  if (body !== undefined) h["Content-Type"] = "application/json";
  let res;
  try {
    res = await fetch(path, { method, headers: h, body: body === undefined ? undefined : JSON.stringify(body),
                              credentials: "same-origin" });
  } catch {
    throw new ApiError(503, null);
  }
  const text = await res.text();
  let parsed = text;
  try { parsed = text ? JSON.parse(text) : null; } catch { /* plain text */ }
  if (!res.ok) throw new ApiError(res.status, parsed, res.headers.get("Retry-After"));
  return parsed;
}

// Shows a message in the page's status area (an ARIA live region): kind "error" or "ok".
function say(text, kind = "ok", where = "#status") {
  const el = document.querySelector(where);
  el.textContent = text;
  el.className = "status " + kind;
  el.hidden = !text;
  if (kind === "error" && text.includes("log in again")) {
    const a = document.createElement("a");
    a.href = "/";
    a.textContent = " Log in";
    el.append(a);
  }
}

// Runs an action from a form or button: shows the API's refusal as a sentence instead of throwing;
// byStatus words a status the way this page means it (e.g. {403: "..."}).
async function attempt(fn, byStatus = {}, where = "#status") {
  try {
    say("", "ok", where);
    return await fn();
  } catch (e) {
    const sentence = e instanceof ApiError ? byStatus[e.status] || e.message : "Something went wrong. Please try again later.";
    say(sentence, "error", where);
    if (!(e instanceof ApiError)) console.error(e);
    return undefined;
  }
}

function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k.startsWith("on")) node.addEventListener(k.slice(2), v);
    else if (v === true) node.setAttribute(k, "");
    else if (v !== false && v != null) node.setAttribute(k, v);
  }
  node.append(...children.filter((c) => c != null));
  return node;
}

function param(name) { return new URLSearchParams(location.search).get(name) || ""; }

// A time the back office gives in UTC, as a household reads it in its food bank's zone.
function when(utc, timeZone) {
  return new Intl.DateTimeFormat("en-CA", { dateStyle: "full", timeStyle: "short", timeZone: timeZone || undefined })
    .format(new Date(utc));
}

function tomorrow() {
  const d = new Date(Date.now() + 86400000);
  return d.toISOString().slice(0, 10);
}

// Fills a list with one button per free time; choose(slot) runs on a click.
function showSlots(list, slots, timeZone, choose) {
  list.replaceChildren(...(slots || []).map((s) =>
    el("li", {}, el("button", { type: "button", onclick: () => choose(s) },
                    `${when(s.scheduled_at_utc, timeZone)} (${s.available} free)`))));
  if (!list.children.length) list.append(el("li", {}, "No free times that day. Try another day."));
}

// The bot-check widget, loaded from the origin the site is configured with (site-config.js), calls back
// with a token; tokenOf() gives the latest one.
const botCheck = {
  token: "",
  async render(container, siteKey) {
    const origin = (window.SITE_CONFIG || {}).turnstileOrigin || "";
    if (!window.turnstile) {
      await new Promise((ok, fail) => {
        const s = el("script", { src: origin + "/turnstile/v0/api.js" });
        s.onload = ok;
        s.onerror = () => fail(new ApiError(503, { error: "bot_check_unavailable" }));
        document.head.append(s);
      });
    }
    window.turnstile.render(container, { sitekey: siteKey, callback: (t) => { this.token = t; } });
  },
};

// The page header: the links of a signed-in household, and log out.
function signedInNav() {
  const nav = document.querySelector("nav");
  if (!nav) return;
  nav.append(
    el("a", { href: "/home" }, "Home"), el("a", { href: "/order" }, "Order"),
    el("a", { href: "/appointments" }, "Appointments"),
    el("button", { type: "button", id: "logout", onclick: () => { session.end(); location.href = "/"; } }, "Log out"));
}
