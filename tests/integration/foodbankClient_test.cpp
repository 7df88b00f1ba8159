// The online-orders gate, the account writers and the login counters against a real MariaDB and Redis;
// sessions and reset tokens against a Redis Cluster.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core/detail/base64.hpp>

#include "database/database.hpp"
#include "foodbankClient/foodbankClient.hpp"
#include "foodbankClient/signup.hpp"
#include "integration/redis_support.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/redis/client.hpp"
#include "redis/redis.hpp"
#include "source_root.hpp"
#include "support/http.hpp"
#include "support/servers.hpp"

namespace {
namespace asio = boost::asio;
using foodbankClient::FoodbankClient;
using platform::http::Exchange;

// A TCP relay in front of a server that, once the server has answered a write holding `needle`, closes
// both sides without passing that answer on, and takes no connection after: the command ran, its reply
// was lost on the way back.
class CuttingRelay {
 public:
  // Binding and listening happen before the thread starts, so port() is valid as soon as the
  // constructor returns, and a client that connects early waits in the backlog until loop()
  // accepts it. The thread must start last because loop() reads the listener and the target port.
  CuttingRelay(int serverPort, std::string needle) : serverPort_(serverPort), needle_(std::move(needle)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port is left at zero, so the kernel picks a free one; getsockname then writes the chosen
    // port back into this same structure.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("relay: cannot listen");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  // Both loops poll for at most 50 ms, so stop_ is noticed quickly and the join is short. loop()
  // closes the listener itself and sets it to -1; reading listener_ only after the join keeps the
  // descriptor from being closed twice.
  ~CuttingRelay() {
    stop_ = true;
    thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  int port() const { return port_; }
  bool cut() const { return cut_; }

 private:
  // Each accepted client gets its own connection to the server, so the bytes of two clients never
  // share a stream.
  static int dial(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("relay: dial");
    return fd;
  }

  // One client is served at a time; another waits in the backlog until relay() returns. After a
  // cut the listener is closed as well, so a client that reconnects to send its command again
  // cannot reach the server through here.
  void loop() {
    while (!stop_ && !cut_) {
      pollfd l{listener_, POLLIN, 0};
      if (::poll(&l, 1, 50) <= 0) continue;
      int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      int server = dial(serverPort_);
      relay(client, server);
      ::close(client);
      ::close(server);
    }
    ::close(listener_);
    listener_ = -1;
  }

  // Copies bytes both ways until one side ends, stop_ is set or the cut happens. The caller owns
  // both descriptors and closes them on return.
  void relay(int client, int server) {
    bool armed = false;
    std::string seen;
    char buf[4096];
    while (!stop_) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(fds, 2, 50) <= 0) continue;
      if (fds[0].revents) {
        ssize_t n = ::read(client, buf, sizeof buf);
        // End of input or an error ends this pair only: cut_ is still false, so loop() goes on to
        // accept the next client.
        if (n <= 0) return;
        // All client bytes are kept, not just the latest read, so a needle split between two reads
        // is still found: "IN" followed by "CR" matches "INCR".
        seen.append(buf, static_cast<size_t>(n));
        armed = armed || seen.find(needle_) != std::string::npos;
        if (::write(server, buf, static_cast<size_t>(n)) != n) return;
      }
      if (fds[1].revents) {
        ssize_t n = ::read(server, buf, sizeof buf);
        if (n <= 0) return;
        // The needle has been forwarded by now, because the client side is handled first in each
        // round. The bytes just read from the server are dropped, and cut_ makes loop() stop as
        // well.
        if (armed) {
          cut_ = true;
          return;
        }
        if (::write(client, buf, static_cast<size_t>(n)) != n) return;
      }
    }
  }

