// The account routes of the built service against local stores started here: GET /api/me (session gate:
// Redis and database round trips per request, rate and latency), GET /api/login (logins per second against
// the bcrypt rate this machine's blocking pool reaches in this process, in the same run), and the /api/me p99
// while logins keep the blocking pool busy against its idle p99.
//   bench_accounts [path/to/basquin] [seconds per /api/me run]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <boost/asio.hpp>

#include "platform/core/blocking.hpp"
#include "platform/crypto/crypto.hpp"
#include "source_root.hpp"
#include "support/runner.hpp"
#include "support/stores.hpp"

namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using bench::capture;

// The fixture's account "ada" (password "demo-password", cost 10).
constexpr const char* kFixtureHash = "$2a$10$abcdefghijklmnopqrstuumOX3wqKQuHY/PTmnb0O6AUk/AWAuQ1W";
constexpr const char* kUser = "ada";
constexpr const char* kPassword = "demo-password";

// bcrypt compares of the fixture hash per second through the blocking pool, from as many coroutines as the
// pool has threads, over the window.
double bcryptRate(std::chrono::seconds window) {
  bench::BaselineLoop loop(1);
  auto compare = []() -> asio::awaitable<bool> {
    auto hash = [] { return platform::crypto::bcryptCompare(kFixtureHash, kPassword); };
    platform::Error err = co_await platform::runBlocking(hash);
    co_return !err;
  };
  const int callers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  bench::Run r = loop.run(compare, {.measured = window, .warmUp = {}, .callers = callers});
  if (r.failures) throw std::runtime_error("the fixture hash does not match its password");
  return r.rate;
}

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<uint8_t>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::guarded(argv, [&] {
    bench::Args args = bench::parseArgs(argc, argv, 8);
    int meSeconds = args.seconds;
    const int loginSeconds = 15, loginConnections = 200;
    testsupport::TempDir dir("bench-accounts");
    bench::Stores stores(dir.path(), SOURCE_ROOT, {"tests/functional/fixtures/accounts.sql"});
    bench::Service service(args.basquin, stores.env(), dir.path());
    std::string base = service.url();

    std::string token = capture(fmt::format("curl -sf -u {}:{} {}/api/login", kUser, kPassword, base));
    if (token.empty()) throw std::runtime_error("login gave no token");
    const std::string meHeader = fmt::format("-H 'larderlyClientToken: {}'", token);
    const std::string loginArgs = fmt::format("--timeout 60s -H 'Authorization: Basic {}'",
                                              base64(fmt::format("{}:{}", kUser, kPassword)));

    // /api/me alone, with the round trips it costs.
    bench::runWrk(base + "/api/me", 50, 1, 2, meHeader);  // warm-up: connections to the stores opened
    // Sampling the counters moves them too: two samples back to back give that cost, taken out below.
    auto c0 = stores.counters();
    auto overhead = stores.counters() - c0;
    c0 = stores.counters();
    bench::WrkResult me = bench::runWrk(base + "/api/me", 50, 1, meSeconds, meHeader);
    auto used = stores.counters() - c0 - overhead;
    double redisPer = used.redisCommands / me.requests, questionsPer = used.dbQuestions / me.requests,
           executesPer = used.dbExecutes / me.requests;
    std::printf("GET /api/me (50 connections, %ds): %.0f req/s, p50 %.2f ms, p99 %.2f ms %s\n", meSeconds,
                me.requestsPerSecond, me.p50Ms, me.p99Ms, me.errors.c_str());
    std::printf("  per request: %.2f Redis commands, %.2f MariaDB questions (%.2f statement executions)\n",
                redisPer, questionsPer, executesPer);

    // The hash rate this machine's blocking pool reaches, with the service idle.
    double hashes = bcryptRate(4s);
    std::printf("bcrypt cost 10 through the blocking pool (%u threads): %.1f compares/s\n",
                std::max(1u, std::thread::hardware_concurrency()), hashes);

    bench::WrkResult logins =
        bench::runWrk(base + "/api/login", loginConnections, 1, loginSeconds, loginArgs);
    std::printf(
        "GET /api/login (%d connections, %ds): %.1f logins/s, p50 %.0f ms, p99 %.0f ms %s\n"
        "  ratio to the hash rate: %.2f (target >= 0.9)\n",
        loginConnections, loginSeconds, logins.requestsPerSecond, logins.p50Ms, logins.p99Ms,
        logins.errors.c_str(), logins.requestsPerSecond / hashes);

    // Clients that hang up on waiting logins must not take the service down.
    if (!bench::waitForPort(service.port(), 2000))
      throw std::runtime_error("basquin stopped answering after the login run");

    // /api/me while logins keep the pool busy: the login run starts first and outlasts the /api/me run.
    auto loginRun = [&] {
      return bench::runWrk(base + "/api/login", loginConnections, 1, meSeconds + 6, loginArgs);
    };
    auto background = std::async(std::launch::async, loginRun);
    std::this_thread::sleep_for(3s);
    bench::WrkResult busy = bench::runWrk(base + "/api/me", 50, 1, meSeconds, meHeader);
    bench::WrkResult busyLogins = background.get();
    std::printf(
        "GET /api/me under login load: %.0f req/s, p50 %.2f ms, p99 %.2f ms %s(logins meanwhile %.1f/s)\n",
        busy.requestsPerSecond, busy.p50Ms, busy.p99Ms, busy.errors.c_str(), busyLogins.requestsPerSecond);

    std::printf(
        "\nsummary: /api/me %.0f req/s, p99 idle %.2f ms vs %.2f ms under logins (x%.1f); %.2f Redis "
        "commands and %.2f DB questions per request; logins %.1f/s vs bcrypt %.1f/s = %.2f\n",
        me.requestsPerSecond, me.p99Ms, busy.p99Ms, busy.p99Ms / me.p99Ms, redisPer, questionsPer,
        logins.requestsPerSecond, hashes, logins.requestsPerSecond / hashes);
  });
}
