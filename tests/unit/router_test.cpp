// Route matching, groups and chains, on a table shaped like the service's own.
#include <gtest/gtest.h>

#include "platform/http/router.hpp"
#include "support/http.hpp"

namespace {
using platform::http::Exchange;
using platform::http::HandlerFunc;
using platform::http::Router;
using testsupport::serveInProcess;

// Middleware and handlers that note their name on the exchange.
HandlerFunc step(std::string name, bool continues = true) {
  return [name, continues](Exchange& x) -> boost::asio::awaitable<void> {
    auto trail = x.get<std::string>("trail") ? *x.get<std::string>("trail") : std::string();
    x.set("trail", trail + (trail.empty() ? "" : ",") + name);
    if (continues) {
      co_await x.next();
    } else {
      x.text(200, name);
    }
  };
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router.use(step("engine"));
    auto root = router.root();
    root.GET("/health", {step("health", false)});
    auto api = root.group("/api", {step("security")});
    auto login = api.group("", {step("login")});
    auto cart = login.group("/cart", {step("orders")});
    cart.GET("", {step("getCart", false)});
    cart.PUT("/items", {step("limit"), step("putItems", false)});
    auto manage = api.group("/appointments/manage", {step("manageLimit")});
    manage.POST("/cancel", {step("manageCancel", false)});
    auto appts = login.group("/appointments");
    appts.GET("/config", {step("config", false)});
    appts.GET("/types/:typeID/slots", {step("slots", false)});
    appts.GET("/:appointmentID", {step("getAppt", false)});
    appts.POST("/:appointmentID/cancel", {step("cancelAppt", false)});
    api.group("/public/book/:fbid").GET("/config", {step("publicConfig", false)});
  }

  std::string trail(const Exchange& x) {
    return x.get<std::string>("trail") ? *x.get<std::string>("trail") : "";
  }

  Router router;
};