  int serverPort_;
  std::string needle_;
  int listener_ = -1;
  int port_ = 0;
  // Shared between threads: the destructor sets stop_ for the relay thread, and the relay thread
  // sets cut_, which the test reads through cut().
  std::atomic<bool> stop_{false}, cut_{false};
  std::thread thread_;
};

// A file that cannot be opened gives an empty string, not an exception.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One Redis and one MariaDB serve the whole suite. Redis is emptied before each test, but database
// rows stay, so a test that inserts needs ids and names that no other test relies on, as 750 and
// 751 below.
class FoodbankClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    redisServer = new testsupport::RedisServer();
    db = new testsupport::MariaDbServer();
    // The schema has to be loaded before the accounts and the extra family, which are rows in its
    // tables.
    db->sql(readFile(std::string(SOURCE_ROOT) + "/dev/db/schema.sql"));
    db->sql(readFile(std::string(SOURCE_ROOT) + "/tests/functional/fixtures/accounts.sql"));
    // Family 72 has NULL where a yes or no is expected; OnlineOrdersGate needs it for the case in
    // which the setting cannot be read.
    db->sql("INSERT INTO family (id, fbID, OtherInfo, onlineOrdersEnabled) VALUES (72, 7, '', NULL);");
  }
  static void TearDownTestSuite() {
    delete db;
    db = nullptr;
    delete redisServer;
    redisServer = nullptr;
  }
  void SetUp() override {
    ::setenv("VOLUNTEER_HOURS_DB_USER", "root", 1);
    ::setenv("VOLUNTEER_HOURS_DB_PASS", "root", 1);
    ::setenv("VOLUNTEER_HOURS_DB_URL", ("tcp(127.0.0.1:" + std::to_string(db->port()) + ")").c_str(), 1);
    ::setenv("VOLUNTEER_HOURS_DB_SCHEMA", "basquin", 1);
    ::setenv("redisAddr", redisServer->address().c_str(), 1);
    ::setenv("skipTLS", "true", 1);
    redisServer->cli({"FLUSHALL"});
    // The resets come after the environment is set, so that clients made from here on use this
    // suite's servers and not an address kept from earlier.
    database::internal::resetForTesting();
    redis::testing::ResetRedisClient();
  }
  void TearDown() override {
    for (const char* v : {"VOLUNTEER_HOURS_DB_USER", "VOLUNTEER_HOURS_DB_PASS", "VOLUNTEER_HOURS_DB_URL",
                          "VOLUNTEER_HOURS_DB_SCHEMA", "redisAddr", "skipTLS"})
      ::unsetenv(v);
    // Reset again once the variables are gone, so a later test does not inherit a client that
    // points at these servers.
    database::internal::resetForTesting();
    redis::testing::ResetRedisClient();
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    // The context is private to this call, which suits the database functions; calls that use
    // Redis go through redistest::run with the fixture's io instead.
    asio::io_context io;
    std::optional<T> out;
    // The handler runs inside io.run(), so out is filled before it is read below. An exception
    // from the coroutine is rethrown there and reaches the test.
    asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out.emplace(std::move(v));
    });
    io.run();
    return std::move(*out);
  }

  // The login route run in process on io (Redis's client lives on one io_context for the whole test), one
  // request per entry of names, all at once; the statuses in the same order.
  std::vector<unsigned> logins(const std::vector<std::pair<std::string, std::string>>& credentials) {
    platform::http::Router router;
    router.root().GET("/api/login", {foodbankClient::HandleClientLogin_HTTP});
    // Each Exchange sits behind a unique_ptr so that it keeps its address when the vector grows;
    // the tasks already made work on the object they were given.
    std::vector<std::unique_ptr<Exchange>> exchanges;
    std::vector<asio::awaitable<void>> tasks;
    for (const auto& [name, password] : credentials) {
      platform::http::Request r;
      r.method_string("GET");
      r.target("/api/login");
      r.version(11);
      std::string text = name + ":" + password;
      // encoded_size gives room for the padded output: "bo:wrong" is 8 bytes, so 4 * ((8 + 2) / 3)
      // = 12 characters. The resize then keeps just what encode reports as written.
      std::string encoded(boost::beast::detail::base64::encoded_size(text.size()), '\0');
      encoded.resize(boost::beast::detail::base64::encode(encoded.data(), text.data(), text.size()));
      r.set(boost::beast::http::field::authorization, "Basic " + encoded);
      exchanges.push_back(std::make_unique<Exchange>(std::move(r), asio::ip::make_address("127.0.0.1")));
      tasks.push_back(router.serve(*exchanges.back()));
    }
    redistest::runAll(io, std::move(tasks));
    std::vector<unsigned> statuses;
    // Read after all tasks have run and in the order of the credentials, whichever request
    // finished first.
    for (const auto& x : exchanges) statuses.push_back(x->statusCode());
    return statuses;
  }

  // Gives the client program's raw output, so a count comes with its line end, as in "6\n".
  static std::string attempts(const std::string& name) {
    return redisServer->cli({"GET", foodbankClient::loginAttemptsKey(name)});
  }

  static testsupport::MariaDbServer* db;
  static testsupport::RedisServer* redisServer;
  asio::io_context io;
};
testsupport::MariaDbServer* FoodbankClientTest::db = nullptr;
testsupport::RedisServer* FoodbankClientTest::redisServer = nullptr;

