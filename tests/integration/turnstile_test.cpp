// The bot check against the site-verify stand-in of dev/turnstile: the settings, what reaches the service
// and what does not, every answer it can give (forced through the stand-in's control endpoint), the
// 5-second bound, and the gate's 403 and 503 answers through a small router.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>

#include <boost/json.hpp>

#include "integration/httpclient_stub.hpp"
#include "platform/http/router.hpp"
#include "platform/httpclient/client.hpp"
#include "public/turnstile.hpp"
#include "source_root.hpp"
#include "support/http.hpp"
#include "support/servers.hpp"

namespace {
namespace asio = boost::asio;
namespace json = boost::json;
using platform::Error;

// The published test secret keys the stand-in knows.
const std::string kPass = "1x0000000000000000000000000000000AA";
const std::string kFail = "2x0000000000000000000000000000000AA";
const std::string kSpent = "3x0000000000000000000000000000000AA";
// An unusual text, so that finding it in a log line means the token itself was logged.
const std::string kToken = "tok-5d1e9a";

// Sets or unsets a variable for the life of the object.
struct Env {
  // Kept as a copy because the destructor needs the name again.
  std::string name;
  // Empty when the variable was not set before. The destructor then unsets it, which is not the
  // same as leaving it set to empty text.
  std::optional<std::string> old;
  Env(std::string n, std::optional<std::string> value) : name(std::move(n)) {
    // The old value is copied into a string before setenv runs, since the pointer from getenv may
    // not survive a change of the environment. Objects for the same variable must end in reverse
    // order of creation, as nested scopes do, or an outdated value is put back.
    if (const char* v = std::getenv(name.c_str())) old = v;
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ~Env() {
    if (old) {
      ::setenv(name.c_str(), old->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
};

TEST(TurnstileSettings, EnabledOnlyForTrueInAnyCase) {
  // Case and surrounding white space are ignored, but white space inside the word is not, so "t
  // rue" is off. Other usual words for yes, such as "1" and "yes", are off too.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"true", true},        {"True", true},   {"TRUE", true},   {" true ", true},
      {"\ttRuE\n", true},    {"1", false},     {"yes", false},   {"", false},
      {std::nullopt, false}, {"true1", false}, {"t rue", false}, {"false", false},
  };
  for (const auto& [value, on] : cases) {
    // The variable changes on each pass and verifier() is asked again, so a setting remembered
    // from the first call would fail the later cases.
    Env env(public_::TURNSTILE_ENABLED_ENV, value);
    EXPECT_EQ(public_::verifier().Enabled(), on) << "TURNSTILE_ENABLED=" << value.value_or("(unset)");
  }
}

TEST(TurnstileSettings, SiteKeyIsTrimmedAndEmptyWhenUnset) {
  {
    Env env(public_::TURNSTILE_SITE_KEY_ENV, "  0x4AAAAAAA-site \n");
    EXPECT_EQ(public_::verifier().SiteKey(), "0x4AAAAAAA-site");
  }
  // The block above has already put the old value back. Passing nullopt removes the variable even
  // if the machine running the tests has it set.
  Env env(public_::TURNSTILE_SITE_KEY_ENV, std::nullopt);
  EXPECT_EQ(public_::verifier().SiteKey(), "");
}

class Turnstile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto script = std::filesystem::path(SOURCE_ROOT) / "dev" / "turnstile" / "server.py";
    // The port is chosen before the process binds it, so the suite has to wait until the port
    // answers before the first test sends anything.
    port_ = testsupport::freePort();
    dir_ = new testsupport::TempDir("basquin-turnstile");
    process_ =
        new testsupport::Process({"/usr/bin/python3", script.string(), "--port", std::to_string(port_)},
                                 dir_->path() / "turnstile.log");
    ASSERT_TRUE(testsupport::waitForPort(port_));
  }
  static void TearDownTestSuite() {
    // The process goes first, because its log file lies in the directory that is removed next.
    delete process_;
    delete dir_;
  }

  void SetUp() override {
    // Comes first so that neither a forced answer nor a recorded call of the previous test is
    // carried over.
    control("POST", "/_control/reset");
    // Held in optionals so that the variables are set here and restored when the fixture object is
    // destroyed, even after a failed assertion. A test can lay another value over one of them in a
    // narrower scope.
    enabled_.emplace(public_::TURNSTILE_ENABLED_ENV, "true");
    secret_.emplace(public_::TURNSTILE_SECRET_KEY_ENV, kPass);
    origin_.emplace(public_::TURNSTILE_SITEVERIFY_ORIGIN_ENV, base());
  }

  static std::string base() { return fmt::format("http://127.0.0.1:{}", port_); }

  // Asks verifier() afresh on each call, so a test can change a variable between two calls and see
  // the effect. The coroutine runs to its end before this returns.
  Error verify(std::string token, std::string address = "203.0.113.9") {
    platform::Context ctx;
    return stub::run(io_, public_::verifier().Verify(ctx, std::move(token), std::move(address)));
  }

  json::value control(std::string method, std::string path, std::string body = {}) {
    platform::httpclient::Request req;
    req.method = std::move(method);
    req.url = base() + path;
    if (!body.empty()) req.body = std::move(body);
    auto [res, err] = stub::run(io_, controlClient_.send({}, std::move(req)));
    EXPECT_FALSE(err) << err.message();
    return res.body.empty() ? json::value() : json::parse(res.body);
  }
  void override(const std::string& spec) { control("POST", "/_control/override", spec); }
  // The site-verify calls the stand-in received.
  json::array calls() { return control("GET", "/_control/requests").at("requests").as_array(); }
  // Gives the form fields as a list of pairs and not as a map, so that their order and any
  // repeated field stay visible to the comparison.
  static std::vector<std::pair<std::string, std::string>> form(const json::value& call) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& f : call.at("form").as_array())
      out.emplace_back(f.as_array().at(0).as_string(), f.as_array().at(1).as_string());
    return out;
  }

