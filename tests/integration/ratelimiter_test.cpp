// The distributed leaky bucket against a real Redis, with a clock the test moves.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <boost/asio.hpp>
#include <boost/json/serialize.hpp>

#include "integration/redis_support.hpp"
#include "ratelimiter/ratelimiter.hpp"
#include "redis/redis.hpp"
#include "support/http.hpp"
#include "support/servers.hpp"

namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::Context;
using ratelimiter::Limiter;
using redistest::run;

class RateLimiterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new testsupport::RedisServer(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    server->cli({"FLUSHALL"});
    ::setenv("redisAddr", server->address().c_str(), 1);
    ::setenv("skipTLS", "true", 1);
    redis::testing::ResetRedisClient();
    ratelimiter::resetRegistryForTesting();
  }
  void TearDown() override {
    redis::testing::ResetRedisClient();
    ratelimiter::resetRegistryForTesting();
    ::unsetenv("redisAddr");
    ::unsetenv("skipTLS");
  }

  std::string cli(std::vector<std::string> args) {
    std::string out = server->cli(args);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  Limiter make(std::string name, double rate, double bucket, bool expectError = false) {
    auto clock = [this] { return now; };
    auto [limiter, err] =
        run(io, ratelimiter::createRateLimiter(Context::background(), name, rate, bucket, clock));
    EXPECT_EQ(static_cast<bool>(err), expectError) << err.message();
    return limiter;
  }
  bool request(const Limiter& l, std::string key) {
    auto [allowed, err] = run(io, l->HandleRequest(Context::background(), key));
    EXPECT_FALSE(err);
    return allowed;
  }

  static testsupport::RedisServer* server;
  asio::io_context io;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};
testsupport::RedisServer* RateLimiterTest::server = nullptr;

TEST_F(RateLimiterTest, WorkedExample) {
  auto limiter = make("global", 2, 20);
  EXPECT_EQ(cli({"GET", "foodbank:client:ratelimiter:limit:global"}), "20");
  EXPECT_EQ(cli({"GET", "foodbank:client:ratelimiter:requestsPerSecond:global"}), "2");
  for (int i = 1; i <= 25; ++i) EXPECT_EQ(request(limiter, "203.0.113.9"), i <= 20) << "request " << i;
  EXPECT_EQ(cli({"GET", "foodbank:client:ratelimiter:global:203.0.113.9"}), "25");
  now += 3s;
  EXPECT_TRUE(request(limiter, "203.0.113.9"));  // 26, drained by 6
  EXPECT_EQ(cli({"GET", "foodbank:client:ratelimiter:global:203.0.113.9"}), "20");
  auto leakTime = std::stoll(cli({"GET", "foodbank:client:ratelimiter:lastLeal:global:203.0.113.9"}));
  EXPECT_EQ(leakTime, std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  EXPECT_GT(std::stoi(cli({"TTL", "foodbank:client:ratelimiter:global:203.0.113.9"})), 290);
  // other keys have buckets of their own
  EXPECT_TRUE(request(limiter, "198.51.100.1"));
}

TEST_F(RateLimiterTest, OperatorSettingsWinAndAreNotOverwritten) {
  cli({"SET", "foodbank:client:ratelimiter:limit:ops", "5"});
  cli({"SET", "foodbank:client:ratelimiter:requestsPerSecond:ops", "0.5"});
  auto limiter = make("ops", 2, 20);
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(request(limiter, "k"), i <= 5);
  now += 4s;  // drains 2 at 0.5 per second: 7 - 2 = 5
  EXPECT_TRUE(request(limiter, "k"));
  EXPECT_EQ(cli({"GET", "foodbank:client:ratelimiter:limit:ops"}), "5");
  EXPECT_EQ(cli({"GET", "foodbank:client:ratelimiter:requestsPerSecond:ops"}), "0.5");
}

TEST_F(RateLimiterTest, RegistryKeepsTheFirstDefaults) {
  auto first = run(io, ratelimiter::GetRateLimiter(Context::background(), "forgot", 0.004, 3));
  ASSERT_FALSE(first.second);
  auto second = run(io, ratelimiter::GetRateLimiter(Context::background(), "forgot", 9, 9));
  EXPECT_EQ(first.first, second.first);
  EXPECT_EQ(cli({"GET", "foodbank:client:ratelimiter:requestsPerSecond:forgot"}), "0.004");
  EXPECT_EQ(cli({"GET", "foodbank:client:ratelimiter:limit:forgot"}), "3");
}

TEST_F(RateLimiterTest, BrokenAndMissingSettings) {
  auto limiter = make("tuned", 1, 1);
  testsupport::LogCapture logs;
  cli({"DEL", "foodbank:client:ratelimiter:requestsPerSecond:tuned"});
  EXPECT_TRUE(request(limiter, "k"));
  EXPECT_EQ(logs.withMessage("Warning default value used for requests per second . Value 2").size(), 1u);

  cli({"SET", "foodbank:client:ratelimiter:limit:tuned", "abc"});
  EXPECT_FALSE(request(limiter, "k"));
  auto refused = logs.records().back();
  EXPECT_TRUE(
      std::string(refused.at("msg").as_string()).starts_with("Error getting rate limiting details. Error "));
  // a limiter not yet made cannot be made on such a setting
  cli({"SET", "foodbank:client:ratelimiter:limit:other", "abc"});
  make("other", 1, 1, /*expectError=*/true);
}

TEST_F(RateLimiterTest, RedisUnreachableAllowsEveryRequest) {
  auto limiter = make("down", 2, 1);
  testsupport::LogCapture logs;
  server->stop();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(request(limiter, "k"));
  auto lines = logs.records();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::string(lines[0].at("msg").as_string())
                  .starts_with("Error incrementing request count, allowing request. Error "));
  // the global limiter cannot be registered now, but is still used for the request
  auto global = run(io, ratelimiter::GetGlobalRateLimiter(Context::background()));
  EXPECT_TRUE(request(global, "k"));
  EXPECT_FALSE(
      logs.withMessage("Warning: Global rate limiter possibly broken! Error redis: connection refused")
          .empty() &&
      logs.records().size() < 4);
  server->start();
}

