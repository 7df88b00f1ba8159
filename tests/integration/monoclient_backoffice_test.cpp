// The mono internal API client against the back-office stand-in of dev/backoffice: a member's cart from
// creation to submission, appointments and manage links, guest booking, the bearer check, and answers
// forced through the stand-in's control endpoint.
#include <gtest/gtest.h>

#include <filesystem>

#include "integration/httpclient_stub.hpp"
#include "monoclient/monoclient.hpp"
#include "platform/httpclient/client.hpp"
#include "source_root.hpp"
#include "support/servers.hpp"

namespace {
namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using platform::Error;

// Sends calls through monoclient::CallWithHeaders to a Python server started once for the whole
// suite. Before each test the fixture points the client at it through two environment variables
// and resets its state, so a test can rely on index 0 being its own record. ok() and refused()
// both go through call() and differ in the outcome they demand, while control() talks to the same
// server with a plain HTTP client, to read codes and tokens or to force answers.
const std::string kBackofficeSecret = "standin-secret";

class BackOffice : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto script = std::filesystem::path(SOURCE_ROOT) / "dev" / "backoffice" / "server.py";
    port_ = testsupport::freePort();
    dir_ = new testsupport::TempDir("basquin-backoffice");
    process_ = new testsupport::Process(
        {"/usr/bin/python3", script.string(), "--port", std::to_string(port_), "--secret", kBackofficeSecret},
        dir_->path() / "backoffice.log");
    // Without this wait the first reset in SetUp could come before the server accepts connections.
    ASSERT_TRUE(testsupport::waitForPort(port_));
  }
  static void TearDownTestSuite() {
    // The process goes first, as its log file lies in the directory that dir_ stands for.
    delete process_;
    delete dir_;
  }

  void SetUp() override {
    // These last as long as the fixture object, which gtest makes anew for each test, so the old
    // environment returns after it.
    url_.emplace(monoclient::URL_ENV, base());
    secret_.emplace(monoclient::SECRET_ENV, kBackofficeSecret);
    control("POST", "/_control/reset");
  }

  static std::string base() { return fmt::format("http://127.0.0.1:{}", port_); }

  // A call through the client under test; gives the error and fills `out`.
  Error call(std::string method, std::string path, monoclient::Body body, json::value& out,
             monoclient::Headers headers = {}) {
    return stub::run(io_,
                     monoclient::CallWithHeaders({}, "test operation", std::move(method), std::move(path),
                                                 std::move(body), out, std::move(headers)));
  }
  json::value ok(std::string method, std::string path, monoclient::Body body = {},
                 monoclient::Headers headers = {}) {
    json::value out;
    Error err = call(std::move(method), std::move(path), std::move(body), out, std::move(headers));
    // EXPECT, because ASSERT needs a function that returns void. After a failure the test goes on
    // with whatever is in out.
    EXPECT_FALSE(err) << err.message();
    return out;
  }
  // The refusal of a call that must be refused.
  monoclient::APIError refused(std::string method, std::string path, monoclient::Body body = {}) {
    json::value out;
    Error err = call(std::move(method), std::move(path), std::move(body), out);
    const auto* api = monoclient::AsAPIError(err);
    EXPECT_NE(api, nullptr) << err.message();
    // A copy, since err ends with this function. If the error is of another kind, the empty
    // APIError lets the later checks fail instead of dereferencing null.
    return api ? *api : monoclient::APIError{};
  }
  // The stand-in's control endpoint.
  json::value control(std::string method, std::string path, std::string body = {}) {
    platform::httpclient::Request req;
    req.method = std::move(method);
    req.url = base() + path;
    if (!body.empty()) req.body = std::move(body);
    auto [res, err] = stub::run(io_, controlClient_.send({}, std::move(req)));
    EXPECT_FALSE(err) << err.message();
    // An empty text is not valid JSON and parse would throw, so it becomes null.
    return res.body.empty() ? json::value() : json::parse(res.body);
  }

  static std::string tomorrow() {
    // A day ahead in UTC, so a slot at 09:30Z on that date is in the future at whatever hour the
    // test runs.
    auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + 24h);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
  }

  static inline int port_ = 0;
  static inline testsupport::TempDir* dir_ = nullptr;
  static inline testsupport::Process* process_ = nullptr;
  asio::io_context io_;
  platform::httpclient::Client controlClient_;
  std::optional<stub::ScopedEnv> url_, secret_;
};