  // Every standard-logger line written, and none of them with the secret or the token.
  static std::vector<std::string> lines(const testsupport::LogCapture& logs, const std::string& token) {
    std::vector<std::string> out;
    for (const auto& r : logs.records()) {
      // Searches the whole serialized record, so a secret in an attribute is found as well as one
      // in the message. Serializing escapes quotes and control characters, so the token passed in
      // should be plain text.
      std::string text = json::serialize(r);
      EXPECT_EQ(text.find(kPass), std::string::npos) << text;
      // An empty token is skipped because find("") matches at position 0 of any text and would
      // fail every line.
      if (!token.empty()) {
        EXPECT_EQ(text.find(token), std::string::npos) << text;
      }
      out.emplace_back(r.at("msg").as_string());
    }
    return out;
  }

  static inline int port_ = 0;
  static inline testsupport::TempDir* dir_ = nullptr;
  static inline testsupport::Process* process_ = nullptr;
  asio::io_context io_;
  platform::httpclient::Client controlClient_;
  std::optional<stub::ScopedEnv> enabled_, secret_, origin_;
};

TEST_F(Turnstile, AnswersOfTheSiteVerifyService) {
  // An empty want means that the check passes; otherwise only the error's code is compared, not
  // its message.
  struct Case {
    const char* name;
    std::string secret;
    std::string override;  // forced answer, empty for the stand-in's own
    std::optional<Error> want;
    std::string line;  // the one log line (its start), empty for none
  };
  // A rejection needs status 200 and a body of the expected shape; all else is unavailable. Status
  // 500 outweighs a body that says success, and types are strict: the text "true" is not accepted
  // as success, nor a single string as the list of codes. Unknown keys, and null for the codes, do
  // no harm on success.
  const Case cases[] = {
      {"passing key", kPass, "", std::nullopt, ""},
      {"failing key", kFail, "", public_::ErrTurnstileFailed,
       "Turnstile rejected a token: [invalid-input-response]"},
      {"spent token", kSpent, "", public_::ErrTurnstileFailed,
       "Turnstile rejected a token: [timeout-or-duplicate]"},
      {"one code", kPass, R"({"status": 200, "body": {"success": false, "error-codes": ["E"]}})",
       public_::ErrTurnstileFailed, "Turnstile rejected a token: [E]"},
      {"two codes", kPass, R"({"status": 200, "body": {"success": false, "error-codes": ["E", "F"]}})",
       public_::ErrTurnstileFailed, "Turnstile rejected a token: [E F]"},
      {"no codes", kPass, R"({"status": 200, "body": {"success": false}})", public_::ErrTurnstileFailed,
       "Turnstile rejected a token: []"},
      {"other keys ignored", kPass,
       R"({"status": 200, "body": {"hostname": "x", "success": true, "error-codes": null}})", std::nullopt,
       ""},
      {"status 500", kPass, R"({"status": 500, "body": {"success": true}})", public_::ErrTurnstileUnavailable,
       "Turnstile verification got status 500 from Cloudflare"},
      {"not JSON", kPass, R"({"status": 200, "text": "<html>busy</html>", "content_type": "text/html"})",
       public_::ErrTurnstileUnavailable, "Turnstile verification returned an unreadable body. Error "},
      {"empty body", kPass, R"({"status": 200, "text": ""})", public_::ErrTurnstileUnavailable,
       "Turnstile verification returned an unreadable body. Error "},
      {"success as text", kPass, R"({"status": 200, "body": {"success": "true"}})",
       public_::ErrTurnstileUnavailable, "Turnstile verification returned an unreadable body. Error "},
      {"codes not a list", kPass, R"({"status": 200, "body": {"success": false, "error-codes": "E"}})",
       public_::ErrTurnstileUnavailable, "Turnstile verification returned an unreadable body. Error "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed on every pass, since the last check counts the calls of this case alone.
    control("POST", "/_control/reset");
    if (!c.override.empty()) override(c.override);
    stub::ScopedEnv secret(public_::TURNSTILE_SECRET_KEY_ENV, c.secret);
    // Created after the control requests and read before calls(), so what it captures belongs to
    // the verification.
    testsupport::LogCapture logs;

    Error err = verify(kToken);

    if (c.want) {
      EXPECT_TRUE(err.is(c.want->code())) << err.message();
    } else {
      EXPECT_FALSE(err) << err.message();
    }
    auto logged = lines(logs, kToken);
    if (c.line.empty()) {
      // The message after << is evaluated only when the expectation fails, so front() is never
      // called on an empty list.
      EXPECT_TRUE(logged.empty()) << logged.front();
    } else {
      ASSERT_EQ(logged.size(), 1u);
      // Only the start is compared, because the lines ending in "Error " go on with details of the
      // failure that the table leaves open.
      EXPECT_EQ(logged[0].substr(0, c.line.size()), c.line);
    }
    // Exactly one call in every case: neither a 500 nor an unreadable body leads to a second try.
    EXPECT_EQ(calls().size(), 1u);
  }
}

TEST_F(Turnstile, NoSecretIsUnavailableBeforeTheTokenIsLookedAt) {
  // A secret of nothing but white space counts as not set, just like an empty one.
  for (std::string secret : {"", " \t "}) {
    // The empty token shows the order of the checks: alone it would be a failed check, but the
    // missing secret is found first and makes it unavailable.
    for (const std::string& token : {std::string(), kToken}) {
      SCOPED_TRACE("secret '" + secret + "', token '" + token + "'");
      stub::ScopedEnv env(public_::TURNSTILE_SECRET_KEY_ENV, secret);
      testsupport::LogCapture logs;
      EXPECT_TRUE(verify(token).is(public_::ErrTurnstileUnavailable.code()));
      EXPECT_EQ(lines(logs, token),
                std::vector<std::string>{
                    "Turnstile is enabled but TURNSTILE_SECRET_KEY is not set; refusing the request"});
    }
  }
  // Checked after all four combinations, so none of them reached the service.
  EXPECT_TRUE(calls().empty());
}

TEST_F(Turnstile, BlankTokenFailsWithoutACallOrALogLine) {
  testsupport::LogCapture logs;
  // The fixture has set a valid secret, so it is the blank token alone that decides here. The
  // answer is failed and not unavailable, as the fault lies with the request.
  for (std::string token : {"", "   ", "\t\n"}) {
    EXPECT_TRUE(verify(token).is(public_::ErrTurnstileFailed.code())) << "'" << token << "'";
  }
  EXPECT_TRUE(logs.records().empty());
  EXPECT_TRUE(calls().empty());
}

TEST_F(Turnstile, TheFormCarriesTheTokenAsSentAndTheAddressOnlyWhenKnown) {
  // White space around the secret is trimmed before it is sent; both forms below are expected to
  // carry the bare key.
  stub::ScopedEnv secret(public_::TURNSTILE_SECRET_KEY_ENV, "  " + kPass + "\n");
  const std::string token = "  tok en+&=%;\"  ";
  EXPECT_FALSE(verify(token, "2001:db8::7"));
  // An empty address must leave the remoteip field out altogether, not send it empty.
  EXPECT_FALSE(verify(token, ""));

  auto got = calls();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].at("method"), "POST");
  EXPECT_EQ(got[0].at("path"), public_::TURNSTILE_SITEVERIFY_PATH);
  EXPECT_EQ(got[0].at("content_type"), "application/x-www-form-urlencoded");
  using Form = std::vector<std::pair<std::string, std::string>>;
  // The comparison depends on order: remoteip, response, secret.
  EXPECT_EQ(form(got[0]), (Form{{"remoteip", "2001:db8::7"}, {"response", token}, {"secret", kPass}}));
  EXPECT_EQ(form(got[1]), (Form{{"response", token}, {"secret", kPass}}));
}

