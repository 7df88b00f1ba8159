// The mono internal API client against a scripted local server: settings, authentication and headers,
// the three outcomes, the repeat rule, the bound on one attempt, and the log lines.
#include <gtest/gtest.h>

#include <mutex>

#include "integration/httpclient_stub.hpp"
#include "monoclient/monoclient.hpp"
#include "platform/log/log.hpp"
#include "support/servers.hpp"

namespace {
namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using platform::Context;
using platform::Error;

// TearDown searches the captured log lines for this exact text, so a test that sends it also
// checks that it stays out of the log.
constexpr const char* kClientSecret = "s3cr3t-value";

// Keeps every record's message.
class Capture : public platform::log::Handler {
 public:
  // Accepts every level, so no record is filtered out before the tests count lines.
  bool enabled(const Context&, platform::log::Level) const override { return true; }
  Error handle(const Context&, const platform::log::Record& r) override {
    std::lock_guard lock(mutex_);
    // Only the message text is kept. The level and the attributes are dropped, so expectations can
    // compare whole lines as plain strings.
    lines_.push_back(r.message);
    return {};
  }
  std::shared_ptr<Handler> withAttrs(std::vector<platform::log::Attr>) const override { return nullptr; }
  std::shared_ptr<Handler> withGroup(std::string) const override { return nullptr; }
  std::vector<std::string> lines() const {
    // The lock lets a record arrive on one thread while another reads. The caller gets a copy and
    // can loop over it without holding the lock.
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Each test gets its own io_context, capture and settings, but the default log handler is shared
// by the process, so it is swapped in SetUp and put back in TearDown. call() returns only when the
// coroutine has its result, so a test can then look at lines() and at the server's requests.
class MonoClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before setDefault(). In the other order the capture itself would be saved and later
    // restored as the default.
    previous_ = platform::log::defaultHandler();
    platform::log::setDefault(capture_);
  }
  void TearDown() override {
    // Runs after each test of this fixture, so a new test gets the check for a leaked secret
    // without asking for it.
    for (const auto& line : capture_->lines()) EXPECT_EQ(line.find(kClientSecret), std::string::npos) << line;
    platform::log::setDefault(previous_);
  }

  // Points the client at `url` with the secret.
  void configure(const std::string& url, const std::string& secret = kClientSecret) {
    // emplace destroys the ScopedEnv of an earlier configure() before it builds the new one, so
    // the two never overlap and a test can switch settings halfway.
    url_.emplace(monoclient::URL_ENV, url);
    secret_.emplace(monoclient::SECRET_ENV, secret);
  }

  // `what` is the phrase that appears in the log lines, not part of the request. With the defaults
  // there is no body, no target for the answer, no extra header and an empty context.
  Error call(std::string_view what, std::string_view method, std::string path, monoclient::Body body = {},
             monoclient::Out out = {}, const monoclient::Headers& headers = {}, Context ctx = {}) {
    // The result covers the whole call, with any pause and repeat inside it. `headers` stays alive
    // throughout because run() has the result before this function returns.
    return stub::run(io_,
                     monoclient::CallWithHeaders(ctx, std::string(what), std::string(method), std::move(path),
                                                 std::move(body), std::move(out), headers));
  }

  std::vector<std::string> lines() const { return capture_->lines(); }
  // The status line of an answer, without its elapsed time.
  static std::string statusLine(std::string_view method, std::string_view what, int status) {
    // Ends in " in " because the elapsed time follows there. For GET, "get config" and 503 it
    // gives "Mono internal API GET get config -> 503 in ", which tests use as a prefix.
    return fmt::format("Mono internal API {} {} -> {} in ", method, what, status);
  }
  size_t countStartingWith(const std::string& prefix) const {
    size_t n = 0;
    // rfind with position 0 can match only at the start of the line, so the comparison is a
    // starts-with test that adds 0 or 1.
    for (const auto& l : lines()) n += l.rfind(prefix, 0) == 0;
    return n;
  }

