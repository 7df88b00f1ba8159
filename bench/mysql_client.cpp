// Primary-key SELECT throughput of the pool (50 coroutines, non-blocking connections on the database loop)
// against 50 threads each blocking in Connector/C on a connection of its own, in the same run against the
// same local mariadbd (started here), and the ping round trip of both.
#include <mysql.h>
#include <sys/resource.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/mysql/mysql.hpp"
#include "support/bench.hpp"
#include "support/servers.hpp"

namespace {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kConcurrency = 50;
constexpr int kRows = 1000;
constexpr auto kWindow = 1500ms;
constexpr int kRounds = 5;
const char* const kQuery = "SELECT id, name FROM bench WHERE id = ?";

// A throw-away mariadbd with a table of kRows rows; the modes below hold up to 220 connections at once.
struct Server {
  testsupport::MariaDbServer db{testsupport::MariaDbOptions{{"--max-connections=500"}}};
  Server() {
    db.sql(
        fmt::format("CREATE TABLE bench (id INT PRIMARY KEY, name VARCHAR(50) NOT NULL); INSERT INTO bench "
                    "SELECT seq, CONCAT('name-', seq) FROM seq_1_to_{};",
                    kRows));
  }
  int port() const { return db.port(); }
};

// Runs `start` (which sets callers going that count into `done` until `stop`), waits for the warm-up, then
// gives the completions per second over one measuring window.
struct Sample {
  double qps = 0;
  double cpuMicrosPerQuery = 0;  // this process's CPU time (all threads) per query: less noisy than rates
};

double cpuMicros() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

template <class Start, class Join>
Sample measure(std::atomic<bool>& stop, std::atomic<uint64_t>& done, Start start, Join join) {
  stop = false;
  done = 0;
  start();
  std::this_thread::sleep_for(300ms);  // connections opened, statements prepared
  uint64_t first = done.load();
  double cpu0 = cpuMicros();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(kWindow);
  uint64_t last = done.load();
  double cpu1 = cpuMicros();
  auto t1 = Clock::now();
  stop = true;
  join();
  double n = static_cast<double>(last - first);
  return {n / std::chrono::duration<double>(t1 - t0).count(), n > 0 ? (cpu1 - cpu0) / n : 0};
}

std::atomic<uint64_t> errors{0};

// kConcurrency coroutines on strands of a loop run by `threads` threads, each querying random keys.
Sample runCoroutines(int threads, const std::function<asio::awaitable<void>(int key)>& query) {
  asio::io_context io;
  std::atomic<bool> stop;
  std::atomic<uint64_t> done;
  std::vector<std::thread> workers;
  return measure(
      stop, done,
      [&] {
        for (int c = 0; c < kConcurrency; ++c) {
          asio::co_spawn(
              asio::make_strand(io),
              [&, c]() -> asio::awaitable<void> {
                std::minstd_rand rng(c + 1);
                while (!stop.load(std::memory_order_relaxed)) {
                  co_await query(static_cast<int>(rng() % kRows) + 1);
                  done.fetch_add(1, std::memory_order_relaxed);
                }
              },
              asio::detached);
        }
        for (int i = 0; i < threads; ++i) workers.emplace_back([&] { io.run(); });
      },
      [&] {
        for (auto& t : workers) t.join();
      });
}

Sample runPool(const platform::mysql::Pool& pool, int threads) {
  return runCoroutines(threads, [&pool](int key) -> asio::awaitable<void> {
    auto [row, err] = co_await pool.queryRow(platform::Context::background(), kQuery, key);
    int id = 0;
    std::string name;
    if (err || row.scan(id, name)) ++errors;
  });
}

MYSQL* blockingConnect(int port) {
  MYSQL* m = mysql_init(nullptr);
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  if (!mysql_real_connect(m, "127.0.0.1", "root", "root", "basquin", port, nullptr, 0))
    throw std::runtime_error(mysql_error(m));
  return m;
}

// One blocking connection with the statement prepared once.
struct BlockingClient {
  explicit BlockingClient(int port) : mysql(blockingConnect(port)), stmt(mysql_stmt_init(mysql)) {
    if (mysql_stmt_prepare(stmt, kQuery, std::strlen(kQuery)))
      throw std::runtime_error(mysql_stmt_error(stmt));
    param.buffer_type = MYSQL_TYPE_LONG;
    param.buffer = &key;
    result[0].buffer_type = MYSQL_TYPE_LONG;
    result[0].buffer = &id;
    result[1].buffer_type = MYSQL_TYPE_STRING;
    result[1].buffer = name;
    result[1].buffer_length = sizeof name;
    result[1].length = &nameLength;
    mysql_stmt_bind_param(stmt, &param);
    mysql_stmt_bind_result(stmt, result);
  }
  ~BlockingClient() {
    mysql_stmt_close(stmt);
    mysql_close(mysql);
  }
  std::string query(int k) {
    key = k;
    bool ok =
        mysql_stmt_execute(stmt) == 0 && mysql_stmt_store_result(stmt) == 0 && mysql_stmt_fetch(stmt) == 0;
    std::string copy(name, nameLength);  // the pool hands out owned rows; do the same work
    mysql_stmt_free_result(stmt);
    if (!ok) ++errors;
    return copy;
  }
  MYSQL* mysql;
  MYSQL_STMT* stmt;
  int key = 0, id = 0;
  char name[64];
  unsigned long nameLength = 0;
  MYSQL_BIND param{}, result[2]{};
};

// 50 threads, each blocking on its own connection: the client library at its plainest.
Sample runBlockingThreads(int port) {
  std::atomic<bool> stop;
  std::atomic<uint64_t> done;
  std::vector<std::thread> threads;
  return measure(
      stop, done,
      [&] {
        for (int c = 0; c < kConcurrency; ++c) {
          threads.emplace_back([&, c] {
            BlockingClient client(port);
            std::minstd_rand rng(c + 1);
            while (!stop.load(std::memory_order_relaxed)) {
              client.query(static_cast<int>(rng() % kRows) + 1);
              done.fetch_add(1, std::memory_order_relaxed);
            }
          });
        }
      },
      [&] {
        for (auto& t : threads) t.join();
      });
}

// The other way to keep I/O threads free: coroutines hand each query to a pool of blocking threads, one per
// connection, and are resumed with the answer.
Sample runBlockingPool(int port, int threads) {
  asio::thread_pool blocking(kConcurrency);
  std::mutex mutex;
  std::vector<std::unique_ptr<BlockingClient>> clients;
  for (int c = 0; c < kConcurrency; ++c) clients.push_back(std::make_unique<BlockingClient>(port));
  std::vector<BlockingClient*> free;
  for (auto& c : clients) free.push_back(c.get());
  Sample rate = runCoroutines(threads, [&](int key) -> asio::awaitable<void> {
    // Named: GCC 12 destroys a lambda temporary of a co_await expression twice.
    auto onBlockingThread = [&]() -> asio::awaitable<std::string> {
      BlockingClient* client;
      {
        std::lock_guard lock(mutex);
        client = free.back();
        free.pop_back();
      }
      std::string n = client->query(key);
      std::lock_guard lock(mutex);
      free.push_back(client);
      co_return n;
    };
    co_await asio::co_spawn(blocking, onBlockingThread, asio::use_awaitable);
  });
  blocking.join();
  return rate;
}

double poolPingMicros(const platform::mysql::Pool& pool, int count) {
  asio::io_context io;
  auto f = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<double> {
        co_await pool.ping(platform::Context::background());
        auto t0 = Clock::now();
        for (int i = 0; i < count; ++i) co_await pool.ping(platform::Context::background());
        co_return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / count;
      },
      asio::use_future);
  io.run();
  return f.get();
}

