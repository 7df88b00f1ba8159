// PUT /api/verifyEmail with the right code (global limiter, the "emailVerifyCheck" limiter, one read of
// the stored hash, a SHA-256 and a constant-time comparison, behind HTTP) against a baseline doing the same
// Redis work with the platform client directly and no HTTP: two pipelines of INCRBYFLOAT/EXPIRE/GET/GET,
// one GET of the code and the same hash and comparison. Both run 50 at a time against the same local
// redis-server in alternating rounds; Redis INFO around each service round gives commands per request.
//   bench_verify_email [path/to/basquin] [seconds per round] [rounds]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio.hpp>

#include "foodbankClient/signup.hpp"
#include "platform/core/context.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/redis/client.hpp"
#include "support/runner.hpp"
#include "support/servers.hpp"

namespace {
namespace asio = boost::asio;
using platform::Context;
using platform::redis::Client;
using platform::redis::Command;

const std::string kAddress = "bench@example.org";
const std::string kCode = "123456";

double commandsProcessed(const testsupport::RedisServer& redis) {
  std::string info = redis.cli({"INFO", "stats"});
  auto at = info.find("total_commands_processed:");
  if (at == std::string::npos) throw std::runtime_error("no total_commands_processed in INFO");
  return std::atof(info.c_str() + at + 25);
}

// A limiter's pipeline, on the count key of a client address the service never sees, so the two runs do
// not share buckets.
std::vector<Command> limiterWork(const std::string& name) {
  std::string count = fmt::format("foodbank:client:ratelimiter:{}:192.0.2.1", name);
  std::vector<Command> cmds;
  cmds.emplace_back("INCRBYFLOAT", count, "1");
  cmds.emplace_back("EXPIRE", count, int64_t{300});
  cmds.emplace_back("GET", "foodbank:client:ratelimiter:limit:" + name);
  cmds.emplace_back("GET", "foodbank:client:ratelimiter:requestsPerSecond:" + name);
  return cmds;
}

// The Redis work and the comparison of one right guess.
asio::awaitable<bool> verifyWork(Client& client) {
  auto ctx = Context::background();
  auto global = limiterWork("global");
  auto [r1, e1] = co_await client.pipeline(ctx, std::move(global));
  auto check = limiterWork("emailVerifyCheck");
  auto [r2, e2] = co_await client.pipeline(ctx, std::move(check));
  Command get("GET", foodbankClient::emailVerificationKey(kAddress));
  auto [stored, e3] = co_await client.command(ctx, std::move(get));
  co_return !e1 && !e2 && !e3 && stored.str.size() == 66 &&
      platform::crypto::constantTimeEquals(stored.str.substr(1, 64),
                                           foodbankClient::hashVerificationCode(kAddress, kCode));
}

}  // namespace

int main(int argc, char** argv) {
  return bench::guarded(argv, [&] {
    bench::Args args = bench::parseArgs(argc, argv, 4, 3);
    testsupport::TempDir dir("bench-verify-email");
    testsupport::RedisServer redis;
    bench::liftLimits(redis, {"global", "emailVerifyCheck"});
    redis.cli({"SET", foodbankClient::emailVerificationKey(kAddress),
               "\"" + foodbankClient::hashVerificationCode(kAddress, kCode) + "\""});

    // No mail is sent on this path; the relay settings only have to be well formed.
    std::vector<std::string> env = bench::redisEnv(redis.address());
    // Formatted: GCC 12 sees a false out-of-bounds copy in this literal's string at -O2.
    env.push_back(fmt::format("VolunteerSMTPSenderAddress={}", "no-reply@example.org"));
    bench::Service service(args.basquin, env, dir.path());

    std::string script = (dir.path() / "put.lua").string();
    std::ofstream(script) << fmt::format(
        "wrk.method = \"PUT\"\nwrk.body = '{{\"email\":\"{}\",\"code\":\"{}\"}}'\n"
        "wrk.headers[\"Content-Type\"] = \"application/json\"\n",
        kAddress, kCode);
    std::string url = service.url("/api/verifyEmail");

    bench::BaselineLoop loop;
    auto [client, err] = Client::create(loop.io().get_executor(), {.addresses = {redis.address()}});
    if (err) throw std::runtime_error(err.message());
    auto work = [&client] { return verifyWork(*client); };

    bench::runWrk(url, bench::kConcurrency, 1, 1, "-s " + script);  // warm-up: Redis connections open
    std::vector<double> cmdsPerReq;
    auto verify = [&] {
      double before = commandsProcessed(redis);
      auto v = bench::runWrk(url, bench::kConcurrency, 1, args.seconds, "-s " + script);
      double after = commandsProcessed(redis);
      cmdsPerReq.push_back((after - before - 1) / static_cast<double>(v.requests));
      return v;
    };
    auto baseline = [&] { return loop.run(work, {.measured = std::chrono::seconds(args.seconds)}); };
    auto rounds = bench::alternate(args.rounds, verify, baseline, [&](int i, const bench::Round& r) {
      std::printf(
          "round %d: PUT /api/verifyEmail %.0f req/s (p50 %.2f ms, p99 %.2f ms, %.2f Redis commands per "
          "request); baseline %.0f ops/s\n",
          i, r.service.requestsPerSecond, r.service.p50Ms, r.service.p99Ms, cmdsPerReq.back(),
          r.baseline.rate);
    });
    client->close();
    double v = bench::median(rounds, [](const bench::Round& r) { return r.service.requestsPerSecond; });
    double b = bench::median(rounds, [](const bench::Round& r) { return r.baseline.rate; });
    std::printf(
        "PUT /api/verifyEmail (right code): %.0f req/s (p50 %.2f ms, p99 %.2f ms), %.2f Redis commands "
        "per request; baseline without HTTP %.0f ops/s; ratio %.2f (target >= 0.50)\n",
        v, bench::median(rounds, [](const bench::Round& r) { return r.service.p50Ms; }),
        bench::median(rounds, [](const bench::Round& r) { return r.service.p99Ms; }),
        bench::median(cmdsPerReq), b, v / b);
  });
}