TEST_F(RateLimiterTest, TwoInstancesShareTheBucketAndLeakOnceASecond) {
  auto a = make("shared", 2, 20);
  auto b = make("shared", 2, 20);
  for (int i = 0; i < 10; ++i) {
    request(a, "k");
    request(b, "k");
  }
  EXPECT_EQ(cli({"GET", "foodbank:client:ratelimiter:shared:k"}), "20");
  EXPECT_FALSE(request(b, "k"));  // 21 across both
  now += 3s;
  testsupport::LogCapture logs;
  EXPECT_TRUE(request(a, "k"));  // 22, drained by 6 to 16
  EXPECT_TRUE(request(b, "k"));  // same second: the lock is held, decided on 17 undrained
  EXPECT_EQ(cli({"GET", "foodbank:client:ratelimiter:shared:k"}), "17");
  // Losing the lock to another instance is the normal case with several instances: no line.
  EXPECT_TRUE(logs.records().empty());

  // b leaves the key to the other instance for 2 s, even once the lock has gone...
  now += 1500ms;
  cli({"DEL", "foodbank:client:ratelimiter:lock:shared:k"});
  EXPECT_TRUE(request(b, "k"));
  EXPECT_EQ(cli({"GET", "foodbank:client:ratelimiter:shared:k"}), "18");
  // ...then leaks again, from the shared last-leak time a wrote: 2.1 s at 2 per second.
  now += 600ms;
  EXPECT_TRUE(request(b, "k"));
  EXPECT_NEAR(std::stod(cli({"GET", "foodbank:client:ratelimiter:shared:k"})), 19 - 4.2,
              0.01);  // the stored time is in whole ms
  EXPECT_TRUE(logs.records().empty());
}

// Other leak failures still leave their line, and the request is decided on the undrained count.
TEST_F(RateLimiterTest, AFailedLeakIsLoggedAndDecidedUndrained) {
  auto limiter = make("broken", 2, 1);
  request(limiter, "k");
  cli({"HSET", "foodbank:client:ratelimiter:lastLeal:broken:k", "f", "v"});
  now += 3s;
  testsupport::LogCapture logs;
  EXPECT_FALSE(request(limiter, "k"));  // 2, not drained
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(
      std::string(records[0].at("msg").as_string()).starts_with("Error leaking bucket. Error WRONGTYPE"))
      << boost::json::serialize(records[0]);
}

TEST_F(RateLimiterTest, ANegativeCountIsRaisedBackAndAFutureLeakTimeDrainsNothing) {
  auto limiter = make("neg", 2, 20);
  request(limiter, "k");
  cli({"SET", "foodbank:client:ratelimiter:neg:k", "-5"});
  now += 3s;
  EXPECT_TRUE(request(limiter, "k"));  // -4, then raised to 0 instead of granting extra requests for ever
  EXPECT_EQ(cli({"GET", "foodbank:client:ratelimiter:neg:k"}), "0");

  // Another instance whose clock runs ahead wrote the last leak: nothing is drained, nothing added.
  cli({"SET", "foodbank:client:ratelimiter:neg:k", "25"});
  auto ahead = std::chrono::duration_cast<std::chrono::milliseconds>((now + 60s).time_since_epoch()).count();
  cli({"SET", "foodbank:client:ratelimiter:lastLeal:neg:k", std::to_string(ahead)});
  now += 3s;
  EXPECT_FALSE(request(limiter, "k"));
  EXPECT_EQ(cli({"GET", "foodbank:client:ratelimiter:neg:k"}), "26");
}