double blockingPingMicros(MYSQL* m, int count) {
  auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) mysql_ping(m);
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / count;
}

}  // namespace

int main() {
  mysql_library_init(0, nullptr, nullptr);
  Server server;
  auto [config, err] =
      platform::mysql::makeConfig("root", "root", fmt::format("tcp(127.0.0.1:{})", server.port()), "basquin");
  if (err) throw std::runtime_error(err.message());
  int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  fmt::print("primary-key SELECT, {} concurrent callers, {} rounds of {} s, {} I/O threads for coroutines\n",
             kConcurrency, kRounds, std::chrono::duration<double>(kWindow).count(), threads);

  using Options = platform::mysql::PoolOptions;
  auto poolA = platform::mysql::Pool::create(config, Options{.maxOpen = 50, .maxIdle = 50});
  auto poolB = platform::mysql::Pool::create(config, Options{.maxOpen = 20, .maxIdle = 20});
  auto poolC =
      platform::mysql::Pool::create(config, Options{.maxOpen = 50, .maxIdle = 50, .statementCache = 0});
  struct Mode {
    std::string name;
    std::function<Sample()> run;
    std::vector<double> rates, cpu;
  };
  std::vector<Mode> modes = {
      {"blocking Connector/C, 50 threads (baseline)", [&] { return runBlockingThreads(server.port()); }},
      {"blocking pool: coroutines + 50 blocking threads",
       [&] { return runBlockingPool(server.port(), threads); }},
      {"this pool, 50 connections, statement cache", [&] { return runPool(poolA, threads); }},
      {"this pool, 20 connections (read pool), cache", [&] { return runPool(poolB, threads); }},
      {"this pool, 50 connections, no statement cache", [&] { return runPool(poolC, threads); }},
  };
  // Short rounds, alternating, so a noisy neighbour on the machine weighs on every mode alike.
  for (int round = 0; round < kRounds; ++round) {
    for (auto& m : modes) {
      Sample s = m.run();
      m.rates.push_back(s.qps);
      m.cpu.push_back(s.cpuMicrosPerQuery);
    }
  }
  double base = bench::median(modes[0].rates);
  fmt::print("\nmedians: queries per second, ratio to the baseline, client CPU per query\n");
  for (const auto& m : modes)
    fmt::print("  {:<50} {:>8.0f} q/s  {:.2f}  {:6.1f} us\n", m.name, bench::median(m.rates),
               bench::median(m.rates) / base, bench::median(m.cpu));
  if (errors) fmt::print("  errors: {}\n", errors.load());

  auto pingPool = platform::mysql::Pool::create(config, Options{.maxOpen = 1, .maxIdle = 1});
  MYSQL* pingConn = blockingConnect(server.port());
  std::vector<double> poolPings, blockingPings;
  for (int round = 0; round < kRounds; ++round) {
    poolPings.push_back(poolPingMicros(pingPool, 500));
    blockingPings.push_back(blockingPingMicros(pingConn, 500));
  }
  mysql_close(pingConn);
  fmt::print("ping round trip (median): this pool {:.1f} us, blocking {:.1f} us, ratio {:.2f}\n",
             bench::median(poolPings), bench::median(blockingPings),
             bench::median(poolPings) / bench::median(blockingPings));
  return 0;
}
