// The Redis client against one real server with an ACL user and a non-zero database: shared connection
// under load from several threads, pipelines, cancellation, broken connections, restarts and limits.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <mutex>

#include "integration/redis_support.hpp"
#include "platform/redis/client.hpp"
#include "support/coro.hpp"
#include "support/servers.hpp"

namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::Context;
using platform::redis::Client;
using platform::redis::Command;
using platform::redis::Errc;
using platform::redis::Options;
using platform::redis::Reply;
using redistest::run;
using redistest::runAll;

class RedisClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new testsupport::RedisServer(
        testsupport::RedisOptions{{"--user", "basquin", "on", ">s3cret", "~*", "&*", "+@all"}});
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override { server->cli({"FLUSHALL"}); }

  std::shared_ptr<Client> client(Options o = {}) {
    o.addresses = {server->address()};
    if (o.username.empty()) o.username = "basquin";
    if (o.password.empty()) o.password = "s3cret";
    if (o.database == 0) o.database = 3;
    auto [c, err] = Client::create(io.get_executor(), std::move(o));
    EXPECT_FALSE(err) << err.message();
    return c;
  }

  // One command, awaited on the test's io_context.
  platform::Result<Reply> cmd(Client& c, Command command, const Context& ctx = Context::background()) {
    return run(io, c.command(ctx, std::move(command)));
  }

  static testsupport::RedisServer* server;
  asio::io_context io;
};
testsupport::RedisServer* RedisClient::server = nullptr;

using testsupport::sleepFor;

TEST_F(RedisClient, AuthenticatesSelectsAndMatchesRepliesAcrossThreads) {
  auto c = client();
  EXPECT_EQ(cmd(*c, {"ACL", "WHOAMI"}).value.str, "basquin");
  ASSERT_FALSE(cmd(*c, {"SET", "where", "db3"}).err);
  EXPECT_EQ(server->cli({"-n", "3", "GET", "where"}), "db3\n");
  EXPECT_EQ(server->cli({"GET", "where"}), "\n");

  // Many coroutines on their own strands, four threads, one shared connection: every reply must reach the
  // caller that asked for it.
  std::atomic<int> mismatches = 0;
  std::vector<asio::awaitable<void>> tasks;
  for (int t = 0; t < 200; ++t) {
    tasks.push_back([](Client& c, int t, std::atomic<int>& mismatches) -> asio::awaitable<void> {
      std::string key = "task:" + std::to_string(t);
      for (int i = 0; i < 20; ++i) {
        auto [set, e1] = co_await c.command(Context::background(), Command{"SET", key}.arg(int64_t{i}));
        auto [got, e2] = co_await c.command(Context::background(), {"GET", key});
        auto [n, e3] = co_await c.command(Context::background(), {"INCR", "counter"});
        if (e1 || e2 || e3 || got.str != std::to_string(i) || n.type != Reply::Type::Integer) ++mismatches;
      }
    }(*c, t, mismatches));
  }
  runAll(io, std::move(tasks), 4);
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(cmd(*c, {"GET", "counter"}).value.str, "4000");
}

TEST_F(RedisClient, PipelinesAndErrorReplies) {
  auto c = client();
  std::vector<Command> cmds{{"SET", "a", "1"}, {"INCR", "a"}, {"LPUSH", "a", "x"}, {"GET", "missing"}};
  auto [replies, err] = run(io, c->pipeline(Context::background(), cmds));
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[0], Reply::status("OK"));
  EXPECT_EQ(replies[1], Reply::number(2));
  EXPECT_TRUE(replies[2].isError());
  EXPECT_EQ(replies[2].str.substr(0, 9), "WRONGTYPE");
  EXPECT_TRUE(replies[3].isNil());

  auto wrongType = cmd(*c, {"LPUSH", "a", "x"});
  EXPECT_TRUE(wrongType.err.is(Errc::server));
  EXPECT_EQ(wrongType.err.message().substr(0, 9), "WRONGTYPE");

  auto bad = client(Options{.password = "wrong"});
  auto denied = cmd(*bad, {"PING"});
  EXPECT_TRUE(denied.err.is(Errc::server));
  EXPECT_EQ(denied.err.message().substr(0, 9), "WRONGPASS");
}