TEST_F(BackOffice, ACartFromCreationToSubmission) {
  json::value scope = {{"fbID", 7}, {"memberID", 42}};
  json::value cart = ok("POST", "/internal/order/carts", scope);
  std::string guid(cart.at("cartGUID").as_string());
  EXPECT_EQ(cart.at("status"), 0);
  EXPECT_EQ(ok("POST", "/internal/order/carts", scope).at("cartGUID").as_string(),
            guid);  // the same active cart

  json::value items = {{"fbID", 7}, {"memberID", 42}, {"items", json::array{{{"itemID", 101}, {"qty", 2}}}}};
  EXPECT_EQ(ok("PUT", "/internal/order/carts/" + guid + "/items", items).at("items").as_array().size(), 1u);
  // 50 is over the limit, and the change must be refused without a trace: the GET below still
  // finds the quantity 2 set before.
  items.at("items") = json::array{{{"itemID", 101}, {"qty", 50}}};
  auto tooMany = refused("PUT", "/internal/order/carts/" + guid + "/items", items);
  EXPECT_EQ(tooMany.StatusCode, 422);
  EXPECT_EQ(tooMany.Message, "limit_exceeded");

  EXPECT_EQ(ok("GET", "/internal/order/carts/" + guid + "?fbID=7&memberID=42").at("items").at(0).at("qty"),
            2);
  // A cart that belongs to another member gives 403, an unknown one 404.
  EXPECT_EQ(refused("GET", "/internal/order/carts/" + guid + "?fbID=7&memberID=43").StatusCode, 403);
  EXPECT_EQ(refused("GET", "/internal/order/carts/no-such-guid?fbID=7&memberID=42").StatusCode, 404);

  json::value submit = {
      {"fbID", 7},
      {"memberID", 42},
      {"new_slot", {{"appointment_type_id", 1}, {"scheduled_at_utc", tomorrow() + "T09:30:00Z"}}}};
  // Submitting moves the status from 0 to 2 and books the slot; from then on a second submit and a
  // delete both give 409.
  EXPECT_EQ(ok("POST", "/internal/order/carts/" + guid + "/submit", submit).at("status"), 2);
  auto again = refused("POST", "/internal/order/carts/" + guid + "/submit", scope);
  EXPECT_EQ(again.StatusCode, 409);
  EXPECT_FALSE(again.Body.empty());  // a JSON object the checkout passes through
  EXPECT_EQ(refused("DELETE", "/internal/order/carts/" + guid + "?fbID=7&memberID=42").StatusCode, 409);
  json::value bookings = ok("GET", "/internal/appointments/bookings?fbID=7&memberID=42");
  EXPECT_EQ(bookings.at("appointments").at(0).at("cartGUID").as_string(), guid);
}

TEST_F(BackOffice, AppointmentsAndManageLinks) {
  std::string day = tomorrow();
  json::value slots = ok("GET", "/internal/appointments/types/2/slots?date=" + day + "&fbID=7&memberID=42");
  std::string when(slots.at("slots").at(0).at("scheduled_at_utc").as_string());
  json::value booking = {
      {"fbID", 7}, {"memberID", 42}, {"appointment_type_id", 2}, {"scheduled_at_utc", when}};
  int64_t id = ok("POST", "/internal/appointments/bookings", booking).at("appointment").at("id").as_int64();
  EXPECT_EQ(refused("POST", "/internal/appointments/bookings", booking).StatusCode, 409);  // capacity 1

  json::value state = control("GET", "/_control/state");
  std::string token(state.at("manage_tokens").at(0).at("token").as_string());
  EXPECT_EQ(ok("POST", "/internal/appointments/magic/validate", json::value{{"token", token}})
                .at("appointment")
                .at("id"),
            id);
  // One leading space makes the token unknown: it is compared as it stands, not trimmed.
  EXPECT_EQ(refused("POST", "/internal/appointments/magic/validate", json::value{{"token", " " + token}})
                .StatusCode,
            404);
  EXPECT_EQ(refused("POST", "/internal/appointments/magic/cancel", json::value{{"token", token}}).StatusCode,
            403);
  ok("POST", "/internal/appointments/bookings/" + std::to_string(id) + "/cancel",
     json::value{{"fbID", 7}, {"memberID", 42}, {"delete_cart", false}});
  // Once the booking is cancelled its token gives 410, not the 404 of an unknown one.
  auto gone = refused("POST", "/internal/appointments/magic/validate", json::value{{"token", token}});
  EXPECT_EQ(gone.StatusCode, 410);
  EXPECT_EQ(gone.Message, "link_expired");
}

