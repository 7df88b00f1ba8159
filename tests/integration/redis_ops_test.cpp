// The service's Redis operations through the process-wide client, against a real server reached with an
// ACL user, a password and database 2, configured by the environment as in production.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "integration/redis_support.hpp"
#include "redis/redis.hpp"
#include "support/servers.hpp"

namespace {
namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using platform::Context;
using redistest::run;

// Runs the service's Redis functions through the process-wide client and checks their effects from
// outside with redis-cli. SetUp empties the server, sets the environment variables and then resets
// the client, in that order, so the next call builds a client from the new settings. go() runs a
// coroutine to its end on the fixture's io_context, and cli() looks at database 2, the one redisDB
// selects. The server is shared by the suite, so the tests keep apart by flushing.
const char* const kVars[] = {"redisAddr", "redisClusterAddrs", "redisPass",
                             "redisUser", "redisDB",           "skipTLS"};

class RedisOps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new testsupport::RedisServer(
        testsupport::RedisOptions{{"--user", "svc", "on", ">pw", "~*", "&*", "+@all"}});
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    server->cli({"FLUSHALL"});
    ::setenv("redisAddr", server->address().c_str(), 1);
    ::setenv("redisUser", "svc", 1);
    ::setenv("redisPass", "pw", 1);
    ::setenv("redisDB", "2", 1);
    ::setenv("skipTLS", "true", 1);
    redis::testing::ResetRedisClient();
  }
  void TearDown() override {
    // Dropped while io is still alive: io is a fixture member and is destroyed after TearDown, and
    // the client was made on its executor.
    redis::testing::ResetRedisClient();
    for (const char* v : kVars) ::unsetenv(v);
  }

  template <class T>
  T go(asio::awaitable<T> a) {
    return run(io, std::move(a));
  }
  // redis-cli on database 2, output without its newline.
  static std::string cli(std::vector<std::string> args) {
    // The database option has to stand before the command, hence the insertion at the front.
    args.insert(args.begin(), {"-n", "2"});
    std::string out = server->cli(args);
    // One newline is removed, so a missing key, printed as an empty line, comes back as "".
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  static testsupport::RedisServer* server;
  asio::io_context io;
  const Context& ctx = Context::background();
};
testsupport::RedisServer* RedisOps::server = nullptr;

TEST_F(RedisOps, CounterWindowOpensAtTheFirstIncrement) {
  // The three-command form and the one-script form keep the same window.
  using Increment =
      asio::awaitable<platform::Result<int64_t>> (*)(const Context&, std::string, std::chrono::nanoseconds);
  for (Increment increment : {&redis::RedisIncrementAndGetKey, &redis::RedisIncrementInWindow}) {
    // Both forms use the same key names, so the second must not find the first one's counters.
    cli({"FLUSHDB"});
    EXPECT_EQ(go(increment(ctx, "c", 15min)).value, 1);
    // TTL rounds to the nearest second, so 900 still holds a few milliseconds after the increment.
    EXPECT_EQ(std::stoi(cli({"TTL", "c"})), 900);
    // Shortening the expiry makes a renewed window visible: it would read about 900 again instead
    // of at most 100.
    cli({"EXPIRE", "c", "100"});  // time passing
    EXPECT_EQ(go(increment(ctx, "c", 15min)).value, 2);
    auto [v, err] = go(increment(ctx, "c", 15min));
    EXPECT_EQ(v, 3);
    EXPECT_FALSE(err);
    EXPECT_LE(std::stoi(cli({"TTL", "c"})), 100);  // not extended

    // A counter that exists without expiry is counted on (5 becomes 6) and gets its window now, so
    // it cannot live for ever.
    cli({"SET", "other", "5"});  // made by someone else, without expiry
    EXPECT_EQ(go(increment(ctx, "other", 24h)).value, 6);
    EXPECT_EQ(std::stoi(cli({"TTL", "other"})), 86400);

    // A zero window means no expiry; TTL answers -1 for a key that has none.
    EXPECT_EQ(go(increment(ctx, "plain", 0s)).value, 1);
    EXPECT_EQ(cli({"TTL", "plain"}), "-1");
    // 300 ms is raised to a whole second. Kept as 300 ms, it would read as 0 here.
    EXPECT_EQ(go(increment(ctx, "short", 300ms)).value, 1);
    EXPECT_EQ(cli({"TTL", "short"}), "1");

    // INCR refuses text. The caller gets 0 with a server error, and the key must not be given an
    // expiry by the failed attempt.
    cli({"SET", "text", "abc"});
    auto bad = go(increment(ctx, "text", 1min));
    EXPECT_EQ(bad.value, 0);
    EXPECT_TRUE(bad.err.is(platform::redis::Errc::server));
    EXPECT_EQ(cli({"TTL", "text"}), "-1");
  }
}