TEST_F(RedisClient, CancelledWaitersDoNotDisturbTheSharedConnection) {
  auto c = client();
  for (int i = 0; i < 60; ++i)
    ASSERT_FALSE(cmd(*c, Command{"SET", "k" + std::to_string(i)}.arg(int64_t{i})).err);
  server->cli({"CLIENT", "PAUSE", "400", "ALL"});

  // While the server holds every reply back, half the callers give up (deadline); the other half must
  // still get their own values once the replies come.
  std::atomic<int> timedOut = 0, right = 0, wrong = 0;
  std::vector<asio::awaitable<void>> tasks;
  for (int i = 0; i < 60; ++i) {
    tasks.push_back([](Client& c, int i, auto& timedOut, auto& right, auto& wrong) -> asio::awaitable<void> {
      Context ctx;
      if (i % 2 == 0) ctx = Context::background().withDeadline(Context::Clock::now() + 100ms);
      auto [r, err] = co_await c.command(ctx, {"GET", "k" + std::to_string(i)});
      if (err.is(Errc::timeout) && i % 2 == 0)
        ++timedOut;
      else if (!err && r.str == std::to_string(i))
        ++right;
      else
        ++wrong;
    }(*c, i, timedOut, right, wrong));
  }
  runAll(io, std::move(tasks), 2);
  EXPECT_EQ(timedOut, 30);
  EXPECT_EQ(right, 30);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(cmd(*c, {"GET", "k7"}).value.str, "7");
}

TEST_F(RedisClient, BrokenConnectionFailsCommandsInFlightAndRetriesOnlySafeOnes) {
  auto c = client();
  ASSERT_FALSE(cmd(*c, {"SET", "k", "v"}).err);
  platform::Error blockedErr, incrErr, getErr;
  std::string got;
  std::vector<asio::awaitable<void>> tasks;
  // BLPOP holds the connection; INCR and GET wait behind it when the connection is killed.
  tasks.push_back([](Client& c, platform::Error& e) -> asio::awaitable<void> {
    e = (co_await c.command(Context::background(), {"BLPOP", "nothing", "5"})).err;
  }(*c, blockedErr));
  tasks.push_back([](Client& c, platform::Error& e) -> asio::awaitable<void> {
    co_await sleepFor(50ms);
    e = (co_await c.command(Context::background(), {"INCR", "n"})).err;
  }(*c, incrErr));
  tasks.push_back([](Client& c, platform::Error& e, std::string& got) -> asio::awaitable<void> {
    co_await sleepFor(50ms);
    auto r = co_await c.command(Context::background(), {"GET", "k"});
    e = r.err;
    got = r.value.str;
  }(*c, getErr, got));
  tasks.push_back([]() -> asio::awaitable<void> {
    co_await sleepFor(200ms);
    server->cli({"CLIENT", "KILL", "TYPE", "normal"});
  }());
  runAll(io, std::move(tasks), 2);

  EXPECT_TRUE(blockedErr.is(Errc::network)) << blockedErr.message();
  EXPECT_TRUE(incrErr.is(Errc::network)) << incrErr.message();  // may have run: not sent again
  EXPECT_FALSE(getErr) << getErr.message();                     // harmless to repeat: retried
  EXPECT_EQ(got, "v");
  EXPECT_EQ(server->cli({"-n", "3", "EXISTS", "n"}), "0\n");
}

TEST_F(RedisClient, ServerRestartFailsCommandsThenTheSameClientWorksAgain) {
  auto c = client();
  ASSERT_FALSE(cmd(*c, {"PING"}).err);
  server->stop();
  auto down = cmd(*c, {"PING"});
  EXPECT_TRUE(down.err.is(Errc::network)) << down.err.message();
  server->start();
  auto up = cmd(*c, {"PING"});
  EXPECT_FALSE(up.err) << up.err.message();
  EXPECT_EQ(up.value, Reply::status("PONG"));
}

