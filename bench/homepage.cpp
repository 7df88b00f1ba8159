// The homepage routes of the built service against local stores and the local S3-compatible server, each
// next to a baseline measured in the same run: a minimal in-process client doing the same backend work
// (session lookup, food bank, two database queries, one Redis list read; or the S3 download of the logo)
// from as many concurrent callers, with as many threads, as the service gets.
//   bench_homepage [path/to/basquin] [seconds per run]
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio.hpp>

#include "AWSHelper/awsHelper.hpp"
#include "foodbankClient/foodbankClient.hpp"
#include "foodbankHomepage/foodbankHomepage.hpp"
#include "platform/crypto/crypto.hpp"
#include "support/bench.hpp"
#include "support/servers.hpp"

namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 2, kConnections = 50;
constexpr const char* kToken = "bench-homepage-token";

std::string capture(const std::string& cmd) {
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("cannot run: " + cmd);
  std::string out;
  std::array<char, 4096> buf;
  while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  if (::pclose(p) != 0) throw std::runtime_error("failed: " + cmd + "\n" + out);
  return out;
}

double wrkRate(const std::string& url, int seconds) {
  std::string out = capture(fmt::format("wrk -t{} -c{} -d{}s -H 'larderlyClientToken: {}' '{}' 2>&1",
                                        kThreads, kConnections, seconds, kToken, url));
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses:\s+([0-9]+))")))
    throw std::runtime_error("errors in the run: " + out);
  if (!std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))")))
    throw std::runtime_error("wrk gave no rate: " + out);
  return std::stod(m[1]);
}

// Operations per second of op, from kConnections callers on strands of a kThreads-thread io_context.
template <class Op>
double inProcessRate(Op op, int seconds) {
  asio::io_context io;
  std::atomic<uint64_t> done{0};
  std::atomic<bool> failed{false};
  auto until = Clock::now() + std::chrono::seconds(seconds);
  std::atomic<int> running{kConnections};
  // The clients the work made keep their connections open: the last caller to finish stops the loop.
  auto caller = [&]() -> asio::awaitable<void> {
    while (Clock::now() < until) {
      if (!co_await op()) failed = true;
      ++done;
    }
    if (--running == 0) io.stop();
  };
  auto t0 = Clock::now();
  for (int i = 0; i < kConnections; ++i) asio::co_spawn(asio::make_strand(io), caller, asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  if (failed) throw std::runtime_error("the baseline's backend work failed");
  return static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - t0).count();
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

int main(int argc, char** argv) try {
  fs::path self = fs::canonical("/proc/self/exe");
  std::string basquin = argc > 1 ? argv[1] : (self.parent_path().parent_path() / "basquin").string();
  int seconds = argc > 2 ? std::stoi(argv[2]) : 6;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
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
  redis.cli({"SET", "foodbank:client:ratelimiter:limit:global", "1000000000"});
  redis.cli({"SET", foodbankClient::sessionKey(kToken), "700"});
  for (int i = 0; i < 5; ++i)
    redis.cli({"RPUSH", "foodbank:homepage:updates:7",
               fmt::format(R"({{"title":"News {}","content":"Some text","timestamp":{},"visibility":{}}})", i,
                           1765800000 + i, i == 4 ? 1 : 0)});

  testsupport::TempDir s3dir("basquin-bench-s3");
  int s3port = bench::freePort();
  bench::Child s3({"node", (source / "dev/s3/node_modules/s3rver/bin/s3rver.js").string(), "-d",
                   s3dir.path().string(), "-a", "127.0.0.1", "-p", std::to_string(s3port), "--silent",
                   "--configure-bucket", "larderly"});
  if (!bench::waitForPort(s3port, 30000)) throw std::runtime_error("s3rver did not start");
  std::string s3url = "http://127.0.0.1:" + std::to_string(s3port);
  std::ofstream(s3dir.path() / "logo.png", std::ios::binary) << std::string(50 * 1024, 'L');
  capture(
      fmt::format("curl -sf -X PUT --aws-sigv4 aws:amz:us-east-1:s3 --user S3RVER:S3RVER -H "
                  "'x-amz-content-sha256: UNSIGNED-PAYLOAD' --data-binary @{} {}/larderly/logos/bench.png",
                  (s3dir.path() / "logo.png").string(), s3url));

  std::vector<std::pair<std::string, std::string>> env = {
      {"redisAddr", redis.address()},
      {"skipTLS", "true"},
      {"VOLUNTEER_HOURS_DB_USER", db.user()},
      {"VOLUNTEER_HOURS_DB_PASS", db.password()},
      {"VOLUNTEER_HOURS_DB_URL", fmt::format("tcp(127.0.0.1:{})", db.port())},
      {"VOLUNTEER_HOURS_DB_SCHEMA", db.database()},
      {"VOLUNTEER_HOURS_READ_DB_USER", db.user()},
      {"VOLUNTEER_HOURS_READ_DB_PASS", db.password()},
      {"VOLUNTEER_HOURS_READ_DB_URL", fmt::format("tcp(127.0.0.1:{})", db.port())},
      {"VOLUNTEER_HOURS_READ_DB_SCHEMA", db.database()},
      {"AWS_ENDPOINT_URL_S3", s3url},
      {"AWS_REGION", "us-east-1"},
      {"AWS_ACCESS_KEY_ID", "S3RVER"},
      {"AWS_SECRET_ACCESS_KEY", "S3RVER"},
      {"AWS_EC2_METADATA_DISABLED", "true"}};
  std::vector<std::string> childEnv;
  for (const auto& [k, v] : env) {
    ::setenv(k.c_str(), v.c_str(), 1);  // the in-process baseline reads the same settings
    childEnv.push_back(k + "=" + v);
  }
  testsupport::TempDir logs("basquin-bench-logs");
  int port = bench::freePort();
  childEnv.push_back("port=127.0.0.1:" + std::to_string(port));
  childEnv.push_back("BASQUIN_THREADS=" + std::to_string(kThreads));
  childEnv.push_back("BASQUIN_LOG_DIR=" + logs.path().string());
  childEnv.push_back("LOG_LEVEL=WARN");
  // Without a mail relay's address the service does not start; nothing here sends mail.
  childEnv.push_back("VolunteerSMTPHost=127.0.0.1");
  childEnv.push_back("VolunteerSMTPPort=25");
  bench::Child service({basquin}, childEnv);
  if (!bench::waitForPort(port)) throw std::runtime_error("basquin did not start");
  std::string base = "http://127.0.0.1:" + std::to_string(port);

  wrkRate(base + "/api/homepage", 1);  // warm-up: pools and clients made
  double homepage = wrkRate(base + "/api/homepage", seconds);
  double homepageBase = inProcessRate(homepageWork, seconds);
  std::printf(
      "GET /api/homepage: %.0f req/s; minimal client, same backend work: %.0f ops/s; ratio %.2f "
      "(target >= 0.5)\n",
      homepage, homepageBase, homepage / homepageBase);

  wrkRate(base + "/api/homepage/logo", 1);
  double logo = wrkRate(base + "/api/homepage/logo", seconds);
  double logoBase = inProcessRate(logoWork, seconds);
  std::printf(
      "GET /api/homepage/logo (50 KiB): %.0f req/s; direct S3 reads: %.0f ops/s; ratio %.2f "
      "(target >= 0.5)\n",
      logo, logoBase, logo / logoBase);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "bench_homepage: %s\n", e.what());
  return 1;
}
