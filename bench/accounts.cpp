// The account routes of the built service against local stores started here: GET /api/me (session gate:
// Redis and database round trips per request, rate and latency), GET /api/login (logins per second against
// the bcrypt rate this machine's blocking pool reaches in this process, in the same run), and the /api/me p99
// while logins keep the blocking pool busy against its idle p99.
//   bench_accounts [path/to/basquin] [seconds per /api/me run]
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio.hpp>

#include "platform/core/blocking.hpp"
#include "platform/crypto/crypto.hpp"
#include "source_root.hpp"
#include "support/bench.hpp"
#include "support/stores.hpp"

namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using bench::capture;

// The fixture's account "ada" (password "demo-password", cost 10).
constexpr const char* kFixtureHash = "$2a$10$abcdefghijklmnopqrstuumOX3wqKQuHY/PTmnb0O6AUk/AWAuQ1W";
constexpr const char* kUser = "ada";
constexpr const char* kPassword = "demo-password";

double toMs(double value, const std::string& unit) {
  if (unit == "us") return value / 1000;
  if (unit == "s") return value * 1000;
  return value;
}

struct Wrk {
  double rate = 0;
  double requests = 0;
  double p50Ms = 0;
  double p99Ms = 0;
  std::string errors;  // wrk's socket-error and non-2xx lines, empty when none
};

// wrk with the given extra arguments (headers, timeout); the shared helper takes none.
Wrk runWrk(const std::string& url, int connections, int seconds, const std::string& extra) {
  std::string out =
      capture(fmt::format("wrk --latency -t1 -c{} -d{}s {} '{}' 2>&1", connections, seconds, extra, url));
  Wrk r;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) r.rate = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"((\d+) requests in)"))) r.requests = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(\s50%\s+([0-9.]+)(us|ms|s))")))
    r.p50Ms = toMs(std::stod(m[1]), m[2]);
  if (std::regex_search(out, m, std::regex(R"(\s99%\s+([0-9.]+)(us|ms|s))")))
    r.p99Ms = toMs(std::stod(m[1]), m[2]);
  for (const char* pattern : {R"(Socket errors:[^\n]*)", R"(Non-2xx or 3xx responses:[^\n]*)"})
    if (std::regex_search(out, m, std::regex(pattern))) r.errors += std::string(m[0]) + "; ";
  if (r.rate == 0) throw std::runtime_error("wrk gave no rate: " + out);
  return r;
}

