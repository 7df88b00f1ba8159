// The limiters in front of the verification-mail routes, through a router, against a real Redis.
#include <gtest/gtest.h>

#include <cstdlib>

#include <boost/asio.hpp>

#include "email/email.hpp"
#include "integration/redis_support.hpp"
#include "platform/http/router.hpp"
#include "ratelimiter/ratelimiter.hpp"
#include "redis/redis.hpp"
#include "support/http.hpp"
#include "support/servers.hpp"

namespace {
namespace asio = boost::asio;
using platform::http::Exchange;

// gtest builds a new fixture for each test, so the router, io context and log capture start fresh,
// while the Redis server is shared by the whole suite. Isolation between tests therefore depends
// on SetUp.
class EmailLimiterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new testsupport::RedisServer(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    // Request counts kept in the shared server would otherwise carry over into the next test. The
    // flush also removes seeded settings, so the values read back later were written during that
    // test.
    server->cli({"FLUSHALL"});
    ::setenv("redisAddr", server->address().c_str(), 1);
    ::setenv("skipTLS", "true", 1);
    redis::testing::ResetRedisClient();
    ratelimiter::resetRegistryForTesting();
    // Stands behind both limiters and answers 200, so a 200 in a test means the limiter let the
    // request through.
    auto ok = [](Exchange& x) -> asio::awaitable<void> {
      x.status(200);
      co_return;
    };
    router.root().GET("/api/verifyEmail", {email::HandleRateLimitingUnAuthenticatedEmails_HTTP, ok});
    router.root().PUT("/api/verifyEmail", {email::HandleRateLimitingEmailVerificationChecks_HTTP, ok});
  }
  void TearDown() override {
    redis::testing::ResetRedisClient();
    ratelimiter::resetRegistryForTesting();
    ::unsetenv("redisAddr");
    ::unsetenv("skipTLS");
  }

  // Drives one request through the router to completion and hands back the exchange holding its
  // response. The peer must be a literal IP address, since make_address throws on anything else.
  std::unique_ptr<Exchange> serve(std::string method, std::string peer) {
    platform::http::Request r;
    r.method_string(method);
    r.target("/api/verifyEmail");
    r.version(11);
    auto x = std::make_unique<Exchange>(std::move(r), asio::ip::make_address(peer));
    redistest::run(io, router.serve(*x));
    return x;
  }

  static testsupport::RedisServer* server;
  asio::io_context io;
  platform::http::Router router;
  testsupport::LogCapture logs;
};
testsupport::RedisServer* EmailLimiterTest::server = nullptr;

TEST_F(EmailLimiterTest, SeventhVerificationMailRefusedPerAddress) {
  // At 0.05 requests per second a slot frees every 1 / 0.05 = 20 s, so these six and the seventh
  // must run faster than that for the refusal to occur.
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(serve("GET", "203.0.113.7")->statusCode(), 200u) << i;
  auto refused = serve("GET", "203.0.113.7");
  EXPECT_EQ(refused->statusCode(), 429u);
  EXPECT_TRUE(refused->response().body().empty());
  // one request drains every 20 s, and a count left alone is forgotten after 300 s
  auto retryAfter = std::stoi(std::string(refused->response()["Retry-After"]));
  EXPECT_GE(retryAfter, 20);
  EXPECT_LE(retryAfter, 300);
  // Another address has its own count, so it passes while the first is still refused.
  EXPECT_EQ(serve("GET", "203.0.113.8")->statusCode(), 200u);
  // the defaults were seeded under the limiter's name
  EXPECT_EQ(server->cli({"GET", "foodbank:client:ratelimiter:limit:UnathenticatedEmailRateLimiter"}), "6\n");
  EXPECT_EQ(
      server->cli({"GET", "foodbank:client:ratelimiter:requestsPerSecond:UnathenticatedEmailRateLimiter"}),
      "0.05\n");
}

TEST_F(EmailLimiterTest, VerificationChecksHaveABucketOfSixty) {
  // ASSERT ends the test at the first refusal instead of reporting every later one.
  for (int i = 1; i <= 60; ++i) ASSERT_EQ(serve("PUT", "198.51.100.1")->statusCode(), 200u) << i;
  EXPECT_EQ(serve("PUT", "198.51.100.1")->statusCode(), 429u);
  // a separate bucket from the mail limiter
  EXPECT_EQ(serve("GET", "198.51.100.1")->statusCode(), 200u);
  EXPECT_EQ(server->cli({"GET", "foodbank:client:ratelimiter:limit:emailVerifyCheck"}), "60\n");
}

TEST_F(EmailLimiterTest, RedisDownGives500WithTheLine) {
  server->stop();
  auto x = serve("GET", "203.0.113.9");
  // Restarted before the checks because later tests use the same server, beginning with the flush
  // in SetUp.
  server->start();
  EXPECT_EQ(x->statusCode(), 500u);
  EXPECT_TRUE(x->response().body().empty());
  bool logged = false;
  // The failure may surface at either of two stages, so one record with either prefix is enough.
  for (const auto& r : logs.records()) {
    std::string msg(r.at("msg").as_string());
    logged = logged || msg.starts_with("Error getting rate limiter. Error ") ||
             msg.starts_with("Error checking request. Error ");
  }
  EXPECT_TRUE(logged);
}

}  // namespace
