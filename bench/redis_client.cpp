// The Redis client's throughput against redis-benchmark in the same run: both drive a local redis-server
// with 50 concurrent callers, half GET and half INCR over 10000 keys, without explicit pipelining (the
// client shares one connection and pipelines on its own; redis-benchmark opens 50 connections). Prints both
// rates, their ratio, and the memory one idle connection takes.
//
//   bench_redis_client [requests per command, default 200000]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio.hpp>

#include "platform/core/context.hpp"
#include "platform/redis/client.hpp"
#include "support/bench.hpp"
#include "support/servers.hpp"

namespace {
namespace asio = boost::asio;
using platform::Context;
using platform::redis::Client;
using platform::redis::Command;

constexpr int kCallers = 50;
constexpr int kKeys = 10000;

// requests per second of the GET and INCR tests, combined as the rate of the 50/50 mix.
double redisBenchmark(int port, int requests) {
  std::string out = bench::capture(
      fmt::format("redis-benchmark -h 127.0.0.1 -p {} -c {} -n {} -r {} -P 1 -t get,incr -q 2>/dev/null",
                  port, kCallers, requests, kKeys));
  std::regex line(R"((GET|INCR): ([0-9.]+) requests per second)");
  double get = 0, incr = 0;
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
    ((*it)[1] == "GET" ? get : incr) = std::stod((*it)[2]);
  }
  if (get == 0 || incr == 0) throw std::runtime_error("could not read redis-benchmark's output: " + out);
  fmt::print("redis-benchmark: GET {:.0f}/s, INCR {:.0f}/s\n", get, incr);
  return 2.0 / (1.0 / get + 1.0 / incr);
}

// Each caller alternates GET and INCR on random keys until the shared budget is spent.
double clientRate(int port, int requests) {
  asio::io_context io(1);
  auto [client, err] = Client::create(io.get_executor(), {.addresses = {fmt::format("127.0.0.1:{}", port)}});
  if (err) throw std::runtime_error(err.message());
  std::atomic<int64_t> budget = 2 * int64_t{requests};
  std::atomic<int64_t> failures = 0;
  std::atomic<int> running = kCallers;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCallers; ++i) {
    asio::co_spawn(
        asio::make_strand(io),
        [&, i]() -> asio::awaitable<void> {
          std::minstd_rand rng(static_cast<unsigned>(i + 1));
          bool get = i % 2 == 0;
          while (budget.fetch_sub(1) > 0) {
            std::string key = fmt::format("key:{:012}", rng() % kKeys);
            // Named: GCC 12 mishandles a conditional's temporary inside co_await.
            Command cmd = get ? Command{"GET", key} : Command{"INCR", key};
            auto r = co_await client->command(Context::background(), std::move(cmd));
            if (r.err) ++failures;
            get = !get;
          }
        },
        [&](std::exception_ptr) {
          if (--running == 0) io.stop();
        });
  }
  io.run();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failures > 0) fmt::print("client: {} failed commands\n", failures.load());
  return 2.0 * requests / secs;
}

long rssKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Opens n connections (one client each), waits for each to answer a PING, and gives the growth of the
// resident set per connection.
double idleConnectionKiB(int port, int n) {
  asio::io_context io(1);
  std::vector<std::shared_ptr<Client>> clients;
  // A first one, so that one-time allocations (services, resolver thread) are not counted.
  clients.push_back(
      Client::create(io.get_executor(), {.addresses = {fmt::format("127.0.0.1:{}", port)}}).value);
  auto pingAll = [&](size_t from) {
    std::atomic<size_t> left = clients.size() - from;
    for (size_t i = from; i < clients.size(); ++i) {
      asio::co_spawn(
          io,
          [c = clients[i]]() -> asio::awaitable<void> {
            co_await c->command(Context::background(), {"PING"});
          },
          [&](std::exception_ptr) {
            if (--left == 0) io.stop();
          });
    }
    io.restart();
    io.run();
  };
  pingAll(0);
  long before = rssKiB();
  for (int i = 0; i < n; ++i)
    clients.push_back(
        Client::create(io.get_executor(), {.addresses = {fmt::format("127.0.0.1:{}", port)}}).value);
  pingAll(1);
  long after = rssKiB();
  return static_cast<double>(after - before) / n;
}

}  // namespace

int main(int argc, char** argv) {
  int requests = argc > 1 ? std::atoi(argv[1]) : 200000;
  testsupport::RedisServer server;
  // Warm both up, then measure each twice and keep the better run of each.
  clientRate(server.port(), requests / 10);
  double baseline = 0, ours = 0;
  for (int round = 0; round < 2; ++round) {
    baseline = std::max(baseline, redisBenchmark(server.port(), requests));
    ours = std::max(ours, clientRate(server.port(), requests));
  }
  fmt::print("redis-benchmark (50 connections, GET+INCR): {:.0f} requests/s\n", baseline);
  fmt::print("client (50 coroutines, one connection):     {:.0f} requests/s\n", ours);
  fmt::print("ratio client / redis-benchmark: {:.2f}\n", ours / baseline);
  fmt::print("memory per idle connection: {:.1f} KiB\n", idleConnectionKiB(server.port(), 500));
  return 0;
}