TEST_F(RateLimiterTest, AnIPv6ClientIsCountedForItsWholeSlash64) {
  auto limiter = make("v6", 0.001, 2);
  EXPECT_TRUE(request(limiter, "2001:db8:1:2::1"));
  EXPECT_TRUE(request(limiter, "2001:db8:1:2:ffff:ffff:ffff:fffe"));
  EXPECT_FALSE(request(limiter, "2001:DB8:1:2:0:0:0:9"));
  EXPECT_EQ(cli({"GET", "foodbank:client:ratelimiter:v6:2001:db8:1:2::/64"}), "3");
  EXPECT_TRUE(request(limiter, "2001:db8:1:3::1"));  // the next network
  // IPv4, in either spelling, and keys that are no address count as they are.
  EXPECT_TRUE(request(limiter, "203.0.113.9"));
  EXPECT_TRUE(request(limiter, "::ffff:203.0.113.9"));
  EXPECT_FALSE(request(limiter, "203.0.113.9"));
  EXPECT_EQ(cli({"GET", "foodbank:client:ratelimiter:v6:203.0.113.9"}), "3");
  EXPECT_TRUE(request(limiter, "someone@example.org"));
  EXPECT_EQ(cli({"GET", "foodbank:client:ratelimiter:v6:someone@example.org"}), "1");
  EXPECT_EQ(ratelimiter::localKeyCount(*limiter), 4u);
}

TEST_F(RateLimiterTest, RetryAfterIsTheWaitUntilOneMoreRequestFits) {
  struct Case {
    std::string name;
    double rate, bucket;
    int requests;
    std::chrono::milliseconds sinceEntry;  // when the last request comes
    int64_t retryAfter;
  };
  for (const auto& c : std::vector<Case>{
           {"fresh", 2, 20, 21, 0ms, 3},     // drained in 1 s, but the next leak is after 2 s
           {"slow", 0.5, 5, 8, 0ms, 8},      // (8 - 5 + 1) / 0.5
           {"later", 2, 20, 30, 2500ms, 3},  // 30 drained by 5: (25 - 20 + 1) / 2
           {"tiny", 0.004, 3, 4, 0ms, 300},  // 500 s of drain, but an idle count expires in 300 s
           {"stopped", 0, 3, 4, 0ms, 300},
       }) {
    auto limiter = make(c.name, c.rate, c.bucket);
    auto start = now;
    for (int i = 1; i < c.requests; ++i) request(limiter, "k");
    now = start + c.sinceEntry;
    EXPECT_FALSE(request(limiter, "k")) << c.name;
    EXPECT_EQ(ratelimiter::RetryAfterSeconds(*limiter, "k"), c.retryAfter) << c.name;
    now = start;
  }
}

TEST_F(RateLimiterTest, ExpiredCountStartsOverAndIdleEntriesLeave) {
  auto limiter = make("idle", 2, 20);
  for (int i = 0; i < 1100; ++i) request(limiter, "key" + std::to_string(i));
  EXPECT_EQ(ratelimiter::localKeyCount(*limiter), 1100u);
  now += 11min;
  cli({"DEL", "foodbank:client:ratelimiter:idle:key0", "foodbank:client:ratelimiter:lastLeal:idle:key0"});
  EXPECT_TRUE(request(limiter, "key0"));  // count 1 again, then drained to 0
  EXPECT_EQ(cli({"GET", "foodbank:client:ratelimiter:idle:key0"}), "0");
  request(limiter, "fresh");  // a new key makes the table drop what nobody used for minutes
  EXPECT_LE(ratelimiter::localKeyCount(*limiter), 2u);
}

// Many requests of one hot key on a multi-threaded io_context without strands, with leaks falling due all
// the time: every waiter for the leak turn is woken (or gives up in bounded time), none hangs.
TEST_F(RateLimiterTest, TheLeakTurnNeverLosesAWaiter) {
  std::atomic<int64_t> offsetMs{0};
  auto base = std::chrono::system_clock::now();
  auto clock = [&] { return base + std::chrono::milliseconds(offsetMs.load()); };
  auto created = run(io, ratelimiter::createRateLimiter(Context::background(), "hot", 2, 20, clock));
  ASSERT_FALSE(created.second);
  auto limiter = created.first;

  constexpr int kTasks = 300, kEach = 4;
  std::atomic<int> done{0};
  io.restart();
  auto guard = asio::make_work_guard(io);
  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          Context ctx;
          for (int j = 0; j < kEach; ++j) co_await limiter->HandleRequest(ctx, "hot");
        },
        [&](std::exception_ptr) { ++done; });
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
  auto until = std::chrono::steady_clock::now() + 30s;
  while (done < kTasks && std::chrono::steady_clock::now() < until) {
    offsetMs += 2100;  // a leak is due again
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(done.load(), kTasks) << "requests left waiting for the leak turn";
  guard.reset();
  io.stop();
  for (auto& t : threads) t.join();
}

}  // namespace
