// The service's main and read pools: made from environment variables on first use, the read pool falling
// back to the main one.
#include <gtest/gtest.h>

#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "database/database.hpp"
#include "integration/mysql_test_util.hpp"
#include "platform/log/log.hpp"
#include "support/http.hpp"

namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using mysqltest::run;

// The order counts: setVars fills the names from the front, pairing them by position with
// password, user, URL and schema, and the tests take the first unset name as the one reported.
const char* const MAIN_VARS[] = {"VOLUNTEER_HOURS_DB_PASS", "VOLUNTEER_HOURS_DB_USER",
                                 "VOLUNTEER_HOURS_DB_URL", "VOLUNTEER_HOURS_DB_SCHEMA"};
const char* const READ_VARS[] = {"VOLUNTEER_HOURS_READ_DB_PASS", "VOLUNTEER_HOURS_READ_DB_USER",
                                 "VOLUNTEER_HOURS_READ_DB_URL", "VOLUNTEER_HOURS_READ_DB_SCHEMA"};

// Stands in for the process's log handler and keeps the message texts alone, so a test can compare
// exactly which lines were written. The mutex is there because several threads may log at once, as
// in the racing test.
class Capture : public platform::log::Handler {
 public:
  bool enabled(const platform::Context&, platform::log::Level) const override { return true; }
  platform::Error handle(const platform::Context&, const platform::log::Record& r) override {
    std::lock_guard lock(mutex);
    lines.push_back(r.message);
    return {};
  }
  std::shared_ptr<Handler> withAttrs(std::vector<platform::log::Attr>) const override { return nullptr; }
  std::shared_ptr<Handler> withGroup(std::string) const override { return nullptr; }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    // Empties the list while returning it, so a second take() gives just the lines written since
    // the first.
    return std::exchange(lines, {});
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// One database server serves the whole suite, since starting one is slow, while the environment,
// the pools and the log handler are reset around each test. The pools are process-wide and made on
// first use, so without the reset a test would get a pool built from an earlier test's settings.
class Database : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = new testsupport::MariaDbServer(); }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }

  void SetUp() override {
    clearAll();
    // Drops pools left from before, so the first GetDB of the test reads the variables the test
    // sets.
    database::internal::resetForTesting();
    previous_ = platform::log::defaultHandler();
    platform::log::setDefault(capture_);
  }
  void TearDown() override {
    // Puts the earlier handler back, so later tests do not log into this fixture's capture.
    platform::log::setDefault(previous_);
    database::internal::resetForTesting();
    clearAll();
  }
  static void clearAll() {
    for (const char* v : MAIN_VARS) ::unsetenv(v);
    for (const char* v : READ_VARS) ::unsetenv(v);
  }
  // Sets the first `count` variables of a pool to values reaching the test server.
  static void setVars(const char* const (&names)[4], int count = 4, const std::string& url = "",
                      const std::string& schema = "basquin") {
    // Same order as the name arrays. With count 2 just the password and user are set, which leaves
    // the URL as the first missing variable.
    const std::string values[] = {db_->password(), db_->user(), url.empty() ? mysqltest::tcpUrl(*db_) : url,
                                  schema};
    for (int i = 0; i < count; ++i) ::setenv(names[i], values[i].c_str(), 1);
  }
  static std::string missing(const char* name) {
    // Compared as a whole with the service's message, so both must agree letter by letter.
    return std::string("enviroment variable ") + name + " is not set";
  }
  // The expected fallback line. reads is the number of reads sent to the main pool since the
  // previous such line, which is 1 for the first.
  static std::string fallback(const std::string& why, int reads = 1) {
    return "Error getting read DB, falling back to main. Error " + why +
           ". Reads sent to main since the last line: " + std::to_string(reads);
  }

  static testsupport::MariaDbServer* db_;
  std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
  std::shared_ptr<platform::log::Handler> previous_;
};
testsupport::MariaDbServer* Database::db_ = nullptr;

TEST_F(Database, MissingMainVariablesAreNamedInReadingOrderAndRetriedEachCall) {
  // In round `set` the first `set` variables have values, so MAIN_VARS[set] must be the one named:
  // round 0 expects the password, round 3 the schema.
  for (int set = 0; set < 4; ++set) {
    clearAll();
    setVars(MAIN_VARS, set);
    if (set == 2) ::setenv(MAIN_VARS[2], "", 1);  // empty counts as unset
    const std::string want = missing(MAIN_VARS[set]);
    EXPECT_EQ(database::GetDB(false).err.message(), want);
    EXPECT_EQ(run([] { return database::GetTx(); }).err.message(), want);
    EXPECT_EQ(run([] { return database::CheckDatabaseConnection(); }).message(), want);
  }
  // No reset since the failures above, so success here shows that a failed call is not remembered
  // and the variables are read again.
  setVars(MAIN_VARS);
  EXPECT_FALSE(database::GetDB(false).err);
  EXPECT_FALSE(run([] { return database::CheckDatabaseConnection(); }));
}