TEST_F(RedisOps, LockCarriesItsValue) {
  auto first = go(redis::GetRedisLockWithValue(ctx, "lock", 500ms, "uuid-1"));
  EXPECT_TRUE(first.value);
  EXPECT_FALSE(first.err);
  int pttl = std::stoi(cli({"PTTL", "lock"}));
  EXPECT_GT(pttl, 0);
  EXPECT_LE(pttl, 500);  // PX 500, not EX rounded up

  // A lock already held gives false without an error, even to a caller with the holder's own
  // value: it is not re-entrant. These steps must finish within the lock's 500 ms.
  for (const char* value : {"uuid-2", "uuid-1"}) {
    auto held = go(redis::GetRedisLockWithValue(ctx, "lock", 1s, value));
    EXPECT_FALSE(held.value);
    EXPECT_FALSE(held.err);
  }
  EXPECT_EQ(cli({"GET", "lock"}), "uuid-1");
  EXPECT_TRUE(go(redis::GetRedisLockWithValue(ctx, "other", 2s, "v")).value);
  EXPECT_EQ(cli({"TTL", "other"}), "2");
}

TEST_F(RedisOps, ObjectsAreStoredAsEscapedJSONAndReadBackTyped) {
  std::string text = "<a&b>\xe2\x80\xa8";
  ASSERT_FALSE(go(redis::RedisInsertObject(ctx, "s", json::value(text), 500ms)));
  EXPECT_EQ(cli({"GET", "s"}), R"("\u003ca\u0026b\u003e\u2028")");
  EXPECT_EQ(cli({"TTL", "s"}), "1");  // 500 ms sent as 1 s
  EXPECT_EQ(go(redis::RedisGetObject<std::string>(ctx, "s")).value, text);

  // This is 2^53 + 1, which a double cannot hold; a detour through one would give back
  // 9007199254740992.
  ASSERT_FALSE(go(redis::RedisInsertObject(ctx, "id", json::value(int64_t{9007199254740993}), 0s)));
  EXPECT_EQ(cli({"TTL", "id"}), "-1");
  EXPECT_EQ(go(redis::RedisGetObject<int64_t>(ctx, "id")).value, 9007199254740993);

  json::value record = json::parse(R"({"id":1,"name":"x","tags":["a"]})");
  ASSERT_FALSE(go(redis::RedisInsertObject(ctx, "rec", record, 1h)));
  EXPECT_EQ(go(redis::RedisGetObject<json::value>(ctx, "rec")).value, record);
  // RawJSON is compared as text, so even the order of b before a must survive.
  ASSERT_FALSE(go(redis::RedisInsertObject(ctx, "raw", redis::RawJSON{R"({"b":2,"a":1})"}, 0s)));
  EXPECT_EQ(go(redis::RedisGetObject<redis::RawJSON>(ctx, "raw")).value.text, R"({"b":2,"a":1})");

  auto missing = go(redis::RedisGetObject<int64_t>(ctx, "missing"));
  EXPECT_TRUE(redis::IsNil(missing.err));
  EXPECT_EQ(missing.err.message(), "redis: nil");
  EXPECT_EQ(missing.value, 0);

  // The key exists but holds a JSON string, so decoding fails with an error that callers can tell
  // from a missing key.
  auto wrongType = go(redis::RedisGetObject<int64_t>(ctx, "s"));
  EXPECT_TRUE(wrongType.err);
  EXPECT_FALSE(redis::IsNil(wrongType.err));
}

