// Mail throughput and its cost to other requests: bursts of 200 verification mails sent concurrently from
// the service's event loop through a local SMTP server (aiosmtpd), mails per second, and the p99 of GET
// /api/me (session gate: Redis and MariaDB round trips) measured by wrk while the bursts run, against its
// idle p99 in the same run. Service, stores and relay are all on this machine.
//   bench_mail [seconds per wrk run] [rounds]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio.hpp>

#include "email/email.hpp"
#include "foodbankClient/foodbankClient.hpp"
#include "foodbankLogging/logger.hpp"
#include "server.hpp"
#include "source_root.hpp"
#include "support/runner.hpp"
#include "support/servers.hpp"

namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kBurst = 200;

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// /api/me from 16 connections.
bench::WrkResult runWrk(const std::string& url, int seconds, const std::string& header) {
  return bench::runWrk(url, 16, 1, seconds, "-H '" + header + "'");
}

struct Burst {
  std::atomic<int> left{kBurst};
  std::atomic<int> failed{0};
  std::promise<void> done;
  std::string firstError;
  std::mutex m;
};

asio::awaitable<void> sendOne(int i, Burst* b) {
  platform::mailbox::Mailbox to{"", fmt::format("client{}@example.org", i)};
  platform::Error err = co_await email::SendVerificationEmail(platform::Context::background(), to, "123456");
  if (err) {
    std::lock_guard lock(b->m);
    if (b->failed++ == 0) b->firstError = err.message();
  }
  if (--b->left == 0) b->done.set_value();
}

// Sends one burst from the event loop; gives its duration.
double burst(asio::io_context& io) {
  Burst b;
  auto t0 = Clock::now();
  for (int i = 0; i < kBurst; ++i) asio::co_spawn(io, sendOne(i, &b), asio::detached);
  b.done.get_future().wait();
  if (b.failed)
    throw std::runtime_error(fmt::format("{} mails failed, first: {}", b.failed.load(), b.firstError));
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) try {
  int seconds = argc > 1 ? std::stoi(argv[1]) : 4;
  int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
  fs::path source = SOURCE_ROOT;
  testsupport::TempDir dir("bench-mail");

  testsupport::RedisServer redis;
  bench::liftLimits(redis, {"global"});
  testsupport::MariaDbServer db;
  db.sql(readFile(source / "dev/db/schema.sql"));
  db.sql(readFile(source / "tests/functional/fixtures/accounts.sql"));

  int relayPort = bench::freePort();
  fs::path mails = dir.path() / "mails.jsonl";
  auto relay = std::make_unique<bench::Child>(
      std::vector<std::string>{"/usr/bin/python3", (source / "tests/functional/smtp_server.py").string(),
                               "--port", std::to_string(relayPort), "--out", mails.string()},
      std::vector<std::string>{}, (dir.path() / "relay.log").string());
  if (!bench::waitForPort(relayPort)) throw std::runtime_error("the SMTP server did not start");

  int port = bench::freePort();
  std::vector<std::string> env = bench::storesEnv(redis, db);
  env.insert(env.end(),
             {fmt::format("port=127.0.0.1:{}", port), "LOG_LEVEL=ERROR", "LOG_TO_CONSOLE_ONLY=true",
              "VolunteerSMTPHost=127.0.0.1", "VolunteerSMTPPort=" + std::to_string(relayPort),
              "VolunteerSMTPSenderAddress=noreply@larderly.example"});
  bench::setEnv(env);

  // The service in this process, as main() starts it, on two threads.
  foodbankClient::init();
  auto logShutdown = foodbankLogging::InitLogs();
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  email::InitEmail(io);
  asio::co_spawn(io, basquin::startServer(), asio::detached);
  // Stops the loop and joins its threads on every way out, so the stores and the relay are stopped too.
  struct Threads {
    asio::io_context& io;
    std::vector<std::thread> list;
    ~Threads() {
      io.stop();
      for (auto& t : list) t.join();
    }
  } threads{io, {}};
  for (int i = 0; i < 2; ++i) threads.list.emplace_back([&io] { io.run(); });
  if (!bench::waitForPort(port)) throw std::runtime_error("the service did not start");

  std::string base = fmt::format("http://127.0.0.1:{}", port);
  std::string token = bench::capture(fmt::format("curl -sf -u ada:demo-password {}/api/login", base));
  if (token.empty()) throw std::runtime_error("login gave no token");
  std::string header = "larderlyClientToken: " + token;

  runWrk(base + "/api/me", 1, header);  // warm-up: pools filled

  double lone = burst(io);
  fmt::print("mail: {} verification mails sent concurrently in {:.3f} s: {:.0f} mails/s\n", kBurst, lone,
             kBurst / lone);

  // Idle and loaded runs alternate, so a change in the machine's other load touches both; medians reported.
  std::vector<double> idleP99, busyP99, idleRate, busyRate;
  std::string errors;
  int sent = 0;
  double sending = 0;
  for (int round = 0; round < rounds; ++round) {
    bench::WrkResult idle = runWrk(base + "/api/me", seconds, header);
    std::atomic<bool> running{true};
    auto load = std::async(std::launch::async, [&] {
      bench::WrkResult w = runWrk(base + "/api/me", seconds, header);
      running = false;
      return w;
    });
    while (running) {
      sending += burst(io);
      sent += kBurst;
    }
    bench::WrkResult busy = load.get();
    idleP99.push_back(idle.p99Ms);
    busyP99.push_back(busy.p99Ms);
    idleRate.push_back(idle.requestsPerSecond);
    busyRate.push_back(busy.requestsPerSecond);
    errors += idle.errors + busy.errors;
    fmt::print("round {}: /api/me p99 idle {:.2f} ms, during mail {:.2f} ms\n", round + 1, idle.p99Ms,
               busy.p99Ms);
  }

  int delivered = 0;
  {
    std::ifstream in(mails);
    for (std::string line; std::getline(in, line);) ++delivered;
  }
  if (delivered != sent + kBurst)
    throw std::runtime_error(fmt::format("{} mails sent, {} delivered", sent + kBurst, delivered));

  double idle = bench::median(idleP99), busy = bench::median(busyP99);
  fmt::print("mail: {} mails in bursts of {} during the loaded runs: {:.0f} mails/s\n", sent, kBurst,
             sent / sending);
  fmt::print("/api/me idle:        {:8.0f} req/s  p99 {:6.2f} ms (median of {})\n", bench::median(idleRate),
             idle, rounds);
  fmt::print("/api/me during mail: {:8.0f} req/s  p99 {:6.2f} ms\n", bench::median(busyRate), busy);
  fmt::print("p99 moved by {:+.2f} ms ({:.2f}x idle){}\n", busy - idle, busy / idle,
             errors.empty() ? "" : "  wrk: " + errors);

  // The service's process-wide clients are not built to be torn down: stop the children, then leave at once.
  io.stop();
  for (auto& t : threads.list) t.join();
  threads.list.clear();
  relay.reset();
  redis.stop();
  db.stop();
  std::error_code ec;
  for (const fs::path& p : {dir.path(), redis.dir(), db.dir()}) fs::remove_all(p, ec);
  std::fflush(stdout);
  std::_Exit(0);
} catch (const std::exception& e) {
  std::fprintf(stderr, "bench_mail: %s\n", e.what());
  return 1;
}
