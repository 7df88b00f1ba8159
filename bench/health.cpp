// GET /health of the built service (global limiter pipeline, Redis PING, main-pool ping, behind HTTP)
// against a baseline doing the same store work per operation with the platform clients directly and no
// HTTP: one pipeline of INCRBYFLOAT/EXPIRE/GET/GET, one PING, one database ping. Both run 50 at a time
// against the same local redis-server and mariadbd, in alternating rounds; Redis INFO around each health
// round gives the commands and read events per request.
//   bench_health [path/to/basquin] [seconds per round] [rounds]
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio.hpp>

#include "platform/core/context.hpp"
#include "platform/mysql/mysql.hpp"
#include "platform/redis/client.hpp"
#include "support/runner.hpp"
#include "support/servers.hpp"

namespace {
namespace asio = boost::asio;
using platform::Context;
using platform::redis::Client;
using platform::redis::Command;
using platform::redis::Reply;
using namespace std::chrono_literals;

const std::string kLimitKey = "foodbank:client:ratelimiter:limit:global";
const std::string kRateKey = "foodbank:client:ratelimiter:requestsPerSecond:global";
// The limiter's count key for a client the service never sees, so the two runs do not share a bucket.
const std::string kBaselineCountKey = "foodbank:client:ratelimiter:global:192.0.2.1";

// The counters of INFO stats and the calls of INFO commandstats ("cmdstat_ping" -> calls), in one INFO.
std::map<std::string, double> info(const testsupport::RedisServer& redis) {
  std::map<std::string, double> out;
  std::istringstream in(redis.cli({"INFO", "stats", "commandstats"}));
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon), value = line.substr(colon + 1);
    if (key.rfind("cmdstat_", 0) == 0) value = value.substr(value.find("calls=") + 6);
    out[key] = std::atof(value.c_str());
  }
  return out;
}

// The store work of one health request.
asio::awaitable<bool> healthWork(Client& client, const platform::mysql::Pool& pool) {
  auto ctx = Context::background();
  std::vector<Command> cmds;
  cmds.emplace_back("INCRBYFLOAT", kBaselineCountKey, "1");
  cmds.emplace_back("EXPIRE", kBaselineCountKey, int64_t{300});
  cmds.emplace_back("GET", kLimitKey);
  cmds.emplace_back("GET", kRateKey);
  auto [replies, perr] = co_await client.pipeline(ctx, std::move(cmds));
  bool failed = perr || replies[0].type == Reply::Type::Error;
  Command ping("PING");
  auto [pong, pingErr] = co_await client.command(ctx, std::move(ping));
  auto dbErr = co_await pool.ping(ctx);
  co_return !(failed || pingErr || dbErr);
}

}  // namespace

int main(int argc, char** argv) {
  return bench::guarded(argv, [&] {
    bench::Args args = bench::parseArgs(argc, argv, 4, 3);
    testsupport::TempDir dir("bench-health");
    testsupport::RedisServer redis;
    testsupport::MariaDbServer db;
    bench::liftLimits(redis, {"global"});

    std::string dbURL = fmt::format("tcp(127.0.0.1:{})", db.port());
    bench::Service service(args.basquin, bench::storesEnv(redis, db), dir.path());
    std::string url = service.url("/health");
    if (std::string status = bench::capture("curl -s -o /dev/null -w '%{http_code}' " + url); status != "200")
      throw std::runtime_error("GET /health answered " + status);

    auto [config, cerr] = platform::mysql::makeConfig(db.user(), db.password(), dbURL, db.database());
    if (cerr) throw std::runtime_error(cerr.message());
    // The service's main-pool sizes.
    auto pool = platform::mysql::Pool::create(config, {.maxOpen = 10, .maxIdle = 10, .maxLifetime = 180s});
    bench::BaselineLoop loop;
    auto [client, err] = Client::create(loop.io().get_executor(), {.addresses = {redis.address()}});
    if (err) throw std::runtime_error(err.message());
    auto work = [&client, &pool] { return healthWork(*client, pool); };

    bench::runWrk(url, bench::kConcurrency, 1, 1);  // warm-up: pool and Redis connections open
    std::vector<double> cmdsPerReq, readsPerReq, incrPerReq, pingPerReq;
    auto health = [&] {
      auto before = info(redis);
      auto h = bench::runWrk(url, bench::kConcurrency, 1, args.seconds);
      auto after = info(redis);
      double n = static_cast<double>(h.requests);
      auto delta = [&](const std::string& k) { return after[k] - before[k]; };
      // The first INFO is counted in the delta; the second is not yet counted when it answers.
      cmdsPerReq.push_back((delta("total_commands_processed") - 1) / n);
      readsPerReq.push_back(delta("total_reads_processed") / n);
      incrPerReq.push_back(delta("cmdstat_incrbyfloat") / n);
      pingPerReq.push_back(delta("cmdstat_ping") / n);
      return h;
    };
    auto baseline = [&] { return loop.run(work, {.measured = std::chrono::seconds(args.seconds)}); };
    auto rounds = bench::alternate(args.rounds, health, baseline, [&](int i, const bench::Round& r) {
      std::printf(
          "round %d: health %.0f req/s (p50 %.2f ms, p99 %.2f ms, %.2f Redis commands, %.2f INCRBYFLOAT, "
          "%.2f PING, %.2f Redis read events per request); baseline %.0f ops/s\n",
          i, r.service.requestsPerSecond, r.service.p50Ms, r.service.p99Ms, cmdsPerReq.back(),
          incrPerReq.back(), pingPerReq.back(), readsPerReq.back(), r.baseline.rate);
    });
    client->close();
    double h = bench::median(rounds, [](const bench::Round& r) { return r.service.requestsPerSecond; });
    double b = bench::median(rounds, [](const bench::Round& r) { return r.baseline.rate; });
    std::printf(
        "GET /health: %.0f req/s (p50 %.2f ms, p99 %.2f ms), %.2f Redis commands per request (%.2f "
        "INCRBYFLOAT, "
        "%.2f PING: 2 round trips, %.2f read events at the server); baseline without HTTP %.0f ops/s; ratio "
        "%.2f (target >= 0.50)\n",
        h, bench::median(rounds, [](const bench::Round& r) { return r.service.p50Ms; }),
        bench::median(rounds, [](const bench::Round& r) { return r.service.p99Ms; }),
        bench::median(cmdsPerReq), bench::median(incrPerReq), bench::median(pingPerReq),
        bench::median(readsPerReq), b, h / b);
  });
}