TEST_F(FoodbankClientTest, OnlineOrdersGate) {
  // A family that may not order is a normal answer, 403 and no log entry. A setting that cannot be
  // read, as for 72 and 999, must be told apart from it: 500 and an error in the log.
  struct Case {
    int64_t familyID;
    unsigned status;
    bool logged;
  };
  for (const auto& c :
       std::vector<Case>{{70, 200, false}, {71, 403, false}, {72, 500, true}, {999, 500, true}}) {
    platform::http::Router router;
    auto client = std::make_shared<FoodbankClient>();
    client->ID = 1;
    client->FamilyID = c.familyID;
    // Takes the place of the login step: the gate finds the client in the exchange, so it has to
    // be set before next() runs the rest of the chain.
    router.use([client](Exchange& x) -> asio::awaitable<void> {
      x.set("foodbankClient", foodbankClient::ClientPtr(client));
      co_await x.next();
    });
    router.root()
        .group("/api/cart", {foodbankClient::RequireOnlineOrdersEnabled_HTTP})
        .GET("", {[](Exchange& x) -> asio::awaitable<void> {
               x.status(200);
               co_return;
             }});
    // Made anew for each case, so an entry logged for one family cannot satisfy the check for the
    // next.
    testsupport::LogCapture logs;
    auto x = testsupport::serveInProcess(router, {"GET", "/api/cart"});
    EXPECT_EQ(x->statusCode(), c.status) << c.familyID;
    EXPECT_TRUE(x->response().body().empty());
    auto records = logs.records();
    // Only the start of the message is compared, because the text of the underlying error follows
    // it.
    bool logged = std::any_of(records.begin(), records.end(), [](const auto& r) {
      return std::string(r.at("msg").as_string())
          .starts_with("Error checking if online orders are enabled. Error ");
    });
    EXPECT_EQ(logged, c.logged) << c.familyID;
  }
}

TEST_F(FoodbankClientTest, WritersHashAndCommitOrRollBack) {
  db->sql("INSERT INTO members (id, FamilyID, FirstName, email) VALUES (750, 70, 'New', 'new@example.org');");
  auto ctx = platform::Context::background();
  // An error converts to true when it is set, so EXPECT_FALSE means success here and throughout
  // the file.
  EXPECT_FALSE(run(foodbankClient::CreateClient_DB(ctx, 750, "newbie", "pa55word")));
  auto [client, err] = run(foodbankClient::GetClientByUsernameOrEmail(ctx, std::nullopt, "new@example.org"));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(client.Username, "newbie");
  // The prefix names the bcrypt variant and its cost, 10; the salt and hash follow it.
  EXPECT_TRUE(client.PasswordHash.starts_with("$2a$10$"));
  // The comparison returns an error, so false means that the password matches.
  EXPECT_FALSE(platform::crypto::bcryptCompare(client.PasswordHash, "pa55word"));
  // the same user name again: the unique key refuses it and nothing is left behind
  db->sql(
      "INSERT INTO members (id, FamilyID, FirstName, email) VALUES (751, 70, 'Twin', 'twin@example.org');");
  EXPECT_TRUE(run(foodbankClient::CreateClient_DB(ctx, 751, "newbie", "x")));
  EXPECT_EQ(db->sql("SELECT COUNT(*) FROM clientDetail WHERE memberID = 751;"), "0\n");
  // a password bcrypt cannot take is refused before the database is touched
  EXPECT_TRUE(run(client.ResetPassword(ctx, std::string(73, 'p'))));
  // bcrypt takes at most 72 bytes, and the 73 letters above are one too many. A valid password on
  // the same object must still go through after that refusal.
  EXPECT_FALSE(run(client.ResetPassword(ctx, "n3w-password")));
  // Read afresh by id, so the check is on what the database holds and not on the object that made
  // the change.
  auto [again, againErr] = run(foodbankClient::GetClientByID(ctx, 750));
  EXPECT_FALSE(platform::crypto::bcryptCompare(again.PasswordHash, "n3w-password"));
  auto [exists, existsErr] = run(foodbankClient::CheckIfClientUsernameExists(ctx, "newbie"));
  EXPECT_TRUE(exists);
  // An unknown id has to come back as no_rows, which callers can tell from a failed query.
  EXPECT_TRUE(run(foodbankClient::GetClientByID(ctx, 123456)).err.is(platform::mysql::errc::no_rows));
}