  asio::io_context io_;
  std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
  std::shared_ptr<platform::log::Handler> previous_;
  // Optional because the variables are set by configure() and not when the fixture is built.
  std::optional<stub::ScopedEnv> url_, secret_;
};

// Claims JSON unless told otherwise, so a test that wants a plain text answer has to name the
// content type.
stub::Reply reply(unsigned status, std::string body = "", std::string contentType = "application/json") {
  stub::Reply r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = std::move(contentType);
  return r;
}

TEST_F(MonoClient, SettingsAreTrimmedAndReadOnEveryCall) {
  stub::Server server;
  // The URL has outer spaces and two trailing slashes, the secret has leading spaces and a
  // trailing tab. The checks below expect all of these to be gone.
  configure("  " + server.url() + "//  ", "  " + std::string(kClientSecret) + "\t");
  EXPECT_EQ(monoclient::BaseURL(), server.url());
  EXPECT_TRUE(monoclient::Configured());

  json::value out;
  Error err = call("cart operation", "POST", "/internal/order/carts",
                   json::value{{"fbID", 3}, {"note", "<a&b>"}}, out);
  ASSERT_FALSE(err) << err.message();
  auto r = server.requests().at(0);
  EXPECT_EQ(r.target, "/internal/order/carts");
  EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kClientSecret);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, R"({"fbID":3,"note":"\u003ca\u0026b\u003e"})");
  // A successful call logs its status line and nothing else.
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0].rfind(statusLine("POST", "cart operation", 200), 0), 0u) << lines()[0];
  // The elapsed time differs from run to run, so only its unit is checked.
  EXPECT_TRUE(lines()[0].ends_with("ms") || lines()[0].ends_with("s")) << lines()[0];

  // A changed setting counts from the next call; without a body no Content-Type goes.
  stub::Server other;
  // The base URL carries a path this time. Its trailing slash goes and the call's path is
  // appended, which gives /prefix/internal/order/carts/abc with the query unchanged.
  configure(other.url() + "/prefix/", "other");
  ASSERT_FALSE(call("get a cart", "GET", "/internal/order/carts/abc?fbID=1&memberID=2"));
  auto o = other.requests().at(0);
  EXPECT_EQ(o.target, "/prefix/internal/order/carts/abc?fbID=1&memberID=2");
  EXPECT_EQ(o.header("Authorization"), "Bearer other");
  EXPECT_FALSE(o.has("Content-Type"));
  // Still one request at the first server, so the second call did not use the old URL.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(MonoClient, WithoutSettingsNothingIsSent) {
  stub::Server server;
  // Either setting is enough to refuse the call: the secret empty or blank, or the URL empty or "
  // / ", which has nothing left once spaces and slashes are trimmed.
  for (auto [url, secret] : std::vector<std::pair<std::string, std::string>>{
           {server.url(), ""}, {server.url(), "   "}, {"", kClientSecret}, {" / ", kClientSecret}}) {
    configure(url, secret);
    EXPECT_FALSE(monoclient::Configured());
    Error err = call("load the cart", "GET", "/internal/order/carts");
    EXPECT_TRUE(err.is(monoclient::ErrUnavailable.code())) << err.message();
    EXPECT_EQ(err.message(), "mono internal API unavailable");
  }
  EXPECT_EQ(server.requests().size(), 0u);
  // One line for each of the four refused calls. It names both variables whichever one is unset,
  // and ends with the call's own phrase.
  EXPECT_EQ(lines(),
            std::vector<std::string>(4,
                                     "Mono internal API is not configured (MONO_INTERNAL_API_URL / "
                                     "CLIENT_ORDER_INTERNAL_API_SECRET); refusing to load the cart"));
}