struct News {
  std::string title;
};
// Boost.JSON finds this by argument-dependent lookup, so it stays in the namespace of News. at()
// throws when "title" is absent, which the "odd" list below relies on.
News tag_invoke(json::value_to_tag<News>, const json::value& v) {
  return News{json::value_to<std::string>(v.at("title"))};
}

TEST_F(RedisOps, ListElementsDecodeUntilTheFirstBadOne) {
  // The third element fails to parse: the two before it are returned along with the error, and the
  // good fourth is not.
  cli({"RPUSH", "news", R"({"title":"a"})", R"({"title":"b"})", "not json", R"({"title":"d"})"});
  auto [items, err] = go(redis::GetAllElementsInList<News>(ctx, "news"));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].title, "b");
  EXPECT_TRUE(err);

  // Valid JSON that does not convert to News stops the list just as a parse error does.
  cli({"RPUSH", "odd", R"({"title":"a"})", R"({"name":"b"})"});
  auto odd = go(redis::GetAllElementsInList<News>(ctx, "odd"));
  EXPECT_EQ(odd.value.size(), 1u);
  EXPECT_TRUE(odd.err);

  auto empty = go(redis::GetAllElementsInList<News>(ctx, "nothing"));
  EXPECT_TRUE(empty.value.empty());
  EXPECT_FALSE(empty.err);
}

TEST_F(RedisOps, CalledFromCoroutinesWithTemporaries) {
  // As handlers call them: inside co_await, arguments written in place.
  int64_t removed = -1, none = -1;
  // Both start as errors, so the checks below pass only if the coroutine really assigned them.
  platform::Error pingErr(platform::redis::Errc::closed), insertErr(platform::redis::Errc::closed);
  run(io,
      [](const Context& ctx, int64_t& removed, int64_t& none, platform::Error& pingErr,
         platform::Error& insertErr) -> asio::awaitable<void> {
        insertErr = co_await redis::RedisInsertObject(ctx, "a", redis::RawJSON{std::string(40, '1')}, 1h);
        co_await redis::RedisInsertObject(ctx, std::string("b"), json::value(std::string(40, 'b')), 0s);
        // "c" was never stored, so three names count as 2 removed; repeating "a" through the
        // vector form then gives 0.
        removed = (co_await redis::RedisDeleteKeys(ctx, std::string("a"), "b", "c")).value;
        std::vector<std::string> again{"a"};
        none = (co_await redis::RedisDeleteKeys(ctx, std::move(again))).value;
        Context bounded = ctx.withDeadline(Context::Clock::now() + 10s);
        pingErr = co_await redis::CheckRedisConnection(bounded);
      }(ctx, removed, none, pingErr, insertErr));
  EXPECT_FALSE(insertErr);
  EXPECT_EQ(removed, 2);
  EXPECT_EQ(none, 0);
  EXPECT_FALSE(pingErr) << pingErr.message();
}

TEST_F(RedisOps, NoAddressFailsEachCallUntilOneIsConfigured) {
  ::unsetenv("redisAddr");
  redis::testing::ResetRedisClient();
  // Asked twice to show that a failed set-up is not remembered; once the address is set, the next
  // call succeeds without a reset.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(go(redis::CheckRedisConnection(ctx)).code(), redis::ErrNotConfigured());
    EXPECT_EQ(go(redis::RedisGetObject<int64_t>(ctx, "k")).err.code(), redis::ErrNotConfigured());
  }
  ::setenv("redisAddr", server->address().c_str(), 1);
  EXPECT_FALSE(go(redis::CheckRedisConnection(ctx)));
}

TEST_F(RedisOps, RacingFirstCallersShareOneClient) {
  std::vector<std::shared_ptr<redis::Client>> got(8);
  std::vector<std::thread> threads;
  // Each thread writes its own element, so no lock is needed; the joins come before any read.
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] { got[i] = redis::GetRedis(io.get_executor()).value; });
  for (auto& t : threads) t.join();
  // Without this check, eight null pointers would compare equal and pass.
  ASSERT_TRUE(got[0]);
  for (const auto& c : got) EXPECT_EQ(c, got[0]);
}

}  // namespace