// bcrypt compares of the fixture hash per second through the blocking pool, from as many coroutines as the
// pool has threads, over the window.
double bcryptRate(std::chrono::seconds window) {
  const int callers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  asio::io_context io;
  std::atomic<uint64_t> done{0};
  std::atomic<bool> failed{false};
  auto until = Clock::now() + window;
  auto caller = [&]() -> asio::awaitable<void> {
    auto compare = [] { return platform::crypto::bcryptCompare(kFixtureHash, kPassword); };
    while (Clock::now() < until) {
      platform::Error err = co_await platform::runBlocking(compare);
      if (err) failed = true;
      ++done;
    }
  };
  auto t0 = Clock::now();
  for (int i = 0; i < callers; ++i) asio::co_spawn(io, caller, asio::detached);
  io.run();
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (failed) throw std::runtime_error("the fixture hash does not match its password");
  return static_cast<double>(done) / seconds;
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

int main(int argc, char** argv) try {
  fs::path self = fs::canonical("/proc/self/exe");
  std::string basquin = argc > 1 ? argv[1] : (self.parent_path().parent_path() / "basquin").string();
  int meSeconds = argc > 2 ? std::stoi(argv[2]) : 8;
  const int loginSeconds = 15, loginConnections = 200;
  fs::path source = SOURCE_ROOT;

  char tmpl[] = "/tmp/bench-accounts-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  int rc = 0;
  {
    bench::Stores stores(dir, source, {"tests/functional/fixtures/accounts.sql"});
    int port = bench::freePort();
    bench::Child service(
        {basquin},
        {"port=127.0.0.1:" + std::to_string(port), "redisAddr=127.0.0.1:" + std::to_string(stores.redisPort),
         "skipTLS=true", "VOLUNTEER_HOURS_DB_USER=bench", "VOLUNTEER_HOURS_DB_PASS=bench-pass",
         "VOLUNTEER_HOURS_DB_URL=tcp(127.0.0.1:" + std::to_string(stores.dbPort) + ")",
         "VOLUNTEER_HOURS_DB_SCHEMA=basquin", "BASQUIN_LOG_DIR=" + (dir / "logs").string(),
         "BASQUIN_THREADS=2", "VolunteerSMTPHost=127.0.0.1", "VolunteerSMTPPort=25"});
    if (!bench::waitForPort(port)) throw std::runtime_error("basquin did not start");
    std::string base = "http://127.0.0.1:" + std::to_string(port);

    std::string token = capture(fmt::format("curl -sf -u {}:{} {}/api/login", kUser, kPassword, base));
    if (token.empty()) throw std::runtime_error("login gave no token");
    const std::string meHeader = fmt::format("-H 'larderlyClientToken: {}'", token);
    const std::string loginArgs = fmt::format("--timeout 60s -H 'Authorization: Basic {}'",
                                              base64(std::string(kUser) + ":" + kPassword));

    // /api/me alone, with the round trips it costs.
    runWrk(base + "/api/me", 50, 2, meHeader);  // warm-up: connections to the stores opened
    // Sampling the counters moves them too: two samples back to back give that cost, taken out below.
    auto c0 = stores.counters();
    auto overhead = stores.counters() - c0;
    c0 = stores.counters();
    Wrk me = runWrk(base + "/api/me", 50, meSeconds, meHeader);
    auto used = stores.counters() - c0 - overhead;
    double redisPer = used.redisCommands / me.requests, questionsPer = used.dbQuestions / me.requests,
           executesPer = used.dbExecutes / me.requests;
    std::printf("GET /api/me (50 connections, %ds): %.0f req/s, p50 %.2f ms, p99 %.2f ms %s\n", meSeconds,
                me.rate, me.p50Ms, me.p99Ms, me.errors.c_str());
    std::printf("  per request: %.2f Redis commands, %.2f MariaDB questions (%.2f statement executions)\n",
                redisPer, questionsPer, executesPer);

    // The hash rate this machine's blocking pool reaches, with the service idle.
    double hashes = bcryptRate(4s);
    std::printf("bcrypt cost 10 through the blocking pool (%u threads): %.1f compares/s\n",
                std::max(1u, std::thread::hardware_concurrency()), hashes);

    Wrk logins = runWrk(base + "/api/login", loginConnections, loginSeconds, loginArgs);
    std::printf(
        "GET /api/login (%d connections, %ds): %.1f logins/s, p50 %.0f ms, p99 %.0f ms %s\n"
        "  ratio to the hash rate: %.2f (target >= 0.9)\n",
        loginConnections, loginSeconds, logins.rate, logins.p50Ms, logins.p99Ms, logins.errors.c_str(),
        logins.rate / hashes);

    // Clients that hang up on waiting logins must not take the service down.
    if (!bench::waitForPort(port, 2000))
      throw std::runtime_error("basquin stopped answering after the login run; its logs stay in " +
                               dir.string());

    // /api/me while logins keep the pool busy: the login run starts first and outlasts the /api/me run.
    auto loginRun = [&] { return runWrk(base + "/api/login", loginConnections, meSeconds + 6, loginArgs); };
    auto background = std::async(std::launch::async, loginRun);
    std::this_thread::sleep_for(3s);
    Wrk busy = runWrk(base + "/api/me", 50, meSeconds, meHeader);
    Wrk busyLogins = background.get();
    std::printf(
        "GET /api/me under login load: %.0f req/s, p50 %.2f ms, p99 %.2f ms %s(logins meanwhile %.1f/s)\n",
        busy.rate, busy.p50Ms, busy.p99Ms, busy.errors.c_str(), busyLogins.rate);

    std::printf(
        "\nsummary: /api/me %.0f req/s, p99 idle %.2f ms vs %.2f ms under logins (x%.1f); %.2f Redis "
        "commands and %.2f DB questions per request; logins %.1f/s vs bcrypt %.1f/s = %.2f\n",
        me.rate, me.p99Ms, busy.p99Ms, busy.p99Ms / me.p99Ms, redisPer, questionsPer, logins.rate, hashes,
        logins.rate / hashes);
  }
  fs::remove_all(dir);
  return rc;
} catch (const std::exception& e) {
  std::fprintf(stderr, "bench_accounts: %s\n", e.what());
  return 1;
}