TEST_F(MonoClient, OnlyAnUnavailableGetIsRepeatedOnceAfterAPause) {
  stub::Server server;
  configure(server.url());
  server.onRequest([](const stub::Received&) { return reply(503, "busy", "text/plain"); });

  Error err = call("get appointment slots", "GET", "/internal/appointments/types/7/slots");
  EXPECT_TRUE(err.is(monoclient::ErrUnavailable.code())) << err.message();
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Measured between the arrival times at the server, so this is the pause the back office sees.
  EXPECT_GE(reqs[1].at - reqs[0].at, 200ms);
  // Each attempt logs its own status line, so one repeated call leaves two.
  EXPECT_EQ(countStartingWith(statusLine("GET", "get appointment slots", 503)), 2u);

  // The lower-case "get" belongs here because the method is compared with its case: only "GET"
  // earns a repeat.
  for (std::string method : {"POST", "PUT", "DELETE", "get"}) {
    size_t before = server.requests().size();
    EXPECT_TRUE(
        call("cart operation", method, "/internal/order/carts").is(monoclient::ErrUnavailable.code()));
    EXPECT_EQ(server.requests().size(), before + 1) << method;
  }

  // The repeat can succeed; a refusal is never repeated.
  int n = 0;
  // The first request gets 502 and the next 200, so the caller sees only the success. The handler
  // uses n by reference, so n must live as long as the handler can be called.
  server.onRequest(
      [&](const stub::Received&) { return ++n == 1 ? reply(502) : reply(200, R"({"ok":true})"); });
  json::value out;
  ASSERT_FALSE(call("get config", "GET", "/internal/appointments/config", {}, out));
  EXPECT_EQ(out, json::parse(R"({"ok":true})"));
  size_t before = server.requests().size();
  server.onRequest([](const stub::Received&) { return reply(404, R"({"error":"nope"})"); });
  // A GET on purpose: the method would allow a repeat, so the single request counted below is due
  // to the 404.
  EXPECT_TRUE(monoclient::AsAPIError(call("get an appointment", "GET", "/internal/appointments/bookings/9")));
  EXPECT_EQ(server.requests().size(), before + 1);
}

TEST_F(MonoClient, RefusalsBecomeAPIErrors) {
  stub::Server server;
  configure(server.url());
  // 10 + 5000 + 2 characters, 5012 in all. It is valid JSON with an error text, yet the table
  // expects neither the message nor the body to be kept at this length.
  std::string longJson = R"({"error":")" + std::string(5000, 'x') + R"("})";
  // The first three fields script the answer, `message` and `keptBody` are what the APIError must
  // hold.
  struct Case {
    unsigned status;
    std::string body, contentType, message, keptBody;
  };
  // "error" wins over "message", which serves when "error" is missing or empty. A number in
  // "error" gives no message, although the object is still kept as the body. Plain text, an array,
  // an overlong answer and an empty one leave both fields empty. The 403 case shows that outer
  // white space is trimmed and inner spaces stay.
  for (const auto& c : std::vector<Case>{
           {404, R"({"error":"not_found","message":"No such cart"})", "application/json", "not_found",
            R"({"error":"not_found","message":"No such cart"})"},
           {409, R"({"message":"Cart already submitted"})", "application/json", "Cart already submitted",
            R"({"message":"Cart already submitted"})"},
           {403, " \n{\"error\": \"\", \"message\": \"fallback\"}\n ", "application/json", "fallback",
            "{\"error\": \"\", \"message\": \"fallback\"}"},
           {422, "That item is not available", "text/plain", "", ""},
           {400, longJson, "application/json", "", ""},
           {410, R"({"error":5,"message":"x"})", "application/json", "", R"({"error":5,"message":"x"})"},
           {400, R"(["error"])", "application/json", "", ""},
           {401, "", "application/json", "", ""},
       }) {
    server.onRequest([&](const stub::Received&) { return reply(c.status, c.body, c.contentType); });
    size_t before = server.requests().size();
    Error err = call("submit the order", "POST", "/internal/order/carts/g/submit", json::value{{"fbID", 1}});
    ASSERT_TRUE(err) << c.status;
    EXPECT_FALSE(err.is(monoclient::ErrUnavailable.code()));
    // Wrapped first to show that AsAPIError finds the API error beneath added context.
    const monoclient::APIError* api = monoclient::AsAPIError(err.wrap("submitting"));
    ASSERT_NE(api, nullptr) << err.message();
    EXPECT_EQ(api->StatusCode, static_cast<int>(c.status));
    EXPECT_EQ(api->Message, c.message) << c.body;
    EXPECT_EQ(api->Body, c.keptBody) << c.body;
    // With no message the text ends after the colon and space, as in "mono internal API returned
    // 422: ".
    EXPECT_EQ(err.message(), fmt::format("mono internal API returned {}: {}", c.status, c.message));
    EXPECT_EQ(server.requests().size(), before + 1);
  }
}

