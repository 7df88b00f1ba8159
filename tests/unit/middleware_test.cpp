// The access log and the panic recovery.
#include <gtest/gtest.h>

#include <stdexcept>
#include <tuple>

#include "observability/logged_path.hpp"
#include "observability/middleware/middleware.hpp"
#include "observability/tracing/tracing.hpp"
#include "support/http.hpp"

namespace {
using observability::middleware::queryParamNames;
using platform::http::Exchange;
using platform::http::HandlerFunc;

TEST(QueryParamNames, DistinctSortedUndecoded) {
  // Sorting goes by byte value, which puts B before a. A semicolon does not separate parameters,
  // so "a;b" is one name. Percent escapes stay as sent, and a parameter with an empty name, as in
  // "=x", is left out.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"b=2&a=1&b=3", "a,b"},     {"=x&&c", "c"},
      {"name%20x=1", "name%20x"}, {"", ""},
      {"a;b=1&B=2", "B,a;b"},     {"flag&z=&flag=1", "flag,z"},
  };
  for (const auto& [raw, names] : cases) EXPECT_EQ(queryParamNames(raw), names) << raw;
}

TEST(LoggedPath, SecretParametersOfTheRouteAreMasked) {
  // Path and route are matched segment by segment, and the value standing at :token is replaced
  // while :id and :appointmentID stay readable. If the segments do not line up, as with a/b
  // against a single :token, the path is returned unchanged.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases{
      // path, matched route, as logged
      {"/api/signupDetails/abc123", "/api/signupDetails/:token", "/api/signupDetails/***"},
      {"/a/7/tok/x", "/a/:id/:token/x", "/a/7/***/x"},
      {"/api/appointments/42", "/api/appointments/:appointmentID", "/api/appointments/42"},
      {"/api/signupDetails/abc123", "", "/api/signupDetails/abc123"},                     // no route matched
      {"/api/signupDetails/a/b", "/api/signupDetails/:token", "/api/signupDetails/a/b"},  // not aligned
      {"/api/tokens/:token", "/api/tokens/:token", "/api/tokens/***"},
  };
  for (const auto& [path, route, logged] : cases)
    EXPECT_EQ(observability::loggedPath(path, route), logged) << path << " " << route;
}

class MiddlewareTest : public ::testing::Test {
 protected:
  platform::http::Router router;
  testsupport::LogCapture logs;

  void SetUp() override {
    // The order matters: the first one added is the outermost. Tracing must have set the trace
    // before the access log records it, and the access log must surround the recovery to see the
    // status that the recovery sets.
    router.use(observability::tracing::Middleware("basquin"));
    router.use(observability::middleware::StructuredAccessLog());
    router.use(observability::middleware::StructuredRecovery());
  }
  void route(const std::string& path, HandlerFunc h) { router.root().GET(path, {std::move(h)}); }
};

TEST_F(MiddlewareTest, AccessRecordLevelFollowsStatus) {
  for (unsigned status : {200u, 302u, 400u, 429u, 500u, 503u}) {
    // The status is captured by value because the handler runs after the loop has ended, when a
    // reference to the loop variable would dangle.
    route("/s" + std::to_string(status), [status](Exchange& x) -> boost::asio::awaitable<void> {
      x.status(status);
      co_return;
    });
  }
  // The bare co_return is what makes this a coroutine. It sets no status, and the access record
  // must then show 200 at level INFO.
  route("/nothing-written", [](Exchange&) -> boost::asio::awaitable<void> { co_return; });
  const std::vector<std::pair<std::string, std::string>> expected{
      {"/s200", "INFO"},  {"/s302", "INFO"},  {"/s400", "WARN"},           {"/s429", "WARN"},
      {"/s500", "ERROR"}, {"/s503", "ERROR"}, {"/nothing-written", "INFO"}};
  // Requests are served one after another, so the records come in the order of this table and can
  // be compared by index.
  for (const auto& [path, level] : expected) testsupport::serveInProcess(router, {"GET", path});
  auto records = logs.withMessage("HTTP request");
  ASSERT_EQ(records.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(records[i].at("path").as_string(), expected[i].first);
    EXPECT_EQ(records[i].at("level").as_string(), expected[i].second);
  }
  EXPECT_EQ(records.back().at("status").as_int64(), 200);
}

