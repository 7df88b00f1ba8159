// PUT /api/verifyEmail with the right code (global limiter, the "emailVerifyCheck" limiter, one read of
// the stored hash, a SHA-256 and a constant-time comparison, behind HTTP) against a baseline doing the same
// Redis work with the platform client directly and no HTTP: two pipelines of INCRBYFLOAT/EXPIRE/GET/GET,
// one GET of the code and the same hash and comparison. Both run 50 at a time against the same local
// redis-server in alternating rounds; Redis INFO around each service round gives commands per request.
//   bench_verify_email [path/to/basquin] [seconds per round] [rounds]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio.hpp>

#include "foodbankClient/signup.hpp"
#include "platform/core/context.hpp"
#include "platform/crypto/crypto.hpp"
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
const std::string kAddress = "bench@example.org";
const std::string kCode = "123456";

std::string redisCli(int port, const std::string& args) {
  std::FILE* p = ::popen(fmt::format("redis-cli -p {} {}", port, args).c_str(), "r");
  if (!p) throw std::runtime_error("cannot run redis-cli");
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (::pclose(p) != 0) throw std::runtime_error("redis-cli " + args + " failed");
  return out;
}

double commandsProcessed(int port) {
  std::string info = redisCli(port, "INFO stats");
  auto at = info.find("total_commands_processed:");
  if (at == std::string::npos) throw std::runtime_error("no total_commands_processed in INFO");
  return std::atof(info.c_str() + at + 25);
}

struct BaselineResult {
  double opsPerSecond = 0;
  uint64_t errors = 0;
};