TEST_F(BackOffice, GuestBooking) {
  ok("POST", "/internal/appointments/guest/send-code",
     json::value{{"fbID", 3}, {"neighbour", {{"email", "sam@example.org"}}}, {"representative", nullptr}});
  json::value state = control("GET", "/_control/state");
  std::string code(state.at("guest_codes").at(0).at("code").as_string());
  // A wrong code must not use up the right one, which is accepted next.
  EXPECT_EQ(refused("POST", "/internal/appointments/guest/verify-code",
                    json::value{{"fbID", 3}, {"email", "sam@example.org"}, {"code", "wrong"}})
                .StatusCode,
            400);
  std::string session(ok("POST", "/internal/appointments/guest/verify-code",
                         json::value{{"fbID", 3}, {"email", "sam@example.org"}, {"code", code}})
                          .at("session_token")
                          .as_string());
  std::string slotsPath = "/internal/appointments/guest/slots?date=" + tomorrow() + "&fbID=3&type_id=1";
  // The same path is refused without the session and answered with it, so only the header makes
  // the difference.
  EXPECT_EQ(refused("GET", slotsPath).StatusCode, 401);  // no session header
  json::value slots = ok("GET", slotsPath, {}, {{"x-guest-session", session}});
  json::value book = {{"fbID", 3},
                      {"session_token", session},
                      {"appointment_type_id", 1},
                      {"scheduled_at_utc", slots.at("slots").at(0).at("scheduled_at_utc")},
                      {"existing_client", false}};
  EXPECT_EQ(ok("POST", "/internal/appointments/guest/book", book).at("appointment").at("status"), "booked");
}

TEST_F(BackOffice, TheSecretIsCheckedAndAnswersCanBeForced) {
  // emplace first ends the earlier ScopedEnv, then sets the new value. The next call already uses
  // it, so the client must read the secret after this point.
  secret_.emplace(monoclient::SECRET_ENV, "not-the-secret");
  EXPECT_EQ(refused("GET", "/internal/appointments/config?fbID=1&memberID=2").StatusCode, 401);
  secret_.emplace(monoclient::SECRET_ENV, kBackofficeSecret);

  control("POST", "/_control/overrides",
          R"({"method":"GET","path":"/internal/appointments/config","status":503,"text":"down","times":2})");
  json::value out;
  // This one call uses up both forced answers, so the client must send the GET twice before it
  // gives up.
  Error err = call("GET", "/internal/appointments/config?fbID=1&memberID=2", {}, out);
  EXPECT_TRUE(err.is(monoclient::ErrUnavailable.code())) << err.message();
  ok("GET", "/internal/appointments/config?fbID=1&memberID=2");  // the override is used up

  control("POST", "/_control/overrides",
          R"({"method":"POST","path":"/internal/order/carts/{guid}/submit","status":409,)"
          R"("body":{"error":"Pick a pickup time","slots":[1,2]}})");
  // No cart abc was created; the {guid} in the override's path matches it, and the forced 409
  // comes instead of a 404.
  auto forced =
      refused("POST", "/internal/order/carts/abc/submit", json::value{{"fbID", 1}, {"memberID", 2}});
  EXPECT_EQ(forced.StatusCode, 409);
  EXPECT_EQ(forced.Message, "Pick a pickup time");
  // Parsed on both sides, so spacing and key order in the text do not matter.
  EXPECT_EQ(json::parse(forced.Body), json::parse(R"({"error":"Pick a pickup time","slots":[1,2]})"));

  json::value requests = control("GET", "/_control/requests");
  auto& list = requests.at("requests").as_array();
  // One with the wrong secret, two forced 503s, the one that then succeeded and the forced submit
  // make five; control calls are not listed.
  EXPECT_EQ(list.size(), 5u);
  EXPECT_EQ(list.at(0).at("authorization"), "wrong");
  EXPECT_EQ(list.at(1).at("authorization"), "ok");
}

}  // namespace