TEST_F(MonoClient, ExtraHeadersFollowTheRules) {
  stub::Server server;
  configure(server.url());
  // One header for each rule: the caller cannot replace Authorization in any spelling, of two
  // names that differ only in case the later wins, an empty value is not sent, and a Content-Type
  // given here replaces the default for a body.
  monoclient::Headers headers{{"authorization", "Bearer stolen"},
                              {"x-guest-session", "first"},
                              {"X-GUEST-SESSION", "sess-1"},
                              {"X-Empty", ""},
                              {"content-type", "application/merge-patch+json"}};
  ASSERT_FALSE(call("get guest slots", "GET", "/internal/appointments/guest/slots?fbID=1", {}, {}, headers));
  // An empty array is still a body, so this request carries a Content-Type that the check further
  // down can read.
  ASSERT_FALSE(call("update", "PUT", "/x", json::value(json::array{}), {}, headers));
  auto get = server.requests().at(0);
  EXPECT_EQ(get.header("Authorization"), std::string("Bearer ") + kClientSecret);
  // A count of one shows that the caller's value was not sent beside the real one.
  EXPECT_EQ(get.headers.count("Authorization"), 1u);
  EXPECT_FALSE(get.has("X-Empty"));
  EXPECT_EQ(get.headers.count("X-Guest-Session"), 1u);
  EXPECT_EQ(get.header("X-Guest-Session"), "sess-1");
  bool canonical = false;
  // Compares the exact spelling that arrived: x-guest-session from the caller must reach the
  // server as X-Guest-Session.
  for (const auto& f : get.headers) canonical = canonical || f.name_string() == "X-Guest-Session";
  EXPECT_TRUE(canonical);
  EXPECT_EQ(server.requests().at(1).header("Content-Type"), "application/merge-patch+json");
  EXPECT_EQ(monoclient::canonicalHeaderKey("x-guest-session"), "X-Guest-Session");
  // A space is not allowed in a header name, and such a name comes back unchanged.
  EXPECT_EQ(monoclient::canonicalHeaderKey("bad name"), "bad name");
}

TEST_F(MonoClient, SuccessfulAnswersFillTheTarget) {
  stub::Server server;
  configure(server.url());
  std::string answer;
  unsigned status = 200;
  // The handler reads `status` and `answer` by reference, so the test scripts the next answer by
  // assigning to them.
  server.onRequest([&](const stub::Received&) { return reply(status, answer); });

  // The value and its exact text: an integer past 64 bits survives in the text.
  answer = R"(  {"guid":"abc","big":123456789012345678901234567890,"n":-7}  )";
  json::value value;
  std::string text;
  ASSERT_FALSE(call("cart operation", "POST", "/c", {}, monoclient::Out(value, text)));
  EXPECT_EQ(value.at("guid"), "abc");
  // Only the outer spaces are gone. The 30-digit number keeps all its digits here, while a parsed
  // json::value would hold it as a double and round it.
  EXPECT_EQ(text, R"({"guid":"abc","big":123456789012345678901234567890,"n":-7})");

  // 204, or no target: success, the target untouched.
  json::value kept = json::parse(R"({"before":1})");
  status = 204;
  answer = "";
  ASSERT_FALSE(call("cart operation", "DELETE", "/c", {}, kept));
  EXPECT_EQ(kept, json::parse(R"({"before":1})"));
  status = 200;
  answer = "not json at all";
  // With no target the body is not decoded, so text that is not JSON still counts as success.
  ASSERT_FALSE(call("cart operation", "POST", "/c"));

  // An answer that does not decode is unavailable (and, for a GET, asked for again).
  struct Case {
    std::string method, body;
  };
  // An empty body, a JSON text cut short, and valid JSON that the target refuses because it is an
  // array.
  for (const auto& c : std::vector<Case>{{"POST", ""}, {"POST", "{\"a\":"}, {"GET", "[1,2]"}}) {
    answer = c.body;
    size_t before = server.requests().size();
    kept = json::parse(R"({"before":1})");
    // A target can be a function that inspects the value. An error returned from it counts as a
    // failure to decode, just like broken JSON.
    monoclient::Out objectOnly([&](json::value&& v, std::string_view) -> Error {
      if (!v.is_object()) return Error::fromText("answer is not an object");
      kept = std::move(v);
      return {};
    });
    Error err = call("get an appointment", c.method, "/c", {}, objectOnly);
    EXPECT_TRUE(err.is(monoclient::ErrUnavailable.code())) << c.body;
    EXPECT_EQ(kept, json::parse(R"({"before":1})"));
    // The answer came with status 200, yet the GET is sent twice, so a decoding failure follows
    // the same repeat rule as a 503.
    EXPECT_EQ(server.requests().size(), before + (c.method == "GET" ? 2 : 1));
    EXPECT_EQ(lines().back().rfind("Error decoding mono internal API response for get an appointment: ", 0),
              0u)
        << lines().back();
  }
}

