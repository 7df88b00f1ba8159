// GET /api/public/book/:fbid/config of the built service served from its configuration cache (global limit
// and the route's limit in Redis on every request, one back-office call a minute) against a bare HTTP
// server on as many threads answering the same JSON, in the same run: requests per second and p99. Then the
// cache under a stampede: entries that expire every second, a back office that takes 200 ms to answer, and
// many guests at once; back-office calls made and the slowest request against the fetch time.
//   bench_public_config [path/to/basquin] [seconds per run]
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/bench.hpp"
#include "support/stub_http.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kConcurrency = 50;
constexpr int kThreads = 2;  // basquin's I/O threads, and the bare server's
constexpr const char* kSecret = "bench-secret";
const std::string kBearer = std::string("Bearer ") + kSecret;

const std::string kConfig =
    R"({"fbID":7,"enabled":true,"foodbank_name":"Food bank 7","require_code":true,"booking_window_days":14,)"
    R"("types":[{"id":1,"name":"Food parcel pickup","kind":"pickup","duration_minutes":15},{"id":2,"name":)"
    R"("Advice session","kind":"advice","duration_minutes":30}]})";
// What the service answers: the configuration and the site key.
const std::string kAnswer = kConfig.substr(0, kConfig.size() - 1) + R"(,"turnstile_site_key":"site-key"})";

std::string capture(const std::string& cmd) {
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("cannot run: " + cmd);
  std::string out;
  std::array<char, 4096> buf;
  while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

double toMs(double value, const std::string& unit) {
  if (unit == "us") return value / 1000;
  if (unit == "s") return value * 1000;
  return value;
}

// wrk's maximum latency, which the shared helper does not read.
double wrkMaxMs(const std::string& url, int connections, int seconds) {
  std::string out = capture(fmt::format("wrk --latency -t1 -c{} -d{}s '{}' 2>&1", connections, seconds, url));
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"(Latency\s+\S+\s+\S+\s+([0-9.]+)(us|ms|s))")))
    throw std::runtime_error("wrk gave no latency: " + out);
  return toMs(std::stod(m[1]), m[2]);
}

bench::StubHTTPServer::Answer backOffice() {
  return [](std::string_view, std::string_view target, std::string_view auth) {
    if (auth != kBearer) return bench::StubAnswer{401, R"({"error":"unauthorized"})"};
    if (target.rfind("/internal/appointments/guest/config?", 0) == 0) return bench::StubAnswer{200, kConfig};
    return bench::StubAnswer{404, R"({"error":"no_such_operation"})"};
  };
}

}  // namespace

int main(int argc, char** argv) try {
  fs::path self = fs::canonical("/proc/self/exe");
  std::string basquin = argc > 1 ? argv[1] : (self.parent_path().parent_path() / "basquin").string();
  int seconds = argc > 2 ? std::stoi(argv[2]) : 6;

  char tmpl[] = "/tmp/bench-public-config-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  {
    int redisPort = bench::freePort();
    bench::Child redis({"redis-server", "--port", std::to_string(redisPort), "--bind", "127.0.0.1", "--dir",
                        dir.string(), "--save", "", "--appendonly", "no"},
                       {}, (dir / "redis.log").string());
    if (!bench::waitForPort(redisPort)) throw std::runtime_error("redis-server did not start");
    // As an operator would: lift the buckets so the load is never refused.
    for (const char* name : {"global", "publicBookConfig"})
      capture(fmt::format("redis-cli -p {} SET foodbank:client:ratelimiter:limit:{} 1000000000", redisPort,
                          name));

    bench::StubHTTPServer stub(backOffice());
    auto start = [&](const std::string& cacheSeconds, const std::string& logs) {
      int port = bench::freePort();
      auto child = std::make_unique<bench::Child>(
          std::vector<std::string>{basquin},
          std::vector<std::string>{
              "port=127.0.0.1:" + std::to_string(port), "redisAddr=127.0.0.1:" + std::to_string(redisPort),
              "skipTLS=true", "MONO_INTERNAL_API_URL=http://127.0.0.1:" + std::to_string(stub.port()),
              std::string("CLIENT_ORDER_INTERNAL_API_SECRET=") + kSecret, "TURNSTILE_SITE_KEY=site-key",
              "VolunteerSMTPHost=127.0.0.1", "VolunteerSMTPPort=25",
              "BASQUIN_GUEST_CONFIG_CACHE_SECONDS=" + cacheSeconds,
              "BASQUIN_LOG_DIR=" + (dir / logs).string(), "BASQUIN_THREADS=" + std::to_string(kThreads)},
          (dir / (logs + ".out")).string());
      if (!bench::waitForPort(port)) throw std::runtime_error("basquin did not start");
      return std::make_pair(std::move(child), "http://127.0.0.1:" + std::to_string(port));
    };

    // Served from the cache, against a bare server answering the same JSON.
    {
      auto [service, base] = start("60", "logs");
      std::string url = base + "/api/public/book/7/config";
      bench::runWrk(url, kConcurrency, 1, 1);  // warm-up: the entry fetched, connections open
      uint64_t calls0 = stub.calls();
      auto svc = bench::runWrk(url, kConcurrency, 1, seconds);
      uint64_t fetches = stub.calls() - calls0;

      bench::StubHTTPServer bare(
          [](std::string_view, std::string_view, std::string_view) {
            return bench::StubAnswer{200, kAnswer};
          },
          kThreads);
      std::string bareURL = "http://127.0.0.1:" + std::to_string(bare.port()) + "/api/public/book/7/config";
      bench::runWrk(bareURL, kConcurrency, 1, 1);
      auto b = bench::runWrk(bareURL, kConcurrency, 1, seconds);
      std::printf(
          "GET /api/public/book/7/config from the cache (%d connections, %ds)\n"
          "  service    : %7.0f req/s, p50 %.2f ms, p99 %.2f ms, %llu back-office calls in the run%s\n"
          "  bare server: %7.0f req/s, p50 %.2f ms, p99 %.2f ms\n"
          "  ratio %.2f (target >= 0.60)\n",
          kConcurrency, seconds, svc.requestsPerSecond, svc.p50Ms, svc.p99Ms,
          static_cast<unsigned long long>(fetches),
          svc.non2xx ? fmt::format(" ({} answers not 2xx)", svc.non2xx).c_str() : "", b.requestsPerSecond,
          b.p50Ms, b.p99Ms, svc.requestsPerSecond / b.requestsPerSecond);
    }

    // A stampede: entries expire every second while a slow back office takes 200 ms per fetch.
    {
      constexpr auto kFetch = 200ms;
      auto [service, base] = start("1", "logs-stampede");
      stub.setDelay(kFetch);
      std::string url = base + "/api/public/book/8/config";
      uint64_t calls0 = stub.calls();
      double maxMs = wrkMaxMs(url, 200, seconds);
      uint64_t fetches = stub.calls() - calls0;
      std::printf(
          "stampede (200 connections, %ds, entries fresh for 1 s, each fetch %lld ms): %llu back-office "
          "calls "
          "(about %.1f per expiry), slowest request %.0f ms (target: no slower than a fetch and its "
          "limiter round trips, well under 2 fetches)\n",
          seconds, static_cast<long long>(kFetch.count()), static_cast<unsigned long long>(fetches),
          static_cast<double>(fetches) / seconds, maxMs);
    }
  }
  fs::remove_all(dir);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "bench_public_config: %s\n", e.what());
  return 1;
}
