// The homepage routes of the built service against local stores and the local S3-compatible server, each
// next to a baseline measured in the same run: a minimal in-process client doing the same backend work
// (session lookup, food bank, two database queries, one Redis list read; or the S3 download of the logo)
// from as many concurrent callers, with as many threads, as the service gets.
//   bench_homepage [path/to/basquin] [seconds per run]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio.hpp>

#include "AWSHelper/awsHelper.hpp"
#include "foodbankClient/foodbankClient.hpp"
#include "foodbankHomepage/foodbankHomepage.hpp"
#include "support/runner.hpp"
#include "support/servers.hpp"

namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr const char* kToken = "bench-homepage-token";

// Requests per second of the route; an answer outside 2xx fails the benchmark.
double wrkRate(const std::string& url, int seconds) {
  auto w = bench::runWrk(url, bench::kConcurrency, bench::kThreads, seconds,
                         fmt::format("-H 'larderlyClientToken: {}'", kToken));
  if (w.non2xx) throw std::runtime_error("errors in the run: " + w.errors);
  return w.requestsPerSecond;
}

// Operations per second of the work, from as many callers on as many threads as the service gets.
double inProcessRate(bench::BaselineLoop& loop, const bench::BaselineLoop::Work& work, int seconds) {
  bench::Run r = loop.run(work, {.measured = std::chrono::seconds(seconds), .warmUp = {}});
  if (r.failures) throw std::runtime_error("the baseline's backend work failed");
  return r.rate;
}

asio::awaitable<bool> homepageWork() {
  const auto& ctx = platform::Context::background();
  auto [client, err] = co_await foodbankClient::LookupClientUsingToken(ctx, kToken);
  if (err) co_return false;
  auto [id, idErr] = co_await client.GetFoodbankID(ctx);
  if (idErr) co_return false;
  auto [hp, hpErr] = co_await foodbankHomepage::GetHomepage(ctx, id);
  if (hpErr) co_return false;
  co_return !(co_await hp.LoadUpdates(ctx)) && !hp.toJSON().empty();
}

asio::awaitable<bool> logoWork() {
  auto [bytes, err] =
      co_await AWSHelper::DownloadFileFromS3(platform::Context::background(), "logos/bench.png");
  co_return !err && bytes.size() == 50 * 1024;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::guarded(argv, [&] {
    bench::Args args = bench::parseArgs(argc, argv, 6);
    int seconds = args.seconds;
    fs::path source = fs::path(__FILE__).parent_path().parent_path();

    testsupport::RedisServer redis;
    testsupport::MariaDbServer db;
    std::ifstream schema(source / "dev/db/schema.sql"),
        fixture(source / "tests/functional/fixtures/accounts.sql");
    db.sql(std::string(std::istreambuf_iterator<char>(schema), {}));
    db.sql(std::string(std::istreambuf_iterator<char>(fixture), {}));
    db.sql(
        "INSERT INTO foodbankHomepage VALUES (7, 'Bench mission', 'logos/bench.png');"
        "INSERT INTO foodbankAvailibility VALUES (7, 1, 930, 1700), (7, 3, 1200, 1900), (7, 5, 800, 1230);");
    bench::liftLimits(redis, {"global"});
    redis.cli({"SET", foodbankClient::sessionKey(kToken), "700"});
    for (int i = 0; i < 5; ++i)
      redis.cli({"RPUSH", "foodbank:homepage:updates:7",
                 fmt::format(R"({{"title":"News {}","content":"Some text","timestamp":{},"visibility":{}}})",
                             i, 1765800000 + i, i == 4 ? 1 : 0)});

    testsupport::TempDir s3dir("basquin-bench-s3");
    int s3port = bench::freePort();
    bench::Child s3({"node", (source / "dev/s3/node_modules/s3rver/bin/s3rver.js").string(), "-d",
                     s3dir.path().string(), "-a", "127.0.0.1", "-p", std::to_string(s3port), "--silent",
                     "--configure-bucket", "larderly"});
    if (!bench::waitForPort(s3port, 30000)) throw std::runtime_error("s3rver did not start");
    std::string s3url = "http://127.0.0.1:" + std::to_string(s3port);
    std::ofstream(s3dir.path() / "logo.png", std::ios::binary) << std::string(50 * 1024, 'L');
    bench::capture(
        fmt::format("curl -sf -X PUT --aws-sigv4 aws:amz:us-east-1:s3 --user S3RVER:S3RVER -H "
                    "'x-amz-content-sha256: UNSIGNED-PAYLOAD' --data-binary @{} {}/larderly/logos/bench.png",
                    (s3dir.path() / "logo.png").string(), s3url));

    std::vector<std::string> env = bench::storesEnv(redis, db);
    env.insert(env.end(),
               {"VOLUNTEER_HOURS_READ_DB_USER=" + db.user(), "VOLUNTEER_HOURS_READ_DB_PASS=" + db.password(),
                fmt::format("VOLUNTEER_HOURS_READ_DB_URL=tcp(127.0.0.1:{})", db.port()),
                "VOLUNTEER_HOURS_READ_DB_SCHEMA=" + db.database(), "AWS_ENDPOINT_URL_S3=" + s3url,
                "AWS_REGION=us-east-1", "AWS_ACCESS_KEY_ID=S3RVER", "AWS_SECRET_ACCESS_KEY=S3RVER",
                "AWS_EC2_METADATA_DISABLED=true"});
    bench::setEnv(env);  // the in-process baseline reads the same settings
    env.push_back("LOG_LEVEL=WARN");
    testsupport::TempDir logs("basquin-bench-logs");
    bench::Service service(args.basquin, env, logs.path());
    std::string base = service.url();
    bench::BaselineLoop loop;

    wrkRate(base + "/api/homepage", 1);  // warm-up: pools and clients made
    double homepage = wrkRate(base + "/api/homepage", seconds);
    double homepageBase = inProcessRate(loop, homepageWork, seconds);
    std::printf(
        "GET /api/homepage: %.0f req/s; minimal client, same backend work: %.0f ops/s; ratio %.2f "
        "(target >= 0.5)\n",
        homepage, homepageBase, homepage / homepageBase);

    wrkRate(base + "/api/homepage/logo", 1);
    double logo = wrkRate(base + "/api/homepage/logo", seconds);
    double logoBase = inProcessRate(loop, logoWork, seconds);
    std::printf(
        "GET /api/homepage/logo (50 KiB): %.0f req/s; direct S3 reads: %.0f ops/s; ratio %.2f "
        "(target >= 0.5)\n",
        logo, logoBase, logo / logoBase);
  });
}