// A redirect must not pass for success: a DELETE answered 302 did nothing at the back office.
TEST_F(MonoClient, RedirectsAreUnavailableAndNeverFollowed) {
  // Stands at the redirect's Location. Any request it receives would mean that a redirect was
  // followed.
  stub::Server target;
  stub::Server server;
  configure(server.url());
  struct Case {
    unsigned status;
    std::string method;
  };
  for (const auto& c : std::vector<Case>{{302, "DELETE"}, {301, "POST"}, {307, "PUT"}, {303, "GET"}}) {
    server.onRequest([&](const stub::Received&) {
      // The body is valid JSON that would decode, so `out` staying null shows that the answer was
      // not taken for a success.
      auto r = reply(c.status, R"({"guid":"x"})");
      r.headers.emplace_back("Location", target.url() + "/elsewhere");
      return r;
    });
    size_t before = server.requests().size();
    json::value out;
    Error err = call("cart operation", c.method, "/internal/order/carts/g", {}, out);
    EXPECT_TRUE(err.is(monoclient::ErrUnavailable.code())) << c.status << " " << err.message();
    EXPECT_TRUE(out.is_null());
    EXPECT_EQ(server.requests().size(), before + (c.method == "GET" ? 2 : 1));
    EXPECT_EQ(lines().back(), fmt::format("Mono internal API answered {} to cart operation ({}); redirects "
                                          "are not followed",
                                          c.status, c.method));
  }
  EXPECT_TRUE(target.requests().empty());
}

TEST_F(MonoClient, BadBodiesAndBaseUrlsAreNeitherSentNorUnavailable) {
  stub::Server server;
  configure(server.url());
  // Text that is not complete JSON is refused before anything is sent. The error is not
  // ErrUnavailable, because the fault lies with the caller and not with the back office.
  Error err = call("cart operation", "POST", "/c", monoclient::Body::Text("{\"unterminated\":"));
  EXPECT_FALSE(err.is(monoclient::ErrUnavailable.code()));
  EXPECT_EQ(err.message().rfind("encoding request for mono internal API: ", 0), 0u) << err.message();
  ASSERT_FALSE(call("cart operation", "POST", "/c", monoclient::Body::Text(R"( {"ok": [1, 2]} )")));
  // Valid text goes out byte for byte, outer spaces included. That it is request 0 shows that the
  // broken body never reached the server.
  EXPECT_EQ(server.requests().at(0).body, R"( {"ok": [1, 2]} )");

  // The space in the host makes the URL impossible to parse, so the call fails while the request
  // is being built. Nothing is sent and nothing is logged.
  configure("http://bad host:1");
  err = call("cart operation", "GET", "/c");
  EXPECT_FALSE(err.is(monoclient::ErrUnavailable.code()));
  EXPECT_EQ(err.message().rfind("building request for mono internal API: ", 0), 0u) << err.message();
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(lines().size(), 1u);  // only the status line of the good call
}