TEST_F(Database, ReadsFallBackToTheMainPoolWithOneLogLineAMinute) {
  setVars(MAIN_VARS);
  // Just the read password is set, so the read user, READ_VARS[1], is the variable named in the
  // log line.
  setVars(READ_VARS, 1);
  auto [main, err] = database::GetDB(false);
  ASSERT_FALSE(err);
  // The first of the 50 reads writes its line at once with a count of 1; the other 49 fall within
  // the same minute and add none.
  for (int i = 0; i < 50; ++i) {
    auto [pool, e] = database::GetDB(true);
    ASSERT_FALSE(e);
    // Equality here means the same underlying pool, not merely equal settings: the reads must not
    // open a second pool to the main database.
    EXPECT_TRUE(pool == main);
  }
  EXPECT_EQ(capture_->take(), std::vector<std::string>{fallback(missing(READ_VARS[1]))});
  auto [row, qerr] =
      run([&] { return database::GetDB(true).value.queryRow(platform::Context::background(), "SELECT 1"); });
  EXPECT_FALSE(qerr) << qerr.message();
}

TEST_F(Database, ReadPoolWorksWithoutTheMainVariablesWhileWritesFail) {
  setVars(READ_VARS);
  auto opened = database::GetDB(true);
  ASSERT_FALSE(opened.err);
  auto& pool = opened.value;
  // The read pool allows 20 connections and the main pool 10, so this number tells which of the
  // two was returned.
  EXPECT_EQ(pool.options().maxOpen, 20);
  auto [row, qerr] = run([&] { return pool.queryRow(platform::Context::background(), "SELECT 41 + ?", 1); });
  ASSERT_FALSE(qerr) << qerr.message();
  EXPECT_EQ(row.get<int>(0).value, 42);
  // The fallback goes one way: a missing main pool is an error even when the read pool works.
  EXPECT_EQ(run([] { return database::GetTx(); }).err.message(), missing(MAIN_VARS[0]));
  EXPECT_EQ(run([] { return database::CheckDatabaseConnection(); }).message(), missing(MAIN_VARS[0]));
  // No fallback line, because the reads had a pool of their own.
  EXPECT_TRUE(capture_->take().empty());
}

TEST_F(Database, UnusableSettingsAreErrorsAndReadsStillFallBack) {
  // Host and port alone, without the tcp(...) form around them, must be rejected with a message
  // naming the accepted forms.
  setVars(MAIN_VARS, 4, "127.0.0.1:" + std::to_string(db_->port()));  // no protocol
  auto [pool, err] = database::GetDB(false);
  EXPECT_NE(err.message().find("expected tcp(host:port) or unix(/path)"), std::string::npos) << err.message();

  clearAll();
  setVars(MAIN_VARS);
  // The variables are all present but the empty tls-ca value is refused, so the fallback also
  // covers settings that exist and cannot be used.
  setVars(READ_VARS, 4, "", "basquin?tls=false&tls-ca=");
  auto [read, rerr] = database::GetDB(true);
  EXPECT_FALSE(rerr);
  EXPECT_EQ(read.options().maxOpen, 10);  // the main pool
  EXPECT_EQ(capture_->take(),
            std::vector<std::string>{fallback("invalid value \"\" for database option \"tls-ca\"")});
}

TEST_F(Database, ReadsGoToTheMainPoolWhileTheReadDatabaseIsDownAndComeBackAfter) {
  // A second, independent server; no data is replicated. The test asks for @@port alone, which
  // tells the two servers apart.
  testsupport::MariaDbServer replica;
  setVars(MAIN_VARS);
  setVars(READ_VARS, 4, "tcp(127.0.0.1:" + std::to_string(replica.port()) + ")");
  testsupport::LogCapture logs;
  // the port of the server that answered a read; 0 when the read failed
  auto answeredBy = [] {
    auto [row, err] = run([] {
      return database::GetDB(true).value.queryRow(platform::Context::background(), "SELECT @@port");
    });
    // EXPECT and not ASSERT, because a failing ASSERT returns without a value and this lambda has
    // to return an int.
    EXPECT_FALSE(err) << err.message();
    return err ? 0 : row.get<int>(0).value;
  };
  // Makes sure the read pool is in use before the server stops; otherwise the later answers from
  // the main database would prove nothing.
  ASSERT_EQ(answeredBy(), replica.port());

  replica.stop();
  // the read that finds it gone and those after it: answered by the main database
  for (int i = 0; i < 5; ++i) EXPECT_EQ(answeredBy(), db_->port());
  auto warned = logs.withMessage("Read database unreachable, reads go to the main database");
  // Five reads went to the main database but one warning is expected, written at the first of
  // them, hence the count of 1 below.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].at("level"), "WARN");
  EXPECT_EQ(warned[0].at("reads_sent_to_main"), 1);
  EXPECT_FALSE(warned[0].at("error").as_string().empty());

  replica.start();
  int port = 0;
  // The return to the read database may take a while, so the loop asks every 100 ms for up to 15
  // s. It ends early once the replica's port answers; on a time-out the check after it fails with
  // the last port seen.
  for (auto until = std::chrono::steady_clock::now() + 15s;
       port != replica.port() && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms))
    port = answeredBy();
  EXPECT_EQ(port, replica.port());
  EXPECT_EQ(logs.withMessage("Read database answers again, reads go to it").size(), 1u);
  // the same pool all along, made once
  EXPECT_EQ(database::GetDB(true).value.options().maxOpen, 20);
}

