// Pools and transactions against a real mariadbd.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <limits>
#include <mutex>
#include <set>

#include "integration/mysql_test_util.hpp"
#include "platform/mysql/mysql.hpp"
#include "support/coro.hpp"

namespace {
namespace asio = boost::asio;
using namespace platform::mysql;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using mysqltest::configFor;
using mysqltest::run;
using platform::Context;

using testsupport::sleepFor;

// A context whose deadline keeps a faulty pool from hanging the test.
Context guarded(std::chrono::seconds s = 20s) {
  // The deadline counts from this call, so build a new context for each operation instead of
  // sharing one across a long test.
  return Context::background().withDeadline(Context::Clock::now() + s);
}

// The server gives each connection its own id, so equal results mean that the pool used the same
// connection again.
asio::awaitable<int64_t> connectionId(const Pool& pool) {
  auto [row, err] = co_await pool.queryRow(guarded(), "SELECT CONNECTION_ID()");
  EXPECT_FALSE(err) << err.message();
  // A failed query gives a row without columns. The -1 then stands in for the id, and the
  // expectation above has already failed.
  co_return row.size() ? row.get<int64_t>(0).value : -1;
}

// The tests share one server, started once for the suite, while each makes its own pool. Tables
// and server counters outlast a test, so every test that needs a table creates one under its own
// name.
class MysqlPool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = new testsupport::MariaDbServer(); }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  static testsupport::MariaDbServer& db() { return *db_; }
  static Pool pool(PoolOptions options = {}, const std::string& schemaOptions = "") {
    return Pool::create(configFor(db(), schemaOptions), options);
  }
  static int64_t globalStatus(const std::string& name) {
    // The client prints name, tab, value. From "Com_stmt_prepare\t12\n" the part after the tab is
    // "12\n", and stoll stops at the line end. An unknown name prints no row, and stoll throws on
    // the empty text.
    std::string out = db().sql("SHOW GLOBAL STATUS LIKE '" + name + "';");
    return std::stoll(out.substr(out.find('\t') + 1));
  }
  static testsupport::MariaDbServer* db_;
};
testsupport::MariaDbServer* MysqlPool::db_ = nullptr;