TEST_F(MonoClient, TransportFailuresAreUnavailableAndLogged) {
  // Nothing is expected to listen on a port just reported free, so the connection is refused.
  configure(fmt::format("http://127.0.0.1:{}", testsupport::freePort()));
  Error err = call("list appointments", "GET", "/internal/appointments/bookings");
  EXPECT_TRUE(err.is(monoclient::ErrUnavailable.code()));
  // Two lines, because a GET that fails in transport is repeated too. Neither is a status line,
  // since no answer came.
  ASSERT_EQ(lines().size(), 2u);
  for (const auto& l : lines())
    EXPECT_EQ(l.rfind("Error calling mono internal API to list appointments (GET): ", 0), 0u) << l;
}

TEST_F(MonoClient, OneAttemptIsBounded) {
  stub::Server server;
  configure(server.url());
  server.onRequest([](const stub::Received&) {
    stub::Reply r;
    // Far longer than the 300 ms bound set below, so the attempt must end before the answer comes.
    r.delay = 2s;
    return r;
  });
  monoclient::testing::SetAttemptTimeout(300ms);
  Error err =
      call("book an appointment", "POST", "/internal/appointments/bookings", json::value{{"fbID", 1}});
  // Set back before the first assertion, because a failing ASSERT leaves the test at once and the
  // short bound would stay for later tests.
  monoclient::testing::SetAttemptTimeout(10s);
  EXPECT_TRUE(err.is(monoclient::ErrUnavailable.code()));
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0].rfind("Error calling mono internal API to book an appointment (POST): ", 0), 0u)
      << lines()[0];
  EXPECT_NE(lines()[0].find("deadline exceeded"), std::string::npos) << lines()[0];
  // A POST that timed out may already have been acted on, so it is not sent again.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(MonoClient, ACallerThatGoesAwayDuringThePauseGetsNoRepeat) {
  stub::Server server;
  configure(server.url());
  server.onRequest([](const stub::Received&) { return reply(503); });

  {  // the awaiting coroutine is cancelled
    asio::cancellation_signal cancel;
    // Spawned directly instead of through call(), which would block until the end and leave no
    // moment to cancel.
    auto f = asio::co_spawn(io_, monoclient::Call({}, "get config", "GET", "/internal/appointments/config"),
                            asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    asio::steady_timer timer(io_);
    // Looks at the log every 5 ms. The pause lasts at least 200 ms, so the cancel falls well
    // inside it. It is a std::function so that the timer's handler can call it again.
    std::function<void()> watch = [&] {
      // Cancel once the first answer is in, inside the pause.
      if (countStartingWith(statusLine("GET", "get config", 503)) == 1) {
        // A coroutine started with co_spawn reacts by default to terminal cancellation only.
        cancel.emit(asio::cancellation_type::terminal);
        return;
      }
      timer.expires_after(5ms);
      timer.async_wait([&](auto) { watch(); });
    };
    watch();
    // An io_context that has run out of work stays stopped, and run() would return at once without
    // restart().
    io_.restart();
    io_.run();
    EXPECT_TRUE(f.get().is(monoclient::ErrUnavailable.code()));
    EXPECT_EQ(server.requests().size(), 1u);
  }
  {  // the context's deadline falls inside the pause
    // 100 ms is enough for the first attempt and shorter than the pause of at least 200 ms, so the
    // deadline passes before a repeat is due.
    Context ctx = Context{}.withDeadline(std::chrono::steady_clock::now() + 100ms);
    Error err = call("get config", "GET", "/internal/appointments/config", {}, {}, {}, ctx);
    EXPECT_TRUE(err.is(monoclient::ErrUnavailable.code()));
    // One request from the block above and one from this call.
    EXPECT_EQ(server.requests().size(), 2u);
  }
}

TEST_F(MonoClient, ConnectionsAreReusedAcrossCalls) {
  stub::Server server;
  configure(server.url());
  json::value out;
  for (int i = 0; i < 10; ++i)
    ASSERT_FALSE(call("get config", "GET", "/internal/appointments/config", {}, out));
  // Refusals are included because a connection can carry another request only after the previous
  // answer has been read to its end, error bodies too.
  server.onRequest([](const stub::Received&) { return reply(404, R"({"error":"gone"})"); });
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(call("get a cart", "GET", "/internal/order/carts/x"));
  // 10 successes and 3 refusals, none of them repeated.
  EXPECT_EQ(server.requests().size(), 13u);
  EXPECT_EQ(server.connections(), 1);
}

}  // namespace
