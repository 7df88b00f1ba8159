// GET /health of the built service (global limiter pipeline, Redis PING, main-pool ping, behind HTTP)
// against a baseline doing the same store work per operation with the platform clients directly and no
// HTTP: one pipeline of INCRBYFLOAT/EXPIRE/GET/GET, one PING, one database ping. Both run 50 at a time
// against the same local redis-server and mariadbd, in alternating rounds; Redis INFO around each health
// round gives the commands and read events per request.
//   bench_health [path/to/basquin] [seconds per round] [rounds]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio.hpp>

#include "platform/core/context.hpp"
#include "platform/mysql/mysql.hpp"
#include "platform/redis/client.hpp"
#include "support/bench.hpp"

namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using platform::Context;
using platform::redis::Client;
using platform::redis::Command;
using platform::redis::Reply;
using namespace std::chrono_literals;

constexpr int kConcurrency = 50;
constexpr int kThreads = 2;  // basquin's I/O threads, and the baseline's
const std::string kLimitKey = "foodbank:client:ratelimiter:limit:global";
const std::string kRateKey = "foodbank:client:ratelimiter:requestsPerSecond:global";
// The limiter's count key for a client the service never sees, so the two runs do not share a bucket.
const std::string kBaselineCountKey = "foodbank:client:ratelimiter:global:192.0.2.1";

fs::path tempDir(const std::string& what) {
  fs::path dir = fs::temp_directory_path() / fmt::format("bench-health-{}-{}", what, ::getpid());
  fs::create_directories(dir);
  return dir;
}