TEST_F(MysqlPool, ParametersOfEveryKindAndNullsRoundTrip) {
  db().sql(
      "CREATE TABLE kinds (id BIGINT AUTO_INCREMENT PRIMARY KEY, i BIGINT NULL, u BIGINT UNSIGNED NULL, "
      "d DOUBLE NULL, b TINYINT(1) NULL, t VARCHAR(200) NULL, y VARBINARY(200) NULL, m DECIMAL(10,2) NULL, "
      "w DATETIME NULL, f FLOAT NULL) DEFAULT CHARSET=utf8mb4;");
  Pool p = pool();
  // Spliced into the statement, this would end the string early and drop the table. Bound as a
  // parameter it must come back unchanged, as must the characters outside ASCII.
  const std::string text = "it's \"quoted\"; DROP TABLE kinds; -- é✓";
  // The length is given because the data starts with a zero byte, where a plain C string would
  // end.
  const std::string bytes("\0\x01\xff'\\", 5);
  run([&]() -> asio::awaitable<void> {
    const std::string insert =
        "INSERT INTO kinds (i, u, d, b, t, y, m, w, f) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
    // The largest uint64_t does not fit a signed BIGINT, so it shows that the sign is handled on
    // both ways. 2.5 and 0.25 are exact in binary, so they can be compared with == below.
    auto [first, err1] =
        co_await p.exec(guarded(), insert, int64_t{-5}, std::numeric_limits<uint64_t>::max(), 2.5, true, text,
                        Bytes(bytes), "12.50", "2024-05-01 10:00:00", 0.25f);
    EXPECT_FALSE(err1) << err1.message();
    EXPECT_EQ(first.rowsAffected, 1u);
    EXPECT_EQ(first.lastInsertId, 1u);
    // nullopt, an empty optional of a type, nullptr and a null char pointer must all be stored as
    // NULL.
    auto [second, err2] = co_await p.exec(guarded(), insert, std::nullopt, std::optional<uint64_t>(), nullptr,
                                          std::optional<bool>(), static_cast<const char*>(nullptr),
                                          std::optional<Bytes>(), std::nullopt, std::nullopt, std::nullopt);
    EXPECT_FALSE(err2) << err2.message();
    EXPECT_EQ(second.lastInsertId, 2u);

    auto [rows, err3] = co_await p.query(
        guarded(), "SELECT i, u, d, b, t, y, m, w, f FROM kinds WHERE id >= ? ORDER BY id", 1);
    EXPECT_FALSE(err3) << err3.message();
    EXPECT_EQ(rows.size(), 2u);
    // A failing ASSERT does a plain return, which a coroutine does not allow. An EXPECT followed
    // by co_return keeps the code below from indexing missing rows.
    if (rows.size() != 2) co_return;
    const Row& r = rows[0];
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0, f = 0;
    bool b = false;
    std::string t, y, m, w;
    // scan fills its targets in column order. The DECIMAL and the DATETIME are read as text, and
    // the FLOAT widens to double.
    EXPECT_FALSE(r.scan(i, u, d, b, t, y, m, w, f));
    EXPECT_EQ(i, -5);
    EXPECT_EQ(u, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(d, 2.5);
    EXPECT_TRUE(b);
    EXPECT_EQ(t, text);
    EXPECT_EQ(y, bytes);
    EXPECT_EQ(m, "12.50");
    EXPECT_EQ(w, "2024-05-01 10:00:00");
    EXPECT_EQ(f, 0.25);
    const auto& cols = rows.columns();
    EXPECT_EQ(cols[0].name, "i");
    // The type comes from the column and not from the C++ variable that reads it, so BIGINT is
    // integer and VARBINARY is bytes, apart from text.
    EXPECT_EQ(cols[0].type, ColumnType::integer);
    EXPECT_TRUE(cols[1].isUnsigned);
    EXPECT_EQ(cols[2].type, ColumnType::real);
    EXPECT_EQ(cols[4].type, ColumnType::text);
    EXPECT_EQ(cols[5].type, ColumnType::bytes);
    EXPECT_EQ(cols[6].type, ColumnType::decimal);
    EXPECT_EQ(cols[7].type, ColumnType::temporal);

    const Row& n = rows[1];
    for (size_t c = 0; c < n.size(); ++c) EXPECT_TRUE(n.isNull(c)) << c;
    // The targets start with values, so finding them empty afterwards shows that scan cleared them
    // and did not merely skip the NULLs.
    std::optional<int64_t> oi = 1;
    std::optional<std::string> ot = "x";
    std::optional<double> od = 1;
    EXPECT_FALSE(n.get<std::optional<int64_t>>(0).err);
    EXPECT_FALSE(n.scan(oi, oi, od, oi, ot, ot, ot, ot, od));
    EXPECT_EQ(oi, std::nullopt);
    EXPECT_EQ(ot, std::nullopt);
    auto nullAsText = n.get<std::string>(4);
    // NULL has no plain std::string form, so reading it as one is a conversion error, and the
    // message names the column. Callers that expect NULL must ask for an optional.
    EXPECT_TRUE(nullAsText.err.is(errc::conversion));
    EXPECT_NE(nullAsText.err.message().find("(\"t\")"), std::string::npos) << nullAsText.err.message();
  });
  EXPECT_EQ(db().sql("SELECT COUNT(*) FROM kinds;"), "2\n");  // the text was data, not SQL
}

TEST_F(MysqlPool, NoRowsAndStatementErrorsKeepTheirIdentity) {
  db().sql("CREATE TABLE people (id INT PRIMARY KEY, name VARCHAR(50));");
  Pool p = pool();
  run([&]() -> asio::awaitable<void> {
    auto [row, err] = co_await p.queryRow(guarded(), "SELECT name FROM people WHERE id = ?", 404);
    // An empty result is an error for queryRow. It can be recognised by the errc value or by the
    // code of noRows().
    EXPECT_TRUE(err.is(errc::no_rows));
    EXPECT_TRUE(err.is(noRows().code()));
    EXPECT_EQ(err.message(), "no rows in result set");

    EXPECT_FALSE((co_await p.exec(guarded(), "INSERT INTO people VALUES (?, ?)", 1, "Ann")).err);
    auto dup = co_await p.exec(guarded(), "INSERT INTO people VALUES (?, ?)", 1, "Bob");
    // Server errors keep their number as the code: 1062 is a duplicate key and 1064 below a syntax
    // error. Callers can test for the number without reading the message.
    EXPECT_TRUE(dup.err.is(serverError(1062))) << dup.err.message();
    EXPECT_NE(dup.err.message().find("Duplicate entry"), std::string::npos);

    auto syntax = co_await p.query(guarded(), "SELEC name FROM people");
    EXPECT_TRUE(syntax.err.is(serverError(1064))) << syntax.err.message();

    // Two placeholders and one argument. This is reported as an argument error and not under a
    // server number.
    auto missing = co_await p.query(guarded(), "SELECT name FROM people WHERE id = ? AND name = ?", 1);
    EXPECT_TRUE(missing.err.is(errc::arguments)) << missing.err.message();

    // The connection is still good after each of those.
    auto [name, err2] = co_await p.queryRow(guarded(), "SELECT name FROM people WHERE id = ?", 1);
    EXPECT_FALSE(err2) << err2.message();
    EXPECT_EQ(name.get<std::string>(0).value, "Ann");
  });
}

TEST_F(MysqlPool, TransactionsCommitRollBackAndRollBackWhenDropped) {
  db().sql("CREATE TABLE ledger (id INT PRIMARY KEY) ENGINE=InnoDB;");
  Pool p = pool(
      {.maxOpen = 1, .maxIdle = 1});  // a connection kept by a finished transaction would hang the next call
  run([&]() -> asio::awaitable<void> {
    {
      auto [tx, err] = co_await p.begin(guarded());
      EXPECT_FALSE(err) << err.message();
      EXPECT_FALSE((co_await tx.exec(guarded(), "INSERT INTO ledger VALUES (?)", 1)).err);
      auto [inside, e2] = co_await tx.queryRow(guarded(), "SELECT COUNT(*) FROM ledger");
      // The transaction sees its own insert before it is committed.
      EXPECT_EQ(inside.get<int>(0).value, 1);
      EXPECT_FALSE(co_await tx.commit(guarded()));
      // A finished transaction refuses everything with tx_done, a second commit included. Had the
      // insert of 9 got through, it would show up in the final query.
      EXPECT_TRUE((co_await tx.commit(guarded())).is(errc::tx_done));
      EXPECT_TRUE((co_await tx.exec(guarded(), "INSERT INTO ledger VALUES (?)", 9)).err.is(errc::tx_done));
    }
    {
      auto [tx, err] = co_await p.begin(guarded());
      EXPECT_FALSE((co_await tx.exec(guarded(), "INSERT INTO ledger VALUES (?)", 2)).err);
      EXPECT_FALSE(co_await tx.rollback(guarded()));
    }
    {
      auto [tx, err] = co_await p.begin(guarded());
      EXPECT_FALSE((co_await tx.exec(guarded(), "INSERT INTO ledger VALUES (?)", 3)).err);
      // dropped here without commit
    }
    // Only id 1 may remain: 2 was rolled back, 3 was dropped without a commit and 9 was refused.
    // With a single connection this query also needs the dropped transaction to have given its
    // connection back.
    auto [rows, err] = co_await p.query(guarded(), "SELECT id FROM ledger ORDER BY id");
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(rows.size(), 1u);
    if (rows.size() == 1) {
      EXPECT_EQ(rows[0].get<int>(0).value, 1);
    }
  });
}

TEST_F(MysqlPool, MaxOpenIsRespectedByFiftyConcurrentCallersOnStrands) {
  Pool p = pool({.maxOpen = 5, .maxIdle = 5});
  std::mutex m;
  std::set<int64_t> ids;
  int failures = 0;
  asio::io_context io;
  for (int i = 0; i < 50; ++i) {
    asio::co_spawn(
        asio::make_strand(io),
        [&]() -> asio::awaitable<void> {
          // The sleep keeps each connection busy for 20 ms, so the 50 callers overlap and most of
          // them have to queue for the 5 connections.
          auto [row, err] = co_await p.queryRow(guarded(), "SELECT CONNECTION_ID(), SLEEP(0.02)");
          // Each coroutine has its own strand, so several can get here at once on different
          // threads. There is no co_await while the lock is held.
          std::lock_guard lock(m);
          if (err)
            ++failures;
          else
            ids.insert(row.get<int64_t>(0).value);
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  // The threads start after all the coroutines are queued, so run() cannot return early for lack
  // of work.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(ids.size(), 5u);
  PoolStats s = p.stats();
  // No more than five connections were ever opened, so none was thrown away and replaced under
  // load.
  EXPECT_LE(s.opened, 5u);
  EXPECT_GT(s.waits, 0u);
  // Once all callers are done, every connection is back: five open, five idle and nobody waiting.
  EXPECT_EQ(s.open, 5);
  EXPECT_EQ(s.idle, 5);
  EXPECT_EQ(s.waiting, 0);
}

TEST_F(MysqlPool, CancellationAndDeadlinesEndWaitsWithoutLosingConnections) {
  Pool p = pool({.maxOpen = 1, .maxIdle = 1});
  run([&]() -> asio::awaitable<void> {
    auto [tx, err] = co_await p.begin(guarded());  // holds the only connection
    EXPECT_FALSE(err);

    // Waiting for a connection: cancelled by the caller, then ended by a deadline.
    auto cancelled = co_await (p.query(guarded(), "SELECT 1") || sleepFor(100ms));
    // Index 1 means that the sleep finished first. The || operator then cancels the other side,
    // here a query still waiting for a connection.
    EXPECT_EQ(cancelled.index(), 1u);
    auto late =
        co_await p.query(Context::background().withDeadline(Context::Clock::now() + 100ms), "SELECT 1");
    EXPECT_TRUE(late.err.is(asio::error::timed_out)) << late.err.message();
    // Neither the cancelled call nor the late one may stay in the queue, where a freed connection
    // could be handed to a caller that is gone.
    EXPECT_EQ(p.stats().waiting, 0);
    EXPECT_FALSE(co_await tx.commit(guarded()));

    // A running statement: the caller is answered at once, the connection finishes and is reused.
    auto start = std::chrono::steady_clock::now();
    auto running = co_await (p.query(guarded(), "SELECT SLEEP(1)") || sleepFor(100ms));
    EXPECT_EQ(running.index(), 1u);
    // The statement sleeps for 1 s, so an answer in under 900 ms shows that the caller did not
    // wait for it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
    // With one connection allowed, this query can run only once the abandoned SLEEP has ended.
    auto [row, err2] = co_await p.queryRow(guarded(), "SELECT 2");
    EXPECT_FALSE(err2) << err2.message();
    // Still the first connection: cancelling a statement did not cost the pool a new one.
    EXPECT_EQ(p.stats().opened, 1u);

    // A cancelled statement inside a transaction leaves only rollback.
    auto [tx2, err3] = co_await p.begin(guarded());
    auto inTx = co_await (tx2.query(guarded(), "SELECT SLEEP(0.5)") || sleepFor(50ms));
    EXPECT_EQ(inTx.index(), 1u);
    // Longer than the 0.5 s statement, so it is over by now. The refusal below therefore comes
    // from the state of the transaction and not from a busy connection.
    co_await sleepFor(700ms);
    EXPECT_TRUE((co_await tx2.exec(guarded(), "SELECT 1")).err.is(errc::tx_abandoned));
    EXPECT_FALSE(co_await tx2.rollback(guarded()));
    // Works only if the rollback returned the single connection to the pool.
    EXPECT_FALSE((co_await p.queryRow(guarded(), "SELECT 3")).err);
  });
}

TEST_F(MysqlPool, ConnectionsOlderThanTheLifetimeAreReplaced) {
  Pool p = pool({.maxOpen = 2, .maxIdle = 2, .maxLifetime = 1s});
  run([&]() -> asio::awaitable<void> {
    int64_t first = co_await connectionId(p);
    EXPECT_EQ(co_await connectionId(p), first);  // reused while young
    // 100 ms past the lifetime of 1 s, so the first connection is too old for the next call.
    co_await sleepFor(1100ms);
    int64_t later = co_await connectionId(p);
    EXPECT_NE(later, first);
    // The replacement has a lifetime of its own and is reused while it is young.
    EXPECT_EQ(co_await connectionId(p), later);
  });
}

TEST_F(MysqlPool, StatementCachePreparesOncePerConnection) {
  // Runs once with a cache of 64 statements and once with 0, the second to show what happens
  // without one.
  for (size_t cache : {size_t{64}, size_t{0}}) {
    // One connection, because the cache belongs to a connection: with more, each could prepare the
    // statement once and the count would vary.
    Pool p = pool({.maxOpen = 1, .statementCache = cache});
    // The counter covers the whole server since it started, earlier tests included, so only the
    // difference means anything.
    int64_t before = globalStatus("Com_stmt_prepare");
    run([&]() -> asio::awaitable<void> {
      for (int i = 0; i < 10; ++i) EXPECT_FALSE((co_await p.queryRow(guarded(), "SELECT ? + 1", i)).err);
    });
    // The SQL text is the same in all ten calls and only the argument changes. With the cache it
    // is prepared once, without it ten times.
    EXPECT_EQ(globalStatus("Com_stmt_prepare") - before, cache ? 1 : 10) << "cache " << cache;
  }
}

TEST_F(MysqlPool, UnixSocketAndAPasswordWithSeparatorCharacters) {
  // Full of characters that separate the parts of a URL, so it arrives whole only if it is never
  // parsed as part of one. It has no single quote, which would end the SQL string below.
  const std::string password = "p@ss:w/rd?#&x=1";
  db().sql("CREATE USER 'odd'@'127.0.0.1' IDENTIFIED BY '" + password +
           "'; GRANT ALL ON basquin.* TO 'odd'@'127.0.0.1';");
  auto [tcp, e1] = makeConfig("odd", password, mysqltest::tcpUrl(db()), "basquin");
  auto [unix, e2] =
      makeConfig("root", "root", "unix(" + (db().dir() / "mysqld.sock").string() + ")", "basquin");
  ASSERT_FALSE(e1);
  ASSERT_FALSE(e2);
  for (const ConnectConfig& config : {tcp, unix}) {
    Pool p = Pool::create(config, {});
    auto [row, err] = run([&]() { return p.queryRow(guarded(), "SELECT CURRENT_USER(), DATABASE()"); });
    ASSERT_FALSE(err) << err.message();
    // CURRENT_USER() names the account that the server matched. A connection through the socket
    // counts as localhost, the TCP one as 127.0.0.1.
    EXPECT_EQ(row.get<std::string>(0).value, config.user == "odd" ? "odd@127.0.0.1" : "root@localhost");
    EXPECT_EQ(row.get<std::string>(1).value, "basquin");
  }
}

TEST_F(MysqlPool, PingAndUnreachableServer) {
  EXPECT_FALSE(run([&] { return pool().ping(guarded()); }));
  auto config = configFor(db());
  // A port just reported free, where no server is expected to answer.
  config.address.port = static_cast<uint16_t>(testsupport::freePort());
  Pool nowhere = Pool::create(config, {});
  platform::Error err = run([&] { return nowhere.ping(guarded()); });
  // The client library reports a failed connection as 2002 or 2003, so either is accepted.
  EXPECT_TRUE(err.is(serverError(2002)) || err.is(serverError(2003))) << err.message();
  // A failed attempt to connect must not be counted as open, or it would use up one of the allowed
  // places for good.
  EXPECT_EQ(nowhere.stats().open, 0);
  // A default-constructed Pool has no server behind it, and using it gives an error value.
  EXPECT_TRUE(run([] { return Pool().ping(guarded()); }).is(errc::empty_handle));
}

TEST_F(MysqlPool, ConnectionsHandedToIoThreadsStayWithTheThreadThatUsesThem) {
  std::array<asio::io_context, 2> lanes{asio::io_context(1), asio::io_context(1)};
  // Without these guards run() would return as soon as a thread had nothing to do, before the pool
  // hands it any work.
  auto guards = std::array{asio::make_work_guard(lanes[0]), asio::make_work_guard(lanes[1])};
  std::vector<std::thread> threads;
  for (auto& l : lanes) threads.emplace_back([&l] { l.run(); });
  // Has to come before the pool is made, which takes the threads named at that moment. That is why
  // the setting can be cleared right after.
  driveConnectionsOn({&lanes[0], &lanes[1]});
  {
    Pool p = pool({.maxOpen = 3, .maxIdle = 3});
    driveConnectionsOn({});  // later pools (other tests') go back to the loop thread
    EXPECT_EQ(p.options().maxOpen, 3);
    // Each thread keeps to its own share: the connections one thread's callers see are never another's.
    auto idsOn = [&](asio::io_context& lane) {
      auto callers = [&]() -> asio::awaitable<std::set<int64_t>> {
        std::set<int64_t> ids;
        for (int i = 0; i < 4; ++i) {
          // Both queries run at once, so a thread that owns two connections shows both ids, while
          // one that owns a single connection makes them take turns.
          auto both = co_await (connectionId(p) && connectionId(p));
          ids.insert(std::get<0>(both));
          ids.insert(std::get<1>(both));
        }
        // Transactions must keep to the thread's share as well, so their connection id goes into
        // the same set.
        auto [tx, err] = co_await p.begin(guarded());
        EXPECT_FALSE(err) << err.message();
        auto [row, rowErr] = co_await tx.queryRow(guarded(), "SELECT CONNECTION_ID()");
        EXPECT_FALSE(rowErr) << rowErr.message();
        ids.insert(row.get<int64_t>(0).value);
        EXPECT_FALSE(co_await tx.commit(guarded()));
        co_return ids;
      };
      // get() blocks the test's thread while the lane's own thread does the work. It also keeps
      // `callers` alive until the coroutine, which uses its captures, has finished.
      return asio::co_spawn(lane, callers(), asio::use_future).get();
    };
    std::set<int64_t> first = idsOn(lanes[0]), second = idsOn(lanes[1]);
    EXPECT_EQ(first.size(), 2u);  // the larger share: two of the three
    EXPECT_EQ(second.size(), 1u);
    for (int64_t id : second) EXPECT_FALSE(first.contains(id));
    // A caller on neither thread is served by the shares in turn.
    std::set<int64_t> outside;
    // run() is called on the test's thread, which is neither lane. Four calls in turn must reach
    // at least two connections.
    for (int i = 0; i < 4; ++i) outside.insert(run([&] { return connectionId(p); }));
    EXPECT_GE(outside.size(), 2u);
    PoolStats s = p.stats();
    EXPECT_EQ(s.open, 3);
    EXPECT_EQ(s.idle, 3);
  }
  // The pool's last connections close on their threads; a close that hangs does not hang the test.
  for (auto& g : guards) g.reset();
  // The guards are gone, so each run() ends once its connections have closed. The wait is limited
  // to 5 s.
  auto until = std::chrono::steady_clock::now() + 5s;
  while ((!lanes[0].stopped() || !lanes[1].stopped()) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  // stop() makes run() return even with work left, so the joins below cannot block.
  for (auto& l : lanes) l.stop();
  for (auto& t : threads) t.join();
}

// Last: it restarts the shared server.
TEST_F(MysqlPool, ServerRestartFailsCallsThenNewConnectionsRecover) {
  Pool p = pool({.maxOpen = 3, .maxIdle = 3});
  auto fill = [&]() -> asio::awaitable<void> {
    // Three queries that overlap are needed to open three connections. One after another they
    // would share a single one.
    co_await (p.query(guarded(), "SELECT SLEEP(0.05)") && p.query(guarded(), "SELECT SLEEP(0.05)") &&
              p.query(guarded(), "SELECT SLEEP(0.05)"));
  };
  run(fill);
  EXPECT_EQ(p.stats().idle, 3);
  // The three idle connections are now dead, but the pool has not used them since and has to find
  // that out from the next calls.
  db().stop();
  auto down = run([&] { return p.query(guarded(), "SELECT 1"); });
  EXPECT_TRUE(down.err);
  // A lost connection is reported in the same category as errors from the server itself.
  EXPECT_EQ(down.err.code().category(), serverCategory()) << down.err.message();
  EXPECT_TRUE(run([&] { return p.ping(guarded()); }));
  db().start();
  // The first call after the restart must succeed without a retry by the test, so the pool has to
  // get past any dead connection by itself.
  auto up = run([&] { return p.queryRow(guarded(), "SELECT 7"); });
  ASSERT_FALSE(up.err) << up.err.message();
  EXPECT_EQ(up.value.get<int>(0).value, 7);
  // Dead connections must leave the count as new ones are opened, or the limit of three would be
  // passed.
  EXPECT_LE(p.stats().open, 3);
}

}  // namespace
