// The online-orders gate and the account writers against a real MariaDB.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/asio.hpp>

#include "database/database.hpp"
#include "foodbankClient/foodbankClient.hpp"
#include "platform/crypto/crypto.hpp"
#include "support/http.hpp"
#include "support/servers.hpp"

namespace {
namespace asio = boost::asio;
using foodbankClient::FoodbankClient;
using platform::http::Exchange;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class FoodbankClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db = new testsupport::MariaDbServer();
    db->sql(readFile(std::string(SOURCE_ROOT) + "/dev/db/schema.sql"));
    db->sql(readFile(std::string(SOURCE_ROOT) + "/tests/functional/fixtures/accounts.sql"));
    db->sql("INSERT INTO family (id, fbID, OtherInfo, onlineOrdersEnabled) VALUES (72, 7, '', NULL);");
  }
  static void TearDownTestSuite() {
    delete db;
    db = nullptr;
  }
  void SetUp() override {
    ::setenv("VOLUNTEER_HOURS_DB_USER", "root", 1);
    ::setenv("VOLUNTEER_HOURS_DB_PASS", "root", 1);
    ::setenv("VOLUNTEER_HOURS_DB_URL", ("tcp(127.0.0.1:" + std::to_string(db->port()) + ")").c_str(), 1);
    ::setenv("VOLUNTEER_HOURS_DB_SCHEMA", "basquin", 1);
    database::internal::resetForTesting();
  }
  void TearDown() override {
    for (const char* v : {"VOLUNTEER_HOURS_DB_USER", "VOLUNTEER_HOURS_DB_PASS", "VOLUNTEER_HOURS_DB_URL",
                          "VOLUNTEER_HOURS_DB_SCHEMA"})
      ::unsetenv(v);
    database::internal::resetForTesting();
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out.emplace(std::move(v));
    });
    io.run();
    return std::move(*out);
  }

  static testsupport::MariaDbServer* db;
};
testsupport::MariaDbServer* FoodbankClientTest::db = nullptr;

TEST_F(FoodbankClientTest, OnlineOrdersGate) {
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
    testsupport::LogCapture logs;
    auto x = testsupport::serveInProcess(router, {"GET", "/api/cart"});
    EXPECT_EQ(x->statusCode(), c.status) << c.familyID;
    EXPECT_TRUE(x->response().body().empty());
    auto records = logs.records();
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
  EXPECT_FALSE(run(foodbankClient::CreateClient_DB(ctx, 750, "newbie", "pa55word")));
  auto [client, err] = run(foodbankClient::GetClientByUsernameOrEmail(ctx, std::nullopt, "new@example.org"));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(client.Username, "newbie");
  EXPECT_TRUE(client.PasswordHash.starts_with("$2a$10$"));
  EXPECT_FALSE(platform::crypto::bcryptCompare(client.PasswordHash, "pa55word"));
  // the same user name again: the unique key refuses it and nothing is left behind
  db->sql(
      "INSERT INTO members (id, FamilyID, FirstName, email) VALUES (751, 70, 'Twin', 'twin@example.org');");
  EXPECT_TRUE(run(foodbankClient::CreateClient_DB(ctx, 751, "newbie", "x")));
  EXPECT_EQ(db->sql("SELECT COUNT(*) FROM clientDetail WHERE memberID = 751;"), "0\n");
  // a password bcrypt cannot take is refused before the database is touched
  EXPECT_TRUE(run(client.ResetPassword(ctx, std::string(73, 'p'))));
  EXPECT_FALSE(run(client.ResetPassword(ctx, "n3w-password")));
  auto [again, againErr] = run(foodbankClient::GetClientByID(ctx, 750));
  EXPECT_FALSE(platform::crypto::bcryptCompare(again.PasswordHash, "n3w-password"));
  auto [exists, existsErr] = run(foodbankClient::CheckIfClientUsernameExists(ctx, "newbie"));
  EXPECT_TRUE(exists);
  EXPECT_TRUE(run(foodbankClient::GetClientByID(ctx, 123456)).err.is(platform::mysql::errc::no_rows));
}

}  // namespace