BaselineResult runBaseline(int redisPort, int seconds) {
  asio::io_context io;
  auto [client, err] =
      Client::create(io.get_executor(), {.addresses = {fmt::format("127.0.0.1:{}", redisPort)}});
  if (err) throw std::runtime_error(err.message());
  std::atomic<bool> stop = false;
  std::atomic<uint64_t> done = 0, errors = 0;
  std::atomic<int> running = kConcurrency;
  // Count keys of a client address the service never sees, so the two runs do not share buckets.
  auto limiterWork = [](const std::string& name) {
    std::string count = fmt::format("foodbank:client:ratelimiter:{}:192.0.2.1", name);
    std::vector<Command> cmds;
    cmds.emplace_back("INCRBYFLOAT", count, "1");
    cmds.emplace_back("EXPIRE", count, int64_t{300});
    cmds.emplace_back("GET", "foodbank:client:ratelimiter:limit:" + name);
    cmds.emplace_back("GET", "foodbank:client:ratelimiter:requestsPerSecond:" + name);
    return cmds;
  };
  for (int i = 0; i < kConcurrency; ++i) {
    asio::co_spawn(
        asio::make_strand(io),
        [&]() -> asio::awaitable<void> {
          auto ctx = Context::background();
          while (!stop.load(std::memory_order_relaxed)) {
            auto global = limiterWork("global");
            auto [r1, e1] = co_await client->pipeline(ctx, std::move(global));
            auto check = limiterWork("emailVerifyCheck");
            auto [r2, e2] = co_await client->pipeline(ctx, std::move(check));
            Command get("GET", foodbankClient::emailVerificationKey(kAddress));
            auto [stored, e3] = co_await client->command(ctx, std::move(get));
            bool ok = !e1 && !e2 && !e3 && stored.str.size() == 66 &&
                      platform::crypto::constantTimeEquals(
                          stored.str.substr(1, 64), foodbankClient::hashVerificationCode(kAddress, kCode));
            if (!ok) errors.fetch_add(1, std::memory_order_relaxed);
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

}  // namespace

int main(int argc, char** argv) {
  fs::path self = fs::canonical("/proc/self/exe");
  std::string basquin = argc > 1 ? argv[1] : (self.parent_path().parent_path() / "basquin").string();
  int seconds = argc > 2 ? std::stoi(argv[2]) : 4;
  int rounds = argc > 3 ? std::stoi(argv[3]) : 3;

  fs::path dir = fs::temp_directory_path() / fmt::format("bench-verify-email-{}", ::getpid());
  fs::create_directories(dir);
  int rc = 0;
  try {
    int redisPort = bench::freePort();
    bench::Child redis({"redis-server", "--port", std::to_string(redisPort), "--bind", "127.0.0.1", "--dir",
                        dir.string(), "--save", "", "--appendonly", "no", "--maxclients", "2000"},
                       {}, (dir / "redis.log").string());
    if (!bench::waitForPort(redisPort)) throw std::runtime_error("redis-server did not start");
    // As an operator would: lift both buckets so the load is never refused.
    for (const char* name : {"global", "emailVerifyCheck"})
      redisCli(redisPort, fmt::format("SET foodbank:client:ratelimiter:limit:{} 1000000000", name));
    redisCli(redisPort, fmt::format("SET {} '\"{}\"'", foodbankClient::emailVerificationKey(kAddress),
                                    foodbankClient::hashVerificationCode(kAddress, kCode)));

    // No mail is sent on this path; the relay settings only have to be well formed.
    int servicePort = bench::freePort();
    bench::Child service(
        {basquin},
        {fmt::format("port=127.0.0.1:{}", servicePort), fmt::format("redisAddr=127.0.0.1:{}", redisPort),
         "skipTLS=true", "VolunteerSMTPHost=127.0.0.1",
         fmt::format("VolunteerSMTPPort={}", bench::freePort()),
         "VolunteerSMTPSenderAddress=no-reply@example.org", "BASQUIN_LOG_DIR=" + (dir / "logs").string(),
         fmt::format("BASQUIN_THREADS={}", kThreads)},
        (dir / "basquin.log").string());
    if (!bench::waitForPort(servicePort)) throw std::runtime_error("basquin did not start");

    std::string script = (dir / "put.lua").string();
    std::ofstream(script) << fmt::format(
        "wrk.method = \"PUT\"\nwrk.body = '{{\"email\":\"{}\",\"code\":\"{}\"}}'\n"
        "wrk.headers[\"Content-Type\"] = \"application/json\"\n",
        kAddress, kCode);
    std::string url = fmt::format("http://127.0.0.1:{}/api/verifyEmail", servicePort);

    bench::runWrk(url, kConcurrency, 1, 1, "-s " + script);  // warm-up: Redis connections open
    std::vector<double> rates, p50s, p99s, cmdsPerReq, baseRates;
    for (int i = 0; i < rounds; ++i) {
      double before = commandsProcessed(redisPort);
      auto v = bench::runWrk(url, kConcurrency, 1, seconds, "-s " + script);
      double after = commandsProcessed(redisPort);
      if (v.non2xx > 0) std::printf("round %d: %ld answers were not 2xx\n", i + 1, v.non2xx);
      rates.push_back(v.requestsPerSecond);
      p50s.push_back(v.p50Ms);
      p99s.push_back(v.p99Ms);
      cmdsPerReq.push_back((after - before - 1) / static_cast<double>(v.requests));
      auto b = runBaseline(redisPort, seconds);
      if (b.errors > 0) std::printf("round %d: %ju baseline operations failed\n", i + 1, uintmax_t{b.errors});
      baseRates.push_back(b.opsPerSecond);
      std::printf(
          "round %d: PUT /api/verifyEmail %.0f req/s (p50 %.2f ms, p99 %.2f ms, %.2f Redis commands per "
          "request); baseline %.0f ops/s\n",
          i + 1, v.requestsPerSecond, v.p50Ms, v.p99Ms, cmdsPerReq.back(), b.opsPerSecond);
    }
    double v = bench::median(rates), b = bench::median(baseRates);
    std::printf(
        "PUT /api/verifyEmail (right code): %.0f req/s (p50 %.2f ms, p99 %.2f ms), %.2f Redis commands "
        "per request; baseline without HTTP %.0f ops/s; ratio %.2f (target >= 0.50)\n",
        v, bench::median(p50s), bench::median(p99s), bench::median(cmdsPerReq), b, v / b);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_verify_email: %s\n", e.what());
    rc = 1;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