TEST_F(MiddlewareTest, AccessRecordKeysInOrderWithErrorsAndTrace) {
  route("/bind/:id", [](Exchange& x) -> boost::asio::awaitable<void> {
    // The second field is extra detail: left empty it adds nothing to the log, and when filled it
    // gives a "Meta:" line under its error. The numbering starts at 01.
    x.errors.push_back({"json: cannot read a string into a number field", ""});
    x.errors.push_back({"second", "extra"});
    x.status(400);
    co_return;
  });
  testsupport::serveInProcess(
      router,
      {"GET",
       "/bind/7?z=1&a=2",
       {{"User-Agent", "ua/1"}, {"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}},
       "",
       "10.1.2.3"});
  auto rec = logs.withMessage("HTTP request").at(0);
  std::vector<std::string> keys;
  for (const auto& kv : rec) keys.emplace_back(kv.key());
  // A Boost.JSON object keeps the order in which keys were parsed, so this compares the order in
  // the written line and not just which keys are present.
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "source", "msg", "status", "method", "path",
                                            "route", "ip", "latency", "user_agent", "query_params",
                                            "trace_id", "span_id", "errors"}));
  EXPECT_EQ(rec.at("route").as_string(), "/bind/:id");
  EXPECT_EQ(rec.at("ip").as_string(), "10.1.2.3");
  EXPECT_EQ(rec.at("query_params").as_string(), "a,z");
  EXPECT_EQ(rec.at("trace_id").as_string(), "4bf92f3577b34da6a3ce929d0e0e4736");
  // The span id is the one received in the traceparent header; the logged request does not get a
  // new one.
  EXPECT_EQ(rec.at("span_id").as_string(), "00f067aa0ba902b7");
  EXPECT_EQ(
      rec.at("errors").as_string(),
      "Error #01: json: cannot read a string into a number field\nError #02: second\n     Meta: extra\n");
  EXPECT_TRUE(rec.at("latency").is_int64());
}

TEST_F(MiddlewareTest, FaultBecomesRecoveryRecordAnd500) {
  route("/boom", [](Exchange&) -> boost::asio::awaitable<void> {
    throw std::runtime_error("something broke");
    // Never reached, but needed: without it the lambda would be an ordinary function and throw
    // when called, not when awaited.
    co_return;
  });
  route("/text", [](Exchange&) -> boost::asio::awaitable<void> {
    // A std::string does not derive from std::exception, so the recovery needs more than a handler
    // for that type to catch it and log its text.
    throw std::string("a thrown text");
    co_return;
  });
  auto x = testsupport::serveInProcess(router, {"GET", "/boom"});
  EXPECT_EQ(x->statusCode(), 500u);
  EXPECT_EQ(x->response()["Content-Type"], "application/json; charset=utf-8");
  EXPECT_EQ(x->response().body(), R"({"error":"Internal server error"})");

  testsupport::serveInProcess(router, {"GET", "/text"});
  auto panics = logs.withMessage("Panic recovered");
  ASSERT_EQ(panics.size(), 2u);
  EXPECT_EQ(panics[0].at("level").as_string(), "ERROR");
  EXPECT_EQ(panics[0].at("error").as_string(), "something broke");
  EXPECT_EQ(panics[0].at("route").as_string(), "/boom");
  EXPECT_FALSE(panics[0].at("stack").as_string().empty());
  EXPECT_EQ(panics[1].at("error").as_string(), "a thrown text");

  // the access log sits outside the recovery: it sees the 500, after the recovery record
  auto all = logs.records();
  auto access = logs.withMessage("HTTP request");
  EXPECT_EQ(access[0].at("status").as_int64(), 500);
  EXPECT_EQ(access[0].at("level").as_string(), "ERROR");
  // The recovery writes its record while the exception is handled inside the chain, and the access
  // log writes only after the inner call has returned. The panic is therefore record 0.
  EXPECT_EQ(all[0].at("msg").as_string(), "Panic recovered");
}

TEST_F(MiddlewareTest, CancelledWorkOfAClientThatLeftIsNoFault) {
  route("/gone", [](Exchange&) -> boost::asio::awaitable<void> {
    // An aborted operation is how Asio reports cancelled work. It is answered with 499 and no
    // recovery record, and since 499 is in the 400 range the access record is a WARN.
    throw boost::system::system_error(boost::asio::error::operation_aborted);
    co_return;
  });
  auto x = testsupport::serveInProcess(router, {"GET", "/gone"});
  EXPECT_EQ(x->statusCode(), 499u);
  EXPECT_TRUE(logs.withMessage("Panic recovered").empty());
  EXPECT_EQ(logs.withMessage("HTTP request").at(0).at("level").as_string(), "WARN");
}

TEST_F(MiddlewareTest, AFaultAfterTheAnswerWasSetStillAnswers500) {
  // nothing reaches the socket before the chain returns, so what the failed handler set is dropped
  route("/late", [](Exchange& x) -> boost::asio::awaitable<void> {
    x.setHeader("X-Partial", "1");
    // By the time of the throw the exchange already has status 201, a header and half a JSON body.
    // The recovery has to replace all three, otherwise the client would get the error text with
    // leftovers of the failed answer.
    x.json(201, R"({"half":)");
    throw std::runtime_error("late");
    co_return;
  });
  auto x = testsupport::serveInProcess(router, {"GET", "/late"});
  EXPECT_EQ(x->statusCode(), 500u);
  EXPECT_EQ(x->response().body(), R"({"error":"Internal server error"})");
  EXPECT_EQ(x->response().count("X-Partial"), 0u);
  EXPECT_EQ(logs.withMessage("HTTP request").at(0).at("status").as_int64(), 500);
}

}  // namespace
