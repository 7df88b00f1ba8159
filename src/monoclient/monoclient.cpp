/*
 * Sends one operation to the back office and reduces whatever happens to a small set of errors.
 * Call passes to CallWithHeaders, which checks the settings, encodes the body once and then runs
 * an Attempt, a second time for a GET that ended unavailable. An attempt sends the request, sorts
 * the answer by status and hands a parsed success body to the caller's Out. The HTTP client and
 * the attempt timeout are shared by all calls in the process; the URL and the secret are read
 * again for each call.
 */
#include "monoclient/monoclient.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>

#include <boost/asio.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/json.hpp>

#include "observability/tracing/tracing.hpp"
#include "platform/core/duration.hpp"
#include "platform/core/env.hpp"
#include "platform/core/error_category.hpp"
#include "platform/httpclient/client.hpp"
#include "platform/httpclient/url.hpp"
#include "platform/json/read.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"

namespace monoclient {
namespace asio = boost::asio;
namespace json = boost::json;
namespace httpclient = platform::httpclient;
using platform::Error;
using Clock = std::chrono::steady_clock;

namespace {

// Bounds both how much of a 4xx body is read and how much of it ReadErrorMessage parses.
constexpr size_t kErrorBodyBytes = 4096;
constexpr auto kRetryPause = std::chrono::milliseconds(200);
// In milliseconds. Atomic, as SetAttemptTimeout may write it while calls on other threads read it.
std::atomic<int64_t> attemptTimeoutMs{10'000};

// The result is a view into the argument, so the text behind it must outlive it. Text of white
// space alone gives an empty view.
std::string_view trimSpace(std::string_view s) {
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string secret() {
  std::string raw = platform::getenv(SECRET_ENV);
  return std::string(trimSpace(raw));
}

// The process-wide HTTP client, made on first use and kept until exit (never destroyed, so no call in
// flight at exit can outlive it). Each call is a client span "mono.internal " + method whose trace context
// the request carries; with tracing off the caller's context travels unchanged.
httpclient::Client& httpClient() {
  static httpclient::Client* client = [] {
    httpclient::Options options;
    options.maxIdle = 20;
    options.maxIdlePerHost = 10;
    options.idleTimeout = std::chrono::seconds(90);
    options.timeout = std::chrono::seconds(10);
    options.observer = observability::tracing::ClientObserver("mono.internal");
    options.maxInFlight = httpclient::maxInFlightSetting(MAX_IN_FLIGHT_ENV, DEFAULT_MAX_IN_FLIGHT);
    options.name = "mono internal API";
    return new httpclient::Client(options);
  }();
  return *client;
}

json::parse_options answerParseOptions() {
  json::parse_options o;
  // Boost.JSON stops at a depth of 32 by default, which would make a more deeply nested answer a
  // decoding failure.
  o.max_depth = 1000;
  o.allow_invalid_utf8 = true;  // written out again as U+FFFD by the JSON writer
  return o;
}

// Parses the first JSON value of a body; gives it and its exact text.
platform::Result<std::pair<json::value, std::string_view>> parseOne(std::string_view body) {
  std::string_view rest = trimSpace(body);
  if (rest.empty()) return {{}, Error::fromText("EOF: empty answer body")};
  json::stream_parser parser({}, answerParseOptions());
  boost::system::error_code ec;
  // write_some stops after the first complete value instead of failing on what follows, so {"a":1}
  // followed by other text gives just {"a":1}.
  size_t used = parser.write_some(rest.data(), rest.size(), ec);
  // A bare number such as 42 has no closing character, so the parser learns that it is complete
  // only here. A value cut short becomes an error at this step.
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec) return {{}, Error(ec, ec.message())};
  return {{parser.release(), trimSpace(rest.substr(0, used))}, {}};
}

// One try at the call. The members refer to the parameters and locals of CallWithHeaders, which
// stay alive because that coroutine awaits run(). Nothing is used up by a try, so the same object
// can run twice.
struct Attempt {
  const platform::Context& ctx;
  std::string_view what;
  std::string_view method;
  const std::string& url;
  const std::string& secret;
  const std::optional<std::string>& payload;
  const Out& out;
  const Headers& headers;
  bool& atCap;  // set when the client refused the call for having too many in flight

  asio::awaitable<Error> run() const {
    // The bound is counted from the start of this attempt, so a repeat does not inherit the time
    // the first one used.
    platform::Context attemptCtx =
        ctx.withDeadline(Clock::now() + std::chrono::milliseconds(attemptTimeoutMs.load()));

    // A malformed URL would fail the same way again, so it is returned as an error of its own,
    // which the caller's loop does not repeat.
    auto [target, terr] = httpclient::parseTarget(url);
    if (terr.is(httpclient::make_error_code(httpclient::error::invalid_url)))
      co_return terr.wrap("building request for mono internal API");

    httpclient::Request req;
    req.method = std::string(method);
    req.url = url;
    req.headers.set("Authorization", "Bearer " + secret);
    if (payload) {
      req.headers.set("Content-Type", "application/json");
      req.body = payload;
    }
    for (const auto& [name, value] : headers) {
      // Compared without regard to case, because "authorization" would become "Authorization"
      // below and replace the bearer secret.
      if (boost::beast::iequals(name, "Authorization") || value.empty()) continue;
      req.headers.set(canonicalHeaderKey(name), value);
    }
    bool wantBody = out.present();
    // Decides from the status how much of the body to read: nothing for 503 or 302, up to 4096
    // bytes for 404, and for 200 the whole body with a 16 MiB bound, or nothing when the caller
    // gave no target.
    req.readBody = [wantBody](unsigned status) {
      if (status >= 500 || (status >= 300 && status < 400)) return httpclient::ReadBody::none();
      if (status >= 400) return httpclient::ReadBody::prefix(kErrorBodyBytes);
      if (!wantBody || status == 204) return httpclient::ReadBody::none();
      return httpclient::ReadBody::whole(16 * 1024 * 1024);
    };

    auto start = Clock::now();
    auto [res, err] = co_await httpClient().send(attemptCtx, std::move(req));
    // Nothing was sent: the client's own warning counts these, a line per call would flood the log.
    if (err.is(httpclient::make_error_code(httpclient::error::overloaded))) {
      // Tells CallWithHeaders that this ErrUnavailable came from the cap, which the error alone
      // does not show.
      atCap = true;
      co_return ErrUnavailable;
    }
    if (err) {
      platform::log::printf("Error calling mono internal API to {} ({}): {}\n", what, method, err);
      co_return ErrUnavailable;
    }
    platform::log::printf("Mono internal API {} {} -> {} in {}\n", method, what, res.status,
                          std::chrono::round<std::chrono::milliseconds>(Clock::now() - start));

    if (res.status >= 500) co_return ErrUnavailable;
    // A redirect is never followed (the bearer secret would go along), and taking it for success would
    // report an operation done that the back office never ran.
    if (res.status >= 300 && res.status < 400) {
      platform::log::printf("Mono internal API answered {} to {} ({}); redirects are not followed\n",
                            res.status, what, method);
      co_return ErrUnavailable;
    }
    if (res.status >= 400) {
      APIError refusal;
      refusal.StatusCode = static_cast<int>(res.status);
      refusal.Message = ReadErrorMessage(res.body);
      // A JSON object cut short by the 4096-byte bound no longer parses, so Message and Body are
      // then both empty.
      refusal.Body = errorBodyIfJSON(res.body).value_or(std::string());
      std::string text =
          fmt::format("mono internal API returned {}: {}", refusal.StatusCode, refusal.Message);
      // The text is formatted before this line because the refusal is moved away here. Its code
      // differs from ErrUnavailable, so a refusal is not repeated.
      co_return Error::withDetail(make_error_code(errc::refused), std::move(text), std::move(refusal));
    }
    if (!out.present() || res.status == 204) co_return Error{};
    auto [parsed, perr] = parseOne(res.body);
    // The decoder runs only when parsing succeeded. The text it gets is a view into the response
    // body, so a decoder that keeps it must copy it.
    Error derr = perr ? perr : out.decode(std::move(parsed.first), parsed.second);
    if (derr) {
      platform::log::printf("Error decoding mono internal API response for {}: {}\n", what, derr);
      co_return ErrUnavailable;
    }
    co_return Error{};
  }
};

// Waits out the pause before a repeat; false when the caller's context ended first.
asio::awaitable<bool> pause(const platform::Context& ctx) {
  // With 50 ms left to the caller's deadline this waits those 50 ms and gives false; with more
  // than 200 ms left it waits the full pause and gives true.
  auto until = Clock::now() + kRetryPause;
  bool cut = ctx.deadline && *ctx.deadline < until;
  if (cut) until = *ctx.deadline;
  asio::steady_timer timer(co_await asio::this_coro::executor, until);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec && !cut;
}

}  // namespace

const boost::system::error_category& category() {
  // Made on first use, so it is ready when ErrUnavailable below asks for it during static
  // initialisation.
  static const platform::ErrorCategory<errc> c("monoclient", "mono internal API error",
                                               {{errc::unavailable, "mono internal API unavailable"},
                                                {errc::refused, "mono internal API refused the request"}});
  return c;
}

boost::system::error_code make_error_code(errc e) {
  return {static_cast<int>(e), category()};
}

const Error ErrUnavailable(make_error_code(errc::unavailable));

std::string BaseURL() {
  std::string raw = platform::getenv(URL_ENV);
  std::string_view url = trimSpace(raw);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

bool Configured() {
  return !BaseURL().empty() && !secret().empty();
}

// The value is written out at once, so the Body does not depend on it afterwards.
Body::Body(const json::value& v) : kind_(Kind::value), text_(platform::json::serialize(v)) {}
Body::Body(const json::object& o) : kind_(Kind::value), text_(platform::json::serialize(json::value(o))) {}

Body Body::Text(std::string text) {
  Body b;
  b.kind_ = Kind::text;
  b.text_ = std::move(text);
  return b;
}

platform::Result<std::string> Body::encode() const {
  if (kind_ == Kind::text) {
    boost::system::error_code ec;
    // Parsed only to check it; the result is dropped and the text is sent exactly as given.
    json::parse(text_, ec);
    if (ec) return {{}, Error(ec, fmt::format("invalid JSON text: {}", ec.message()))};
  }
  return {text_, {}};
}

// Keeps a reference to the caller's value, which must therefore live until the call has ended,
// also when the call was started with co_spawn.
Out::Out(json::value& value)
    : decode_([&value](json::value&& v, std::string_view) {
        value = std::move(v);
        return Error{};
      }) {}

Out::Out(json::value& value, std::string& text)
    : decode_([&value, &text](json::value&& v, std::string_view t) {
        value = std::move(v);
        // Copied, because the response body behind the view is gone once the attempt ends.
        text = std::string(t);
        return Error{};
      }) {}

std::string ReadErrorMessage(std::string_view bytes) {
  bytes = bytes.substr(0, kErrorBodyBytes);
  if (bytes.empty()) return {};
  boost::system::error_code ec;
  json::value v = json::parse(bytes, ec, {}, answerParseOptions());
  if (ec || !v.is_object()) return {};
  // Read as the back office's records are: keys without regard to case, a later member wins, null leaves
  // the text empty; any other type means the body does not decode.
  std::string error, message;
  platform::json::Fields fields(platform::json::KeyMatch::anyCase);
  if (fields.field("error", error).field("message", message).read(v)) return {};
  // {"error":"","message":"Sold out"} gives "Sold out"; when both have text, "error" is taken.
  return error.empty() ? message : error;
}

std::optional<std::string> errorBodyIfJSON(std::string_view bytes) {
  std::string_view trimmed = trimSpace(bytes);
  // Sends arrays, plain text and HTML away before any parsing.
  if (trimmed.empty() || trimmed.front() != '{') return std::nullopt;
  boost::system::error_code ec;
  // The whole text must be one value, so an object followed by other text gives nothing, unlike in
  // parseOne.
  json::parse(trimmed, ec, {}, answerParseOptions());
  if (ec) return std::nullopt;
  return std::string(trimmed);
}

std::string canonicalHeaderKey(std::string_view name) {
  auto tokenChar = [](unsigned char c) {
    return std::isalnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  };
  // An empty name, or one like "x guest" with a space in it, is returned unchanged.
  if (name.empty() || !std::all_of(name.begin(), name.end(), tokenChar)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    // The next letter is a capital only after a dash and every other one is lowered, so
    // "X-GUEST-id" becomes "X-Guest-Id".
    upper = c == '-';
  }
  return out;
}

// Missing settings and an unencodable body end the call before anything is sent. The first gives
// ErrUnavailable, the second an error of its own, so callers can tell them apart.
asio::awaitable<Error> CallWithHeaders(platform::Context ctx, std::string what, std::string method,
                                       std::string path, Body body, Out out, Headers headers) {
  std::string base = BaseURL();
  std::string key = secret();
  if (base.empty() || key.empty()) {
    platform::log::printf("Mono internal API is not configured ({} / {}); refusing to {}\n", URL_ENV,
                          SECRET_ENV, what);
    co_return ErrUnavailable;
  }
  std::optional<std::string> payload;
  if (body.present()) {
    auto [text, err] = body.encode();
    if (err) co_return err.wrap("encoding request for mono internal API");
    payload = std::move(text);
  }
  std::string url = base + path;
  bool atCap = false;
  Attempt attempt{ctx, what, method, url, key, payload, out, headers, atCap};

  // A call refused at the client's cap is not repeated: the repeat would only hold the caller longer.
  int attempts = method == "GET" ? 2 : 1;
  Error last;
  try {
    // Only a GET gets a second turn, since repeating another method could carry out the operation
    // twice. At the default timeout a GET can take about 20.2 seconds: two attempts of 10 and the
    // pause of 0.2.
    for (int i = 0; i < attempts; ++i) {
      if (i > 0 && !co_await pause(ctx)) co_return ErrUnavailable;
      last = co_await attempt.run();
      // Success, a refusal or a malformed URL ends the loop at once; only ErrUnavailable without
      // the cap goes on to the next turn.
      if (!last.is(ErrUnavailable.code()) || atCap) co_return last;
    }
  } catch (const boost::system::system_error& e) {
    // Awaiting anything once the caller's coroutine is cancelled throws.
    if (e.code() != asio::error::operation_aborted) throw;
    // A cancelled caller gets the ordinary unavailable outcome; other system errors were thrown on
    // above.
    co_return ErrUnavailable;
  }
  // Reached when the last permitted attempt was unavailable too.
  co_return last;
}

asio::awaitable<Error> Call(platform::Context ctx, std::string what, std::string method, std::string path,
                            Body body, Out out) {
  return CallWithHeaders(std::move(ctx), std::move(what), std::move(method), std::move(path), std::move(body),
                         std::move(out), {});
}

namespace testing {
void SetAttemptTimeout(std::chrono::milliseconds bound) {
  // Each attempt reads the bound when it starts, so one already running keeps its old deadline.
  attemptTimeoutMs.store(bound.count());
}
}  // namespace testing

}  // namespace monoclient