TEST_F(RedisClient, LimitsRefuseRatherThanGrow) {
  // Waiting commands beyond the limit are refused at once.
  auto c = client(Options{.maxPendingCommands = 8});
  ASSERT_FALSE(cmd(*c, {"PING"}).err);
  server->cli({"CLIENT", "PAUSE", "300", "ALL"});
  std::atomic<int> ok = 0, refused = 0;
  std::vector<asio::awaitable<void>> tasks;
  for (int i = 0; i < 20; ++i) {
    tasks.push_back([](Client& c, auto& ok, auto& refused) -> asio::awaitable<void> {
      auto [r, err] = co_await c.command(Context::background(), {"PING"});
      if (!err) ++ok;
      if (err.is(Errc::overloaded)) ++refused;
    }(*c, ok, refused));
  }
  runAll(io, std::move(tasks));
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(refused, 12);

  // A reply larger than allowed ends the connection instead of filling memory; the next command reconnects.
  auto small = client(Options{.maxReplyBytes = 1024});
  ASSERT_FALSE(cmd(*small, {"SET", "big", std::string(4096, 'x')}).err);
  EXPECT_TRUE(cmd(*small, {"GET", "big"}).err.is(Errc::protocol));
  EXPECT_FALSE(cmd(*small, {"PING"}).err);
}

TEST_F(RedisClient, ConnectTimesOutOnAServerThatNeverAnswers) {
  // Accepts (the kernel does) but never replies to AUTH.
  asio::io_context other;
  asio::ip::tcp::acceptor mute(other, {asio::ip::make_address("127.0.0.1"), 0});
  Options o{.addresses = {"127.0.0.1:" + std::to_string(mute.local_endpoint().port())},
            .password = "x",
            .connectTimeout = 100ms,
            .maxRetries = 1};
  auto [c, err] = Client::create(io.get_executor(), o);
  ASSERT_FALSE(err);
  auto start = std::chrono::steady_clock::now();
  auto r = cmd(*c, {"PING"});
  EXPECT_TRUE(r.err.is(Errc::timeout)) << r.err.message();
  EXPECT_NE(r.err.message().find("timed out"), std::string::npos) << r.err.message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// A server that stops answering (SIGSTOP: the socket stays open, no reset ever comes) must not hold its
// callers: the connection fails after the read time-out with everything queued on it, callers that
// already gave up included, and the next command dials again.
TEST_F(RedisClient, AStalledServerFailsItsConnectionAfterTheReadTimeout) {
  auto c = client(Options{.readTimeout = 300ms, .writeTimeout = 300ms});
  ASSERT_FALSE(cmd(*c, {"SET", "k", "v"}).err);
  std::atomic<int> timedOut = 0, other = 0;
  std::chrono::steady_clock::duration slowest{};
  std::mutex m;
  {
    testsupport::Stall stall(server->pid());
    std::vector<asio::awaitable<void>> tasks;
    for (int i = 0; i < 40; ++i) {
      tasks.push_back([](Client& c, int i, auto& timedOut, auto& other, auto& slowest,
                         std::mutex& m) -> asio::awaitable<void> {
        Context ctx;
        if (i % 4 == 0) ctx = Context::background().withDeadline(Context::Clock::now() + 50ms);
        auto start = std::chrono::steady_clock::now();
        // GET is safe to repeat, and still must not be tried again against a stalled server.
        Command command = i % 2 ? Command{"GET", "k"} : Command{"INCR", "n"};
        auto [r, err] = co_await c.command(ctx, std::move(command));
        {
          std::lock_guard lock(m);
          slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
        }
        if (err.is(Errc::timeout))
          ++timedOut;
        else
          ++other;
      }(*c, i, timedOut, other, slowest, m));
    }
    runAll(io, std::move(tasks), 2);
  }
  EXPECT_EQ(timedOut, 40);
  EXPECT_EQ(other, 0);
  EXPECT_LT(slowest, 1500ms);
  auto again = cmd(*c, {"GET", "k"});
  EXPECT_FALSE(again.err) << again.err.message();
  EXPECT_EQ(again.value.str, "v");
}

}  // namespace