void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// A child in a temp folder of its own: the child is killed before the folder goes.
struct Server {
  fs::path dir;
  int port = bench::freePort();
  std::unique_ptr<bench::Child> child;
  ~Server() {
    child.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void startRedis(Server& s) {
  s.dir = tempDir("redis");
  s.child = std::make_unique<bench::Child>(
      std::vector<std::string>{"redis-server", "--port", std::to_string(s.port), "--bind", "127.0.0.1",
                               "--dir", s.dir.string(), "--save", "", "--appendonly", "no", "--maxclients",
                               "2000"},
      std::vector<std::string>{}, (s.dir / "redis.log").string());
  if (!bench::waitForPort(s.port)) throw std::runtime_error("redis-server did not start");
}

// mariadbd with a database and user "bench" (password "bench") reachable over TCP.
void startMariadb(Server& s) {
  s.dir = tempDir("mariadb");
  fs::create_directories(s.dir / "data");
  bool root = ::geteuid() == 0;
  shell(fmt::format("mariadb-install-db --no-defaults --datadir={} --skip-test-db{} >{}/install.log 2>&1",
                    (s.dir / "data").string(), root ? " --user=root" : "", s.dir.string()));
  std::string socket = (s.dir / "mysqld.sock").string();
  std::vector<std::string> argv{"mariadbd",
                                "--no-defaults",
                                "--datadir=" + (s.dir / "data").string(),
                                fmt::format("--port={}", s.port),
                                "--bind-address=127.0.0.1",
                                "--socket=" + socket,
                                "--pid-file=" + (s.dir / "mysqld.pid").string(),
                                "--skip-log-bin",
                                "--skip-name-resolve",
                                "--max-connections=500"};
  if (root) argv.push_back("--user=root");
  s.child =
      std::make_unique<bench::Child>(argv, std::vector<std::string>{}, (s.dir / "mariadbd.log").string());
  if (!bench::waitForPort(s.port, 60000)) throw std::runtime_error("mariadbd did not start");
  for (int i = 0; i < 100 && !fs::exists(socket); ++i) std::this_thread::sleep_for(100ms);
  shell(fmt::format(
      "mariadb --no-defaults --socket={} -uroot -e \"CREATE DATABASE bench; CREATE USER 'bench'@'127.0.0.1' "
      "IDENTIFIED BY 'bench'; GRANT ALL ON bench.* TO 'bench'@'127.0.0.1';\"",
      socket));
}

// A Redis connection for the bench's own INFO and SET, on a thread of its own.
class Control {
 public:
  explicit Control(int port) : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {
    auto [c, err] = Client::create(io_.get_executor(), {.addresses = {fmt::format("127.0.0.1:{}", port)}});
    if (err) throw std::runtime_error(err.message());
    client_ = c;
  }
  ~Control() {
    client_->close();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  Reply command(Command cmd) {
    auto [reply, err] =
        asio::co_spawn(
            io_,
            [this, cmd = std::move(cmd)]() mutable -> asio::awaitable<platform::Result<Reply>> {
              auto ctx = Context::background();
              co_return co_await client_->command(ctx, std::move(cmd));
            },
            asio::use_future)
            .get();
    if (err) throw std::runtime_error(err.message());
    return reply;
  }

  // The counters of INFO stats and the calls of INFO commandstats ("cmdstat_ping" -> calls), in one INFO.
  std::map<std::string, double> info() {
    std::map<std::string, double> out;
    std::istringstream in(command({"INFO", "stats", "commandstats"}).str);
    for (std::string line; std::getline(in, line);) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string key = line.substr(0, colon), value = line.substr(colon + 1);
      if (key.rfind("cmdstat_", 0) == 0) value = value.substr(value.find("calls=") + 6);
      out[key] = std::atof(value.c_str());
    }
    return out;
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::shared_ptr<Client> client_;
};

struct BaselineResult {
  double opsPerSecond = 0;
  uint64_t errors = 0;
};

// The store work of one health request, kConcurrency at a time on kThreads threads, counted over a window
// after a short warm-up.
BaselineResult runBaseline(int redisPort, const platform::mysql::Pool& pool, int seconds) {
  asio::io_context io;
  auto [client, err] =
      Client::create(io.get_executor(), {.addresses = {fmt::format("127.0.0.1:{}", redisPort)}});
  if (err) throw std::runtime_error(err.message());
  std::atomic<bool> stop = false;
  std::atomic<uint64_t> done = 0, errors = 0;
  std::atomic<int> running = kConcurrency;
  for (int i = 0; i < kConcurrency; ++i) {
    asio::co_spawn(
        asio::make_strand(io),
        [&]() -> asio::awaitable<void> {
          auto ctx = Context::background();
          while (!stop.load(std::memory_order_relaxed)) {
            std::vector<Command> cmds;
            cmds.emplace_back("INCRBYFLOAT", kBaselineCountKey, "1");
            cmds.emplace_back("EXPIRE", kBaselineCountKey, int64_t{300});
            cmds.emplace_back("GET", kLimitKey);
            cmds.emplace_back("GET", kRateKey);
            auto [replies, perr] = co_await client->pipeline(ctx, std::move(cmds));
            bool failed = perr || replies[0].type == Reply::Type::Error;
            auto [pong, pingErr] = co_await client->command(ctx, {"PING"});
            auto dbErr = co_await pool.ping(ctx);
            failed = failed || pingErr || dbErr;
            if (failed) errors.fetch_add(1, std::memory_order_relaxed);
            done.fetch_add(1, std::memory_order_relaxed);
          }
        },
        [&](std::exception_ptr) { --running; });
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&] { io.run(); });
  std::this_thread::sleep_for(500ms);  // connections opened
  uint64_t first = done.load();
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  uint64_t last = done.load();
  auto t1 = std::chrono::steady_clock::now();
  stop = true;
  while (running.load() > 0) std::this_thread::sleep_for(10ms);
  client->close();
  io.stop();
  for (auto& t : threads) t.join();
  return {static_cast<double>(last - first) / std::chrono::duration<double>(t1 - t0).count(), errors.load()};
}

int httpStatus(const std::string& url) {
  std::FILE* p = ::popen(("curl -s -o /dev/null -w '%{http_code}' " + url).c_str(), "r");
  if (!p) return 0;
  char buf[16] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  return n ? std::atoi(buf) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path self = fs::canonical("/proc/self/exe");
  std::string basquin = argc > 1 ? argv[1] : (self.parent_path().parent_path() / "basquin").string();
  int seconds = argc > 2 ? std::stoi(argv[2]) : 4;
  int rounds = argc > 3 ? std::stoi(argv[3]) : 3;

  try {
    Server redis, mariadb, service;
    startRedis(redis);
    startMariadb(mariadb);
    Control control(redis.port);
    // As an operator would: lift the global bucket so the load is never refused.
    control.command({"SET", kLimitKey, "1000000000"});

    service.dir = tempDir("logs");
    std::string dbURL = fmt::format("tcp(127.0.0.1:{})", mariadb.port);
    service.child = std::make_unique<bench::Child>(
        std::vector<std::string>{basquin},
        std::vector<std::string>{
            fmt::format("port=127.0.0.1:{}", service.port), fmt::format("redisAddr=127.0.0.1:{}", redis.port),
            "skipTLS=true", "VOLUNTEER_HOURS_DB_USER=bench", "VOLUNTEER_HOURS_DB_PASS=bench",
            "VOLUNTEER_HOURS_DB_URL=" + dbURL, "VOLUNTEER_HOURS_DB_SCHEMA=bench",
            "BASQUIN_LOG_DIR=" + service.dir.string(), fmt::format("BASQUIN_THREADS={}", kThreads),
            "VolunteerSMTPHost=127.0.0.1", "VolunteerSMTPPort=25"});
    if (!bench::waitForPort(service.port)) throw std::runtime_error("basquin did not start");
    std::string url = fmt::format("http://127.0.0.1:{}/health", service.port);
    if (int status = httpStatus(url); status != 200)
      throw std::runtime_error(fmt::format("GET /health answered {}", status));

    auto [config, cerr] = platform::mysql::makeConfig("bench", "bench", dbURL, "bench");
    if (cerr) throw std::runtime_error(cerr.message());
    // The service's main-pool sizes.
    auto pool = platform::mysql::Pool::create(config, {.maxOpen = 10, .maxIdle = 10, .maxLifetime = 180s});

    bench::runWrk(url, kConcurrency, 1, 1);  // warm-up: pool and Redis connections open
    std::vector<double> rates, p50s, p99s, cmdsPerReq, readsPerReq, incrPerReq, pingPerReq, baseRates;
    for (int i = 0; i < rounds; ++i) {
      auto before = control.info();
      auto h = bench::runWrk(url, kConcurrency, 1, seconds);
      auto after = control.info();
      if (h.non2xx > 0) std::printf("round %d: %ld health answers were not 2xx\n", i + 1, h.non2xx);
      double n = static_cast<double>(h.requests);
      auto delta = [&](const std::string& k) { return after[k] - before[k]; };
      rates.push_back(h.requestsPerSecond);
      p50s.push_back(h.p50Ms);
      p99s.push_back(h.p99Ms);
      // The first INFO is counted in the delta; the second is not yet counted when it answers.
      cmdsPerReq.push_back((delta("total_commands_processed") - 1) / n);
      readsPerReq.push_back(delta("total_reads_processed") / n);
      incrPerReq.push_back(delta("cmdstat_incrbyfloat") / n);
      pingPerReq.push_back(delta("cmdstat_ping") / n);

      auto b = runBaseline(redis.port, pool, seconds);
      if (b.errors > 0) std::printf("round %d: %ju baseline operations failed\n", i + 1, uintmax_t{b.errors});
      baseRates.push_back(b.opsPerSecond);
      std::printf(
          "round %d: health %.0f req/s (p50 %.2f ms, p99 %.2f ms, %.2f Redis commands, %.2f INCRBYFLOAT, "
          "%.2f PING, %.2f Redis read events per request); baseline %.0f ops/s\n",
          i + 1, h.requestsPerSecond, h.p50Ms, h.p99Ms, cmdsPerReq.back(), incrPerReq.back(),
          pingPerReq.back(), readsPerReq.back(), b.opsPerSecond);
    }
    double h = bench::median(rates), b = bench::median(baseRates);
    std::printf(
        "GET /health: %.0f req/s (p50 %.2f ms, p99 %.2f ms), %.2f Redis commands per request (%.2f "
        "INCRBYFLOAT, "
        "%.2f PING: 2 round trips, %.2f read events at the server); baseline without HTTP %.0f ops/s; ratio "
        "%.2f (target >= 0.50)\n",
        h, bench::median(p50s), bench::median(p99s), bench::median(cmdsPerReq), bench::median(incrPerReq),
        bench::median(pingPerReq), bench::median(readsPerReq), b, h / b);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_health: %s\n", e.what());
    return 1;
  }
  return 0;
}