TEST_F(Turnstile, ASlowOrAbsentServiceIsUnavailable) {
  const std::string line = "Turnstile verification could not reach Cloudflare. Error ";
  {
    // Answered (and passed) only after 6 seconds: the 5-second bound must cut it first.
    override(R"({"delay_ms": 6000, "times": 1})");
    testsupport::LogCapture logs;
    // This call takes about 5 seconds by design. Without the bound, the answer after 6 seconds
    // would pass and the expectation would fail.
    EXPECT_TRUE(verify(kToken).is(public_::ErrTurnstileUnavailable.code()));
    auto logged = lines(logs, kToken);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].substr(0, line.size()), line);
  }
  {
    // Points at a port just reported free, where nothing is expected to listen, so the connection
    // itself fails. The log line starts the same way as for the timeout.
    stub::ScopedEnv origin(public_::TURNSTILE_SITEVERIFY_ORIGIN_ENV,
                           fmt::format("http://127.0.0.1:{}", testsupport::freePort()));
    testsupport::LogCapture logs;
    EXPECT_TRUE(verify(kToken).is(public_::ErrTurnstileUnavailable.code()));
    auto logged = lines(logs, kToken);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].substr(0, line.size()), line);
  }
}

TEST_F(Turnstile, OriginSettingIsABareOriginAndPlainHttpOnlyOnThisMachine) {
  const std::string port = std::to_string(port_);
  for (std::string bad :
       {"ftp://127.0.0.1:" + port, "http://127.0.0.1:" + port + "/other", "http://user:pw@127.0.0.1:" + port,
        "http://127.0.0.1:" + port + "?x=1", std::string("http://192.0.2.10:") + port,
        std::string("127.0.0.1:") + port, std::string("not a url")}) {
    SCOPED_TRACE(bad);
    stub::ScopedEnv origin(public_::TURNSTILE_SITEVERIFY_ORIGIN_ENV, bad);
    testsupport::LogCapture logs;
    EXPECT_TRUE(verify(kToken).is(public_::ErrTurnstileUnavailable.code()));
    // The whole list is compared, so exactly one line may be written, and it names the setting
    // without repeating its value.
    EXPECT_EQ(lines(logs, kToken),
              std::vector<std::string>{"Turnstile is enabled but TURNSTILE_SITEVERIFY_ORIGIN is not a usable "
                                       "origin; refusing the request"});
  }
  EXPECT_TRUE(calls().empty());

  // White space around the origin and a single closing slash are tolerated, and localhost counts
  // as this machine, so plain http is allowed.
  stub::ScopedEnv origin(public_::TURNSTILE_SITEVERIFY_ORIGIN_ENV, "  http://localhost:" + port + "/ ");
  EXPECT_FALSE(verify(kToken));
}