TEST_F(Database, OptionsMeantForOtherClientsAreNamedOnceAndTheRestHonoured) {
  // A mix of options: parseTime and loc are expected in the warning, while collation and
  // readTimeout must be accepted without being named.
  setVars(MAIN_VARS, 4, "", "basquin?parseTime=true&loc=Local&collation=utf8mb4_bin&readTimeout=0");
  testsupport::LogCapture logs;
  // Three calls on one pool, to show that the warning is written once and not per call.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(run([] { return database::CheckDatabaseConnection(); }));
  auto [row, err] = run([] {
    return database::GetDB(false).value.queryRow(platform::Context::background(),
                                                 "SELECT @@collation_connection");
  });
  ASSERT_FALSE(err) << err.message();
  // Read back from the session, which shows that the collation took effect beside the ignored
  // options.
  EXPECT_EQ(row.get<std::string>(0).value, "utf8mb4_bin");
  auto warned = logs.withMessage("Database options without meaning for this client are ignored");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].at("level"), "WARN");
  EXPECT_EQ(warned[0].at("options"), "parseTime loc");
}

TEST_F(Database, RacingFirstCallersShareOnePoolOfEachKindWithTheirSettings) {
  setVars(MAIN_VARS);
  // The read pool reaches the same server through its Unix socket, so this test covers the second
  // address form as well as tcp.
  setVars(READ_VARS, 4, "unix(" + (db_->dir() / "mysqld.sock").string() + ")", "basquin?timeout=5s");
  // Sized before the threads start, so each thread writes to its own slot i and the vectors need
  // no lock; the results are read after the joins.
  std::vector<platform::mysql::Pool> mains(8), reads(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      mains[i] = database::GetDB(false).value;
      reads[i] = database::GetDB(true).value;
    });
  for (auto& t : threads) t.join();
  for (int i = 1; i < 8; ++i) {
    EXPECT_TRUE(mains[i] == mains[0]);
    EXPECT_TRUE(reads[i] == reads[0]);
  }
  // Two pools although both lead to the same server: reads and writes have separate connection
  // limits.
  EXPECT_FALSE(mains[0] == reads[0]);
  const auto& m = mains[0].options();
  const auto& r = reads[0].options();
  EXPECT_EQ(std::tie(m.maxOpen, m.maxIdle, m.maxLifetime),
            std::make_tuple(10, 10, std::chrono::milliseconds(180s)));
  EXPECT_EQ(std::tie(r.maxOpen, r.maxIdle, r.maxLifetime),
            std::make_tuple(20, 20, std::chrono::milliseconds(180s)));
  // An empty log shows that no racing caller was sent to the main pool while the read pool was
  // being made.
  EXPECT_TRUE(capture_->take().empty());

  // A transaction on the main pool, visible through the read pool once committed.
  db_->sql("CREATE TABLE IF NOT EXISTS notes (id INT PRIMARY KEY);");
  // The checks inside are EXPECT, because ASSERT uses a plain return, which a coroutine does not
  // allow.
  run([&]() -> asio::awaitable<void> {
    const auto& ctx = platform::Context::background();
    EXPECT_FALSE(co_await database::CheckDatabaseConnection(ctx));
    auto [tx, err] = co_await database::GetTx(ctx);
    EXPECT_FALSE(err) << err.message();
    EXPECT_FALSE((co_await tx.exec(ctx, "INSERT INTO notes VALUES (?)", 5)).err);
    EXPECT_FALSE(co_await tx.commit(ctx));
    // Runs on another pool and so on another connection, which can see the row because the commit
    // came first. The count is 1 since id is the primary key.
    auto [row, qerr] =
        co_await database::GetDB(true).value.queryRow(ctx, "SELECT COUNT(*) FROM notes WHERE id = ?", 5);
    EXPECT_FALSE(qerr) << qerr.message();
    EXPECT_EQ(row.get<int>(0).value, 1);
  });
}

}  // namespace
