/*
 * Checks a guest's bot-check token with an outside site-verify service and turns the result into
 * "go on", a 403 or a 503. requireTurnstile asks the process-wide verifier whether the check is
 * on, then passes the token header and client address to Verify, which posts them with the secret
 * and decodes the JSON answer. Verify reports just two errors: failed for a blank or rejected
 * token, unavailable for trouble with settings, network, status or body. Most settings are read
 * again for each request, but the in-flight cap is fixed when the shared HTTP client is built.
 */
#include "public/turnstile.hpp"

#include <cctype>
#include <chrono>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "observability/tracing/tracing.hpp"
#include "platform/core/env.hpp"
#include "platform/core/error_category.hpp"
#include "platform/httpclient/client.hpp"
#include "platform/httpclient/url.hpp"
#include "platform/log/log.hpp"

namespace public_ {
namespace asio = boost::asio;
namespace json = boost::json;
namespace urls = boost::urls;
namespace httpclient = platform::httpclient;
using platform::Error;

namespace {

// Starts at 1 because an error code of 0 means success.
enum class errc { failed = 1, unavailable };

// Built on first call, so the two namespace-level errors below can use it while they are being
// initialized.
const boost::system::error_category& category() {
  static const platform::ErrorCategory<errc> c("turnstile", "turnstile verification unavailable",
                                               {{errc::failed, "turnstile verification failed"},
                                                {errc::unavailable, "turnstile verification unavailable"}});
  return c;
}

// Used both as the client's own timeout and as the deadline Verify puts on each call; change it
// here and both follow.
constexpr auto kBound = std::chrono::seconds(5);
// A site-verify answer is a few hundred bytes; anything near this is not one.
constexpr size_t kAnswerBytes = 64 * 1024;

std::string trimmed(std::string_view s) {
  // The cast is required: std::isspace is undefined for a negative char, which bytes above 127 can
  // be.
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// A value of nothing but blanks comes back empty, so callers need only test empty().
std::string setting(const char* name) {
  return trimmed(platform::getenv(name));
}

// The site-verify URL from the origin setting, or nothing when the setting is no bare origin. Plain http
// would carry the secret in the clear, so it is only accepted for a stand-in on this machine.
std::optional<std::string> siteVerifyURL() {
  std::string origin = setting(TURNSTILE_SITEVERIFY_ORIGIN_ENV);
  if (origin.empty()) origin = TURNSTILE_DEFAULT_ORIGIN;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  // An absolute URI needs a scheme and cannot carry a fragment, so a bare host name or a '#' part
  // already fails here.
  auto parsed = urls::parse_absolute_uri(origin);
  if (!parsed || parsed->has_userinfo() || !parsed->encoded_path().empty() || parsed->has_query()) return {};
  std::string url = origin + TURNSTILE_SITEVERIFY_PATH;
  auto [target, err] = httpclient::parseTarget(url);
  if (err) return {};
  if (!target.tls) {
    if (target.host == "localhost") return url;
    boost::system::error_code ec;
    auto address = asio::ip::make_address(target.host, ec);
    if (ec || !address.is_loopback()) return {};
  }
  return url;
}

// Form encoding of one value: everything but the unreserved characters escaped, blanks as '+'.
std::string formValue(std::string_view v) {
  // A literal plus must be escaped once blanks are written as plus signs: "a b+c" becomes
  // "a+b%2Bc". Since '&' and '=' are escaped too, a value cannot start a new form field.
  urls::encoding_opts opts;
  opts.space_as_plus = true;
  return urls::encode(v, urls::unreserved_chars, opts);
}

// The default is a refusal, so an answer that leaves out success never counts as a pass.
struct Answer {
  bool success = false;
  std::vector<std::string> errorCodes;
};

// Reads the two keys that matter; other keys are ignored, a wrong type makes the body unreadable.
platform::Result<Answer> decodeAnswer(std::string_view body) {
  if (trimmed(body).empty()) return {{}, Error::fromText("empty body")};
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return {{}, Error(ec, ec.message())};
  Answer a;
  // A bare JSON null is readable but carries no success, so it ends as a rejected token (403), not
  // as an unavailable service (503).
  if (v.is_null()) return {a, {}};
  if (!v.is_object()) return {{}, Error::fromText("the answer is not a JSON object")};
  const json::object& o = v.get_object();
  if (const json::value* s = o.if_contains("success"); s && !s->is_null()) {
    if (!s->is_bool()) return {{}, Error::fromText("\"success\" is not a boolean")};
    a.success = s->get_bool();
  }
  // The codes serve only the log line in Verify, yet a wrong type here discards the whole answer:
  // {"success":true,"error-codes":"x"} ends as unavailable.
  if (const json::value* codes = o.if_contains("error-codes"); codes && !codes->is_null()) {
    if (!codes->is_array()) return {{}, Error::fromText("\"error-codes\" is not a list")};
    for (const json::value& c : codes->get_array()) {
      if (!c.is_string()) return {{}, Error::fromText("\"error-codes\" holds a value that is not text")};
      a.errorCodes.emplace_back(c.get_string());
    }
  }
  return {std::move(a), {}};
}

}  // namespace

const Error ErrTurnstileFailed(boost::system::error_code(static_cast<int>(errc::failed), category()));
const Error ErrTurnstileUnavailable(boost::system::error_code(static_cast<int>(errc::unavailable),
                                                              category()));

struct CloudflareVerifier::Client {
  httpclient::Client http;
  static httpclient::Options options() {
    httpclient::Options o;
    o.maxIdle = 8;
    o.maxIdlePerHost = 8;
    o.timeout = kBound;
    o.maxBodyBytes = kAnswerBytes;
    o.observer = observability::tracing::ClientObserver("turnstile");
    // Read once, when the client is constructed; a later change of this setting needs a restart.
    o.maxInFlight =
        httpclient::maxInFlightSetting(TURNSTILE_MAX_IN_FLIGHT_ENV, TURNSTILE_DEFAULT_MAX_IN_FLIGHT);
    o.name = "Turnstile";
    return o;
  }
  Client() : http(options()) {}
};

CloudflareVerifier::CloudflareVerifier() : client(std::make_unique<Client>()) {}
// Defaulted here and not in the header, because unique_ptr can destroy Client only where its full
// definition is visible.
CloudflareVerifier::~CloudflareVerifier() = default;

bool CloudflareVerifier::Enabled() const {
  return boost::beast::iequals(setting(TURNSTILE_ENABLED_ENV), "true");
}

std::string CloudflareVerifier::SiteKey() const {
  return setting(TURNSTILE_SITE_KEY_ENV);
}

// Secret, token and origin are checked in that order before anything is sent. A missing secret
// therefore gives unavailable even when the token is blank too.
asio::awaitable<Error> CloudflareVerifier::Verify(const platform::Context& ctx, std::string token,
                                                  std::string remoteAddress) {
  std::string secret = setting(TURNSTILE_SECRET_KEY_ENV);
  if (secret.empty()) {
    platform::log::printf("Turnstile is enabled but {} is not set; refusing the request\n",
                          TURNSTILE_SECRET_KEY_ENV);
    co_return ErrTurnstileUnavailable;
  }
  // Blank tokens are refused without a network call. Trimming is for this test alone.
  if (trimmed(token).empty()) co_return ErrTurnstileFailed;

  // An origin setting that cannot be used is the operator's to fix, so it is said once per refusal.
  std::optional<std::string> url = siteVerifyURL();
  if (!url) {
    platform::log::printf("Turnstile is enabled but {} is not a usable origin; refusing the request\n",
                          TURNSTILE_SITEVERIFY_ORIGIN_ENV);
    co_return ErrTurnstileUnavailable;
  }

  // Keys in order, as a form encoder writes them; the token goes exactly as the browser sent it.
  std::string form;
  if (!remoteAddress.empty()) form += "remoteip=" + formValue(remoteAddress) + "&";
  form += "response=" + formValue(token) + "&secret=" + formValue(secret);

  httpclient::Request req;
  req.method = "POST";
  req.url = std::move(*url);
  req.headers.set("Content-Type", "application/x-www-form-urlencoded");
  req.body = std::move(form);
  // The body is read only for a 200; for other statuses the number is enough, so the status must
  // be tested before decoding.
  req.readBody = [](unsigned status) {
    return status == 200 ? httpclient::ReadBody::whole(kAnswerBytes) : httpclient::ReadBody::none();
  };

  platform::Context callCtx = ctx.withDeadline(platform::Context::Clock::now() + kBound);
  auto [res, err] = co_await client->http.send(callCtx, std::move(req));
  // Refused at the cap, nothing was sent: the client's own warning counts these.
  if (err.is(httpclient::make_error_code(httpclient::error::overloaded))) co_return ErrTurnstileUnavailable;
  if (err) {
    platform::log::printf("Turnstile verification could not reach Cloudflare. Error {}\n", err);
    co_return ErrTurnstileUnavailable;
  }
  if (res.status != 200) {
    platform::log::printf("Turnstile verification got status {} from Cloudflare\n", res.status);
    co_return ErrTurnstileUnavailable;
  }
  auto [answer, derr] = decodeAnswer(res.body);
  if (derr) {
    platform::log::printf("Turnstile verification returned an unreadable body. Error {}\n", derr);
    co_return ErrTurnstileUnavailable;
  }
  // An empty Error is the pass; error codes sent along with a success are ignored.
  if (answer.success) co_return Error{};
  platform::log::printf("Turnstile rejected a token: [{}]\n", fmt::join(answer.errorCodes, " "));
  co_return ErrTurnstileFailed;
}

// Initialization of the static is thread-safe, so concurrent first requests still share one
// verifier and its connection pool.
Verifier& verifier() {
  // Made on first use and never destroyed, so no verification in flight at exit outlives it.
  static Verifier* v = new CloudflareVerifier();
  return *v;
}

asio::awaitable<bool> requireTurnstile(platform::http::Exchange& x) {
  Verifier& v = verifier();
  // With the check off the request passes before its token header is even looked at.
  if (!v.Enabled()) co_return true;
  std::string token(x.header("X-Turnstile-Token"));
  std::string address = x.clientIP();
  Error err = co_await v.Verify(x.ctx, std::move(token), std::move(address));
  // Tested before the general case because a rejected token is an error as well; in the other
  // order it would be answered 503 instead of 403.
  if (err.is(ErrTurnstileFailed.code())) {
    x.json(403, R"({"error":"bot_check_failed"})");
    co_return false;
  }
  if (err) {
    x.json(503, R"({"error":"bot_check_unavailable"})");
    co_return false;
  }
  co_return true;
}

}  // namespace public_