TEST_F(RouterTest, MatchesRoutesWithTheirWholeChain) {
  struct Case {
    std::string method, target, route, trail, params;
  };
  const std::vector<Case> cases{
      {"GET", "/health", "/health", "engine,health", ""},
      {"GET", "/api/cart", "/api/cart", "engine,security,login,orders,getCart", ""},
      {"PUT", "/api/cart/items", "/api/cart/items", "engine,security,login,orders,limit,putItems", ""},
      // static segments win over a parameter at the same level
      {"GET", "/api/appointments/config", "/api/appointments/config", "engine,security,login,config", ""},
      {"POST", "/api/appointments/manage/cancel", "/api/appointments/manage/cancel",
       "engine,security,manageLimit,manageCancel", ""},
      {"GET", "/api/appointments/42", "/api/appointments/:appointmentID", "engine,security,login,getAppt",
       "appointmentID=42"},
      {"POST", "/api/appointments/42/cancel", "/api/appointments/:appointmentID/cancel",
       "engine,security,login,cancelAppt", "appointmentID=42"},
      // a static segment that leads nowhere falls back to the parameter
      {"GET", "/api/appointments/types", "/api/appointments/:appointmentID", "engine,security,login,getAppt",
       "appointmentID=types"},
      {"GET", "/api/appointments/types/7/slots", "/api/appointments/types/:typeID/slots",
       "engine,security,login,slots", "typeID=7"},
      {"GET", "/api/public/book/12/config", "/api/public/book/:fbid/config", "engine,security,publicConfig",
       "fbid=12"},
      {"GET", "/api/appointments/a%20b", "/api/appointments/:appointmentID", "engine,security,login,getAppt",
       "appointmentID=a b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto x = serveInProcess(router, {c.method, c.target});
    EXPECT_EQ(x->route(), c.route);
    EXPECT_EQ(trail(*x), c.trail);
    EXPECT_EQ(x->statusCode(), 200u);
    if (!c.params.empty()) {
      auto eq = c.params.find('=');
      EXPECT_EQ(x->param(c.params.substr(0, eq)), c.params.substr(eq + 1));
    }
  }
}

TEST_F(RouterTest, UnmatchedRequestsRunTheEngineChainAndGet404) {
  for (auto [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/unknown"},
                                                        {"POST", "/health"},
                                                        {"DELETE", "/api/appointments/config"},
                                                        {"GET", "/api/cart/x/y"}}) {
    SCOPED_TRACE(method + " " + target);
    auto x = serveInProcess(router, {method, target});
    EXPECT_EQ(x->statusCode(), 404u);
    EXPECT_EQ(x->response().body(), "404 page not found");
    EXPECT_EQ(x->route(), "");
    EXPECT_EQ(trail(*x), "engine");
  }
}

TEST_F(RouterTest, TrailingSlashRedirectsWithoutMiddleware) {
  auto get = serveInProcess(router, {"GET", "/api/cart/?a=1"});
  EXPECT_EQ(get->statusCode(), 301u);
  EXPECT_EQ(get->response()["Location"], "/api/cart?a=1");
  EXPECT_EQ(trail(*get), "");

  auto put = serveInProcess(router, {"PUT", "/api/cart/items/"});
  EXPECT_EQ(put->statusCode(), 307u);
  EXPECT_EQ(put->response()["Location"], "/api/cart/items");

  auto post = serveInProcess(router, {"POST", "/api/appointments/9/cancel/"});
  EXPECT_EQ(post->statusCode(), 307u);
  EXPECT_EQ(post->response()["Location"], "/api/appointments/9/cancel");
  // a route of another method does not count
  EXPECT_EQ(serveInProcess(router, {"POST", "/api/cart/"})->statusCode(), 404u);
}

TEST_F(RouterTest, RedirectLocationKeepsThePathAsReceived) {
  struct Case {
    std::string method, target, status, location;
  };
  const std::vector<Case> cases{
      // an encoded CR LF in a parameter stays encoded instead of ending the header
      {"GET", "/api/appointments/a%0D%0ASet-Cookie:%20s=1/?x=%0A", "301",
       "/api/appointments/a%0D%0ASet-Cookie:%20s=1?x=%0A"},
      {"POST", "/api/appointments/%39/cancel/", "307", "/api/appointments/%39/cancel"},
      {"GET", "/api/appointments/types/7/slots/", "301", "/api/appointments/types/7/slots"},
      // a slash written as %2F is part of the segment, not a trailing slash
      {"GET", "/api/cart%2F", "404", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto x = serveInProcess(router, {c.method, c.target});
    EXPECT_EQ(std::to_string(x->statusCode()), c.status);
    EXPECT_EQ(x->response()["Location"], c.location);
  }
}

TEST(ExchangeAnswer, HeadersWithCRLFOrNULAreRefused) {
  Router r;
  auto x = serveInProcess(r, {"GET", "/"});
  for (std::string bad : {std::string("a\r\nSet-Cookie: s=1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    EXPECT_THROW(x->setHeader("X-Echo", bad), std::invalid_argument);
    EXPECT_THROW(x->addHeader("X-Echo", bad), std::invalid_argument);
    EXPECT_THROW(x->setHeader(bad, "v"), std::invalid_argument);
  }
  EXPECT_EQ(x->response().count("X-Echo"), 0u);
  x->setHeader("X-Echo", "plain text; with: punctuation");
  EXPECT_EQ(x->response()["X-Echo"], "plain text; with: punctuation");
}

TEST_F(RouterTest, MiddlewareThatDoesNotContinueEndsTheRequest) {
  Router r;
  r.use([](Exchange& x) -> boost::asio::awaitable<void> {
    x.status(429);
    co_return;
  });
  r.root().GET("/health", {step("health", false)});
  auto x = serveInProcess(r, {"GET", "/health"});
  EXPECT_EQ(x->statusCode(), 429u);
  EXPECT_EQ(trail(*x), "");
}

TEST(RouterRegistration, RejectsDuplicatesAndConflictingParameters) {
  Router r;
  auto root = r.root();
  root.GET("/a/:id", {step("x", false)});
  EXPECT_THROW(root.GET("/a/:id", {step("y", false)}), std::invalid_argument);
  EXPECT_THROW(root.GET("/a/:other/b", {step("y", false)}), std::invalid_argument);
}

TEST(ExchangeRequest, QueryCookiesAndTarget) {
  Router r;
  auto x = serveInProcess(r, {"GET",
                              "/p%2Fq?a=1&b=x+y%21&a=2&bad=%zz;c=3",
                              {{"Cookie", "one=1; larderlyClientToken=\"abc\"; two=2"}}});
  EXPECT_EQ(x->path(), "/p/q");
  EXPECT_EQ(x->rawQuery(), "a=1&b=x+y%21&a=2&bad=%zz;c=3");
  EXPECT_EQ(x->query("a"), "1");
  EXPECT_EQ(x->query("b"), "x y!");
  EXPECT_EQ(x->query("bad"), std::nullopt);
  EXPECT_EQ(x->query("missing"), std::nullopt);
  EXPECT_EQ(x->cookie("larderlyClientToken"), "abc");
  EXPECT_EQ(x->cookie("two"), "2");
  EXPECT_EQ(x->cookie("three"), std::nullopt);
}

}  // namespace