TEST_F(FoodbankClientTest, PasswordResetEndsALockEarnedUnderOtherSpellings) {
  // Six failures, each under a spelling of "bo" the account lookup accepts, lock the stored user name.
  std::vector<std::pair<std::string, std::string>> failures;
  for (const char* spelling : {"BO", "Bo", "bO", "bo ", "BO ", "Bo  "})
    failures.emplace_back(spelling, "wrong");
  EXPECT_EQ(logins(failures), std::vector<unsigned>(6, 401));
  // Each failure counts under the stored name and under the spelling as typed: six spellings add
  // up to 6 for "bo", while "BO" was typed once and stands at 1. "BO " with a space is a different
  // key.
  EXPECT_EQ(attempts("bo"), "6\n");
  EXPECT_EQ(attempts("BO"), "1\n");
  // The password is right, as the last line of this test shows; the 401 comes from the lock alone.
  EXPECT_EQ(logins({{"bo", "second-password"}}), std::vector<unsigned>{401});

  // The reset is handed the user name as the account record holds it: the key the failures counted under.
  auto [client, err] =
      redistest::run(io, foodbankClient::GetClientByID(platform::Context::background(), 701));
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(redistest::run(
      io, foodbankClient::ResetLoginAttempts(platform::Context::background(), client.Username)));
  // Waits for the counter to disappear, for at most 40 * 50 ms = 2 s, and then goes on either way;
  // the login below decides the test.
  for (int i = 0; i < 40 && redisServer->cli({"EXISTS", foodbankClient::loginAttemptsKey("bo")}) != "0\n";
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(logins({{"bo", "second-password"}}), std::vector<unsigned>{200});
}

TEST_F(FoodbankClientTest, FailureCountKeepsItsExpiryWhenTheReplyIsLost) {
  // The relay lets the count reach Redis and drops the connection before the answer comes back.
  CuttingRelay relay(redisServer->port(), "INCR");
  ::setenv("redisAddr", ("127.0.0.1:" + std::to_string(relay.port())).c_str(), 1);
  // SetUp pointed the client straight at Redis; without this reset the relay's address might not
  // be picked up.
  redis::testing::ResetRedisClient();
  platform::Error err = redistest::run(
      io, foodbankClient::RecordFailedClientLoginAttempt(platform::Context::background(), "ada"));
  EXPECT_TRUE(err);  // the reply never came
  EXPECT_TRUE(relay.cut());
  // This reads from Redis directly, past the relay. A count of 1 shows that the command took
  // effect although the caller saw an error.
  EXPECT_EQ(attempts("ada"), "1\n");
  // Redis answers -1 for a key without expiry, which would fail the first check. A value near 900
  // seconds means the expiry did not depend on the caller seeing the count's reply; ten seconds
  // are allowed for a slow run.
  int ttl = std::stoi(redisServer->cli({"TTL", foodbankClient::loginAttemptsKey("ada")}));
  EXPECT_GT(ttl, 890);
  EXPECT_LE(ttl, 900);
}

// In a cluster the session keys, the session index, the reset tokens and their pointer fall on different
// slots, so no step may rely on a script that touches more than one of them.
TEST(FoodbankClientCluster, ResetEndsEverySessionAndConcurrentRequestsLeaveOneToken) {
  testsupport::RedisCluster cluster(3, 1);
  // The client is given only two of the cluster's addresses, separated by a semicolon.
  std::string seeds = cluster.addresses()[0] + ";" + cluster.addresses()[1];
  ::setenv("redisClusterAddrs", seeds.c_str(), 1);
  ::setenv("skipTLS", "true", 1);
  redis::testing::ResetRedisClient();
  asio::io_context io;
  const auto& ctx = platform::Context::background();
  // Asks the primary that owns the key's slot, since another node would answer with a redirection
  // instead of the value. The key is passed twice: once to find the node, once inside the command.
  auto at = [&](const std::string& key, std::vector<std::string> args) {
    return cluster.cli(cluster.primaryOf(platform::redis::keySlot(key)), args);
  };

  FoodbankClient member, other;
  member.ID = 820;
  // The second member is the control: ending the first one's sessions must leave this one's alone.
  other.ID = 821;
  std::vector<std::string> sessions;
  for (int i = 0; i < 4; ++i) {
    auto [token, err] = redistest::run(io, member.CreateAndRegisterNewSessionKey(ctx));
    ASSERT_FALSE(err) << err.message();
    // Keeps the Redis key rather than the token, because the checks below look at the keys
    // directly.
    sessions.push_back(foodbankClient::sessionKey(token));
  }
  auto [otherToken, otherErr] = redistest::run(io, other.CreateAndRegisterNewSessionKey(ctx));
  ASSERT_FALSE(otherErr) << otherErr.message();
  const std::string index = foodbankClient::sessionIndexKey(member.ID);
  // The index is a sorted set with one entry for each of the four sessions.
  EXPECT_EQ(at(index, {"ZCARD", index}), "4\n");
  for (const auto& key : sessions) EXPECT_EQ(at(key, {"EXISTS", key}), "1\n") << key;

  EXPECT_FALSE(redistest::run(io, foodbankClient::EndClientSessions(ctx, member.ID)));
  for (const auto& key : sessions) EXPECT_EQ(at(key, {"EXISTS", key}), "0\n") << key;
  // The index has to go too, or it would still list sessions that no longer exist.
  EXPECT_EQ(at(index, {"EXISTS", index}), "0\n");
  const std::string otherKey = foodbankClient::sessionKey(otherToken);
  EXPECT_EQ(at(otherKey, {"EXISTS", otherKey}), "1\n");
  EXPECT_FALSE(redistest::run(io, foodbankClient::EndClientSessions(ctx, member.ID)));  // none left

  // Eight reset requests for one member at once: the pointer names the one token that is left.
  std::vector<std::string> tokens(8);
  std::vector<asio::awaitable<void>> tasks;
  for (auto& token : tokens) {
    // The lambda captures nothing on purpose: the closure is gone after this statement while the
    // coroutine has yet to run. Its parameters live in the coroutine frame and refer to member and
    // to a slot in tokens, both of which outlast runAll.
    tasks.push_back([](const FoodbankClient& c, std::string& out) -> asio::awaitable<void> {
      auto [t, err] = co_await c.CreatePasswordResetToken(platform::Context::background());
      EXPECT_FALSE(err) << err.message();
      out = t;
    }(member, token));
  }
  redistest::runAll(io, std::move(tasks));
  const std::string pointer = foodbankClient::passwordResetByClientKey(member.ID);
  std::vector<std::string> live;
  for (const auto& token : tokens) {
    // The key is built from the token's hash, so the token itself does not appear in the key name.
    std::string key = foodbankClient::passwordResetKey(foodbankClient::hashResetToken(token));
    if (at(key, {"EXISTS", key}) == "1\n") live.push_back(token);
  }
  // Stops the test here on any other count, because live[0] is used below.
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(at(pointer, {"GET", pointer}), "\"" + foodbankClient::hashResetToken(live[0]) + "\"\n");
  // Claiming it clears the pointer, but only while the pointer names it: had a newer request swapped the
  // pointer in the meantime, the newer token must stay where the next request finds it.
  auto [id, claimErr] = redistest::run(io, foodbankClient::ClaimPasswordResetToken(ctx, live[0]));
  EXPECT_EQ(id, member.ID) << claimErr.message();
  EXPECT_EQ(at(pointer, {"EXISTS", pointer}), "0\n");
  auto [fresh, freshErr] = redistest::run(io, member.CreatePasswordResetToken(ctx));
  ASSERT_FALSE(freshErr) << freshErr.message();
  // Plays the newer request by overwriting the pointer. The inner quotes belong to the value,
  // which is stored in quoted form, as the GET above shows.
  at(pointer, {"SET", pointer, "\"newer\""});
  // The claim still succeeds with a pointer that names another token: the token's own key decides
  // whose it is.
  EXPECT_EQ(redistest::run(io, foodbankClient::ClaimPasswordResetToken(ctx, fresh)).value, member.ID);
  EXPECT_EQ(at(pointer, {"GET", pointer}), "\"newer\"\n");

  // This test has no fixture to tidy up after it, so it drops the cluster client and the variables
  // itself.
  redis::testing::ResetRedisClient();
  for (const char* v : {"redisClusterAddrs", "skipTLS"}) ::unsetenv(v);
}

}  // namespace