TEST_F(Turnstile, GateAnswers403Or503AndOtherwiseLetsTheRequestOn) {
  platform::http::Router router;
  // When the gate says no it has already written the answer, so the handler must return at once
  // and not write a second one.
  router.root().POST("/gated", {[](platform::http::Exchange& x) -> asio::awaitable<void> {
                       if (!co_await public_::requireTurnstile(x)) co_return;
                       x.json(200, R"({"ok":true})");
                     }});
  struct Case {
    const char* name;
    std::optional<std::string> enabled;
    std::string secret;
    // Empty means that the header is not sent at all.
    std::optional<std::string> token;  // the header, when sent
    std::string override;
    unsigned status;
    std::string body;
    // How many site-verify calls this case may cause. Zero proves that the decision was made
    // locally.
    size_t calls;
  };
  // With the gate off, a missing secret, a missing token or a rejecting key makes no difference.
  // With it on, a missing token alone gives 403, but a missing secret gives 503 even when the
  // token is missing too.
  const Case cases[] = {
      {"off: nothing read or sent", "1", "", std::nullopt, "", 200, R"({"ok":true})", 0},
      {"off when unset", std::nullopt, kFail, kToken, "", 200, R"({"ok":true})", 0},
      {"passing token", "true", kPass, kToken, "", 200, R"({"ok":true})", 1},
      {"rejected token", "true", kFail, kToken, "", 403, R"({"error":"bot_check_failed"})", 1},
      {"no token", "true", kPass, std::nullopt, "", 403, R"({"error":"bot_check_failed"})", 0},
      {"no secret, no token", "TRUE", "", std::nullopt, "", 503, R"({"error":"bot_check_unavailable"})", 0},
      {"service failing", "true", kPass, kToken, R"({"status": 502, "text": "bad gateway"})", 503,
       R"({"error":"bot_check_unavailable"})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control("POST", "/_control/reset");
    if (!c.override.empty()) override(c.override);
    // Uses Env because this value can be absent, and the variable must then be removed: the
    // fixture has set it to "true".
    Env enabled(public_::TURNSTILE_ENABLED_ENV, c.enabled);
    stub::ScopedEnv secret(public_::TURNSTILE_SECRET_KEY_ENV, c.secret);
    // The body is not JSON on purpose: the gate must decide from the header and the peer address
    // without reading it.
    testsupport::TestRequest req{
        .method = "POST", .target = "/gated", .body = "not even JSON", .peer = "198.51.100.7"};
    if (c.token) req.headers.emplace_back("X-Turnstile-Token", *c.token);

    auto x = testsupport::serveInProcess(router, req);

    EXPECT_EQ(x->statusCode(), c.status);
    EXPECT_EQ(x->response().body(), c.body);
    EXPECT_EQ(std::string(x->response()[boost::beast::http::field::content_type]),
              "application/json; charset=utf-8");
    auto got = calls();
    // Stops the test on a wrong count, before the form of the first call is looked at.
    ASSERT_EQ(got.size(), c.calls);
    if (!got.empty()) {
      // remoteip is the first field of the form when an address is known, and it must be the peer
      // address of the request.
      EXPECT_EQ(form(got[0]).front(), (std::pair<std::string, std::string>{"remoteip", "198.51.100.7"}));
    }
  }
}

}  // namespace
