// GET /api/public/book/:fbid/config of the built service served from its configuration cache (global limit
// and the route's limit in Redis on every request, one back-office call a minute) against a minimal HTTP
// server on as many threads that does the same two limiter round trips against the same Redis and answers
// the same JSON from memory, in the same run: requests per second and p99. Then the
// cache under a stampede: entries that expire every second, a back office that takes 200 ms to answer, and
// many guests at once; back-office calls made and the slowest request against the fetch time.
//   bench_public_config [path/to/basquin] [seconds per run]
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/redis/client.hpp"
#include "support/runner.hpp"
#include "support/servers.hpp"
#include "support/stub_http.hpp"

namespace {
using namespace std::chrono_literals;

using bench::kConcurrency;
using bench::kThreads;

const std::string kConfig =
    R"({"fbID":7,"enabled":true,"foodbank_name":"Food bank 7","require_code":true,"booking_window_days":14,)"
    R"("types":[{"id":1,"name":"Food parcel pickup","kind":"pickup","duration_minutes":15},{"id":2,"name":)"
    R"("Advice session","kind":"advice","duration_minutes":30}]})";
// What the service answers: the configuration and the site key.
const std::string kAnswer = kConfig.substr(0, kConfig.size() - 1) + R"(,"turnstile_site_key":"site-key"})";

bench::StubHTTPServer::Answer backOffice() {
  return [](std::string_view, std::string_view target, std::string_view auth) {
    if (auth != bench::kBackOfficeAuthorization) return bench::StubAnswer{401, R"({"error":"unauthorized"})"};
    if (target.rfind("/internal/appointments/guest/config?", 0) == 0) return bench::StubAnswer{200, kConfig};
    return bench::StubAnswer{404, R"({"error":"no_such_operation"})"};
  };
}

}  // namespace

int main(int argc, char** argv) {
  return bench::guarded(argv, [&] {
    bench::Args args = bench::parseArgs(argc, argv, 6);
    int seconds = args.seconds;
    testsupport::TempDir dir("bench-public-config");
    testsupport::RedisServer redis;
    bench::liftLimits(redis, {"global", "publicBookConfig"});

    bench::StubHTTPServer stub(backOffice());
    auto start = [&](const std::string& cacheSeconds, const std::string& logs) {
      std::vector<std::string> env = bench::redisEnv(redis.address());
      for (auto& e : bench::backOfficeEnv(stub)) env.push_back(e);
      env.insert(env.end(),
                 {"TURNSTILE_SITE_KEY=site-key", "BASQUIN_GUEST_CONFIG_CACHE_SECONDS=" + cacheSeconds});
      return std::make_unique<bench::Service>(args.basquin, env, dir.path(), logs);
    };

    // Served from the cache, against a minimal server doing the same limiter round trips.
    {
      auto service = start("60", "logs");
      std::string url = service->url("/api/public/book/7/config");
      bench::runWrk(url, kConcurrency, 1, 1);  // warm-up: the entry fetched, connections open
      uint64_t calls0 = stub.calls();
      auto svc = bench::runWrk(url, kConcurrency, 1, seconds);
      uint64_t fetches = stub.calls() - calls0;

      bench::StubHTTPServer bare(
          [](std::string_view, std::string_view, std::string_view) {
            return bench::StubAnswer{200, kAnswer};
          },
          kThreads);
      // The limiters' Redis work of a request, the global one and the route's, as the service sends it.
      platform::redis::Options redisOptions;
      redisOptions.addresses = {redis.address()};
      auto [client, clientErr] = platform::redis::Client::create(bare.executor(), redisOptions);
      if (clientErr) throw std::runtime_error("baseline Redis client: " + clientErr.message());
      static constexpr const char* kLimiters[] = {"global", "publicBookConfig"};
      bare.setPrelude([client = client]() -> boost::asio::awaitable<void> {
        for (const char* name : kLimiters) {
          std::vector<platform::redis::Command> cmds;
          cmds.emplace_back("INCRBYFLOAT", fmt::format("foodbank:client:ratelimiter:{}:127.0.0.1", name),
                            "1");
          cmds.emplace_back("EXPIRE", fmt::format("foodbank:client:ratelimiter:{}:127.0.0.1", name),
                            int64_t{300});
          cmds.emplace_back("GET", fmt::format("foodbank:client:ratelimiter:limit:{}", name));
          cmds.emplace_back("GET", fmt::format("foodbank:client:ratelimiter:requestsPerSecond:{}", name));
          auto [replies, err] = co_await client->pipeline(platform::Context::background(), std::move(cmds));
          if (err) throw std::runtime_error("baseline Redis pipeline: " + err.message());
        }
      });
      std::string bareURL = "http://127.0.0.1:" + std::to_string(bare.port()) + "/api/public/book/7/config";
      bench::runWrk(bareURL, kConcurrency, 1, 1);
      auto b = bench::runWrk(bareURL, kConcurrency, 1, seconds);
      std::printf(
          "GET /api/public/book/7/config from the cache (%d connections, %ds)\n"
          "  service    : %7.0f req/s, p50 %.2f ms, p99 %.2f ms, %llu back-office calls in the run%s\n"
          "  minimal server with the limiters' Redis work: %7.0f req/s, p50 %.2f ms, p99 %.2f ms\n"
          "  ratio %.2f (target >= 0.70)\n",
          kConcurrency, seconds, svc.requestsPerSecond, svc.p50Ms, svc.p99Ms,
          static_cast<unsigned long long>(fetches),
          svc.non2xx ? fmt::format(" ({} answers not 2xx)", svc.non2xx).c_str() : "", b.requestsPerSecond,
          b.p50Ms, b.p99Ms, svc.requestsPerSecond / b.requestsPerSecond);
    }

    // A stampede: entries expire every second while a slow back office takes 200 ms per fetch.
    {
      constexpr auto kFetch = 200ms;
      auto service = start("1", "logs-stampede");
      stub.setDelay(kFetch);
      std::string url = service->url("/api/public/book/8/config");
      uint64_t calls0 = stub.calls();
      double maxMs = bench::runWrk(url, 200, 1, seconds).maxMs;
      uint64_t fetches = stub.calls() - calls0;
      std::printf(
          "stampede (200 connections, %ds, entries fresh for 1 s, each fetch %lld ms): %llu back-office "
          "calls "
          "(about %.1f per expiry), slowest request %.0f ms (target: no slower than a fetch and its "
          "limiter round trips, well under 2 fetches)\n",
          seconds, static_cast<long long>(kFetch.count()), static_cast<unsigned long long>(fetches),
          static_cast<double>(fetches) / seconds, maxMs);
    }
  });
}
