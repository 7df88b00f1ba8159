// Two appointment routes of the built service against a fast back-office stub (an HTTP server in this
// process answering fixed JSON) and local Redis and MariaDB started here:
//   GET /api/appointments/config with a session (global limit, session gate, food bank, one back-office GET)
//   POST /api/appointments/manage/validate (global limit, manage limit, one back-office POST)
// each against a baseline in this process doing the same backend work through the service's own packages
// without HTTP in front, at the same concurrency and thread count, in the same run. Reports requests per
// second, p50/p99, and Redis commands, database questions and back-office calls per request.
//   bench_appointments [path/to/basquin] [seconds per run]
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio.hpp>

#include "appointments/appointments.hpp"
#include "foodbankClient/foodbankClient.hpp"
#include "platform/log/log.hpp"
#include "ratelimiter/ratelimiter.hpp"
#include "source_root.hpp"
#include "support/bench.hpp"
#include "support/stores.hpp"
#include "support/stub_http.hpp"

namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kConcurrency = 50;
constexpr int kThreads = 2;  // basquin's I/O threads, and the baseline's
constexpr const char* kSecret = "bench-secret";
const std::string kBearer = std::string("Bearer ") + kSecret;
constexpr const char* kToken = "bench-manage-link-token";

const std::string kConfigAnswer =
    R"({"enabled":true,"timezone":"Europe/London","booking_window_days":14,"types":[{"id":1,"name":"Food )"
    R"(parcel pickup","kind":"pickup","duration_minutes":15},{"id":2,"name":"Advice session","kind":"advice",)"
    R"("duration_minutes":30}]})";
const std::string kValidateAnswer =
    R"({"appointment":{"id":9007199254740993,"fbID":7,"appointment_type_id":1,"type_name":"Food parcel )"
    R"(pickup","scheduled_at_utc":"2030-01-02T09:00:00Z","status":"booked"},"can_cancel":true,)"
    R"("can_reschedule":true})";

// The baseline's own log lines (one per back-office call) would only slow it and fill the terminal.
class Quiet : public platform::log::Handler {
 public:
  bool enabled(const platform::Context&, platform::log::Level) const override { return false; }
  platform::Error handle(const platform::Context&, const platform::log::Record&) override { return {}; }
  std::shared_ptr<Handler> withAttrs(std::vector<platform::log::Attr>) const override {
    return std::make_shared<Quiet>();
  }
  std::shared_ptr<Handler> withGroup(std::string) const override { return std::make_shared<Quiet>(); }
};

struct Run {
  double rate = 0, p50Ms = 0, p99Ms = 0, requests = 0;
  uint64_t failures = 0;
};

double percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

// One request's backend work, done directly; false when any step failed.
using Work = std::function<asio::awaitable<bool>()>;

// The baseline's event loop, run by kThreads threads for the whole benchmark: the service's process-wide
// clients (Redis, database pools) bind to the executor of their first use, so every run shares one loop.
class BaselineLoop {
 public:
  BaselineLoop() : work_(asio::make_work_guard(io)) {
    for (int i = 0; i < kThreads; ++i) threads_.emplace_back([this] { io.run(); });
  }
  ~BaselineLoop() {
    work_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// kConcurrency callers on the baseline loop, each repeating the work, measured over a window after a
// short warm-up.
Run runBaseline(asio::io_context& io, const Work& work, int seconds) {
  std::atomic<int> phase{0};  // 0 warm-up, 1 measured, 2 stop
  std::atomic<uint64_t> failures{0};
  std::atomic<int> running{kConcurrency};
  std::mutex mu;
  std::vector<double> latencies;
  for (int i = 0; i < kConcurrency; ++i) {
    asio::co_spawn(
        asio::make_strand(io),
        [&]() -> asio::awaitable<void> {
          std::vector<double> mine;
          while (phase.load(std::memory_order_relaxed) < 2) {
            auto t0 = Clock::now();
            bool ok = co_await work();
            bool measured = phase.load(std::memory_order_relaxed) == 1;
            if (measured) {
              mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
              if (!ok) failures.fetch_add(1, std::memory_order_relaxed);
            }
          }
          std::lock_guard lock(mu);
          latencies.insert(latencies.end(), mine.begin(), mine.end());
        },
        [&](std::exception_ptr) { --running; });
  }
  std::this_thread::sleep_for(1s);
  phase = 1;
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  phase = 2;
  double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  while (running.load() > 0) std::this_thread::sleep_for(10ms);
  Run r;
  r.requests = static_cast<double>(latencies.size());
  r.rate = r.requests / elapsed;
  r.p50Ms = percentile(latencies, 0.50);
  r.p99Ms = percentile(latencies, 0.99);
  r.failures = failures.load();
  return r;
}

// The work of GET /api/appointments/config: global limit, session, food bank, the back-office call.
asio::awaitable<bool> configWork(std::string token) {
  const auto& ctx = platform::Context::background();
  auto global = co_await ratelimiter::GetGlobalRateLimiter(ctx);
  auto [allowed, lerr] = co_await global->HandleRequest(ctx, "192.0.2.1");
  auto [client, cerr] = co_await foodbankClient::LookupClientUsingToken(ctx, std::move(token));
  if (lerr || !allowed || cerr) co_return false;
  auto [fbID, ferr] = co_await client.GetFoodbankID(ctx);
  if (ferr) co_return false;
  auto answer = co_await appointments::MonoGetConfig(ctx, fbID, client.ID);
  if (answer.err) co_return false;
  co_return !answer.value.toJSON().empty();
}

// The work of POST /api/appointments/manage/validate: global limit, manage limit, the back-office call.
asio::awaitable<bool> validateWork() {
  const auto& ctx = platform::Context::background();
  auto global = co_await ratelimiter::GetGlobalRateLimiter(ctx);
  auto [allowed, lerr] = co_await global->HandleRequest(ctx, "192.0.2.1");
  auto [manage, merr] = co_await ratelimiter::GetRateLimiter(ctx, "appointmentManage", 0.5, 30);
  if (lerr || !allowed || merr) co_return false;
  auto [allowedManage, mlerr] = co_await manage->HandleRequest(ctx, "192.0.2.1");
  if (mlerr || !allowedManage) co_return false;
  auto [body, berr] = monoclient::Raw::Parse(std::string(R"({"token":")") + kToken + "\"}");
  std::string token;
  if (berr || body.getString("token", token)) co_return false;
  auto answer = co_await appointments::MonoMagicValidate(ctx, std::move(token));
  if (answer.err) co_return false;
  co_return !answer.value.toJSON().empty();
}

struct Costs {
  double redis = 0, db = 0, backOffice = 0;
};

}  // namespace

int main(int argc, char** argv) try {
  fs::path self = fs::canonical("/proc/self/exe");
  std::string basquin = argc > 1 ? argv[1] : (self.parent_path().parent_path() / "basquin").string();
  int seconds = argc > 2 ? std::stoi(argv[2]) : 6;
  fs::path source = SOURCE_ROOT;

  char tmpl[] = "/tmp/bench-appointments-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  {
    bench::Stores stores(dir, source, {"tests/functional/fixtures/accounts.sql"});
    // The back office, as fast as a keep-alive server on one thread can be: fixed answers.
    bench::StubHTTPServer backOffice([](std::string_view, std::string_view target, std::string_view auth) {
      if (auth != kBearer) return bench::StubAnswer{401, R"({"error":"unauthorized"})"};
      if (target.rfind("/internal/appointments/config?", 0) == 0)
        return bench::StubAnswer{200, kConfigAnswer};
      if (target == "/internal/appointments/magic/validate") return bench::StubAnswer{200, kValidateAnswer};
      return bench::StubAnswer{404, R"({"error":"no_such_operation"})"};
    });
    // As an operator would: lift both buckets so the load is never refused.
    stores.redis("SET foodbank:client:ratelimiter:limit:global 1000000000");
    stores.redis("SET foodbank:client:ratelimiter:limit:appointmentManage 1000000000");
    // A session of the fixture account "ada" (member 700, food bank 7), stored as a login stores it.
    const std::string session = "bench-session-token";
    stores.redis(fmt::format("SET {} 700", foodbankClient::sessionKey(session)));

    std::vector<std::string> env = stores.env();
    env.push_back("MONO_INTERNAL_API_URL=http://127.0.0.1:" + std::to_string(backOffice.port()));
    env.push_back(std::string("CLIENT_ORDER_INTERNAL_API_SECRET=") + kSecret);
    int port = bench::freePort();
    std::vector<std::string> serviceEnv = env;
    serviceEnv.push_back("port=127.0.0.1:" + std::to_string(port));
    serviceEnv.push_back("BASQUIN_LOG_DIR=" + (dir / "logs").string());
    serviceEnv.push_back("BASQUIN_THREADS=" + std::to_string(kThreads));
    bench::Child service({basquin}, serviceEnv, (dir / "basquin.out").string());
    if (!bench::waitForPort(port)) throw std::runtime_error("basquin did not start");
    // The baseline reaches the same stores and stub through the same packages, configured the same way.
    for (auto& e : env) ::putenv(e.data());
    platform::log::setDefault(std::make_shared<Quiet>());
    BaselineLoop loop;

    std::string base = "http://127.0.0.1:" + std::to_string(port);
    std::string configArgs = fmt::format("-H 'larderlyClientToken: {}'", session);
    fs::path script = dir / "validate.lua";
    std::ofstream(script) << "wrk.method = \"POST\"\nwrk.headers[\"Content-Type\"] = \"application/json\"\n"
                          << "wrk.body = '{\"token\": \"" << kToken << "\"}'\n";
    std::string validateArgs = "-s " + script.string();

    struct Route {
      const char* name;
      std::string url, args;
      Work work;
    };
    std::vector<Route> routes{
        {"GET /api/appointments/config", base + "/api/appointments/config", configArgs,
         [&session]() { return configWork(session); }},
        {"POST /api/appointments/manage/validate", base + "/api/appointments/manage/validate", validateArgs,
         [] { return validateWork(); }},
    };

    std::vector<double> ratios;
    for (auto& route : routes) {
      bench::runWrk(route.url, kConcurrency, 1, 1, route.args);  // warm-up: pools open
      auto measure = [&](auto&& run) {
        auto c0 = stores.counters();
        auto calls0 = backOffice.calls();
        Run r = run();
        auto c1 = stores.counters();
        // Each counters() call adds one INFO and one SHOW STATUS of its own.
        Costs costs{(c1.redisCommands - c0.redisCommands - 1) / r.requests,
                    (c1.dbQuestions - c0.dbQuestions - 1) / r.requests,
                    static_cast<double>(backOffice.calls() - calls0) / r.requests};
        return std::make_pair(r, costs);
      };
      auto [svc, svcCosts] = measure([&] {
        auto w = bench::runWrk(route.url, kConcurrency, 1, seconds, route.args);
        return Run{w.requestsPerSecond, w.p50Ms, w.p99Ms, static_cast<double>(w.requests),
                   static_cast<uint64_t>(w.non2xx)};
      });
      auto [direct, directCosts] = measure([&] { return runBaseline(loop.io, route.work, seconds); });
      double ratio = svc.rate / direct.rate;
      ratios.push_back(ratio);
      std::printf(
          "%s (%d connections, %ds)\n"
          "  service : %7.0f req/s, p50 %.2f ms, p99 %.2f ms, per request %.2f Redis commands, %.2f DB "
          "questions, %.2f back-office calls%s\n"
          "  baseline: %7.0f ops/s, p50 %.2f ms, p99 %.2f ms, per operation %.2f Redis commands, %.2f DB "
          "questions, %.2f back-office calls%s\n"
          "  ratio %.2f (target >= 0.50)\n",
          route.name, kConcurrency, seconds, svc.rate, svc.p50Ms, svc.p99Ms, svcCosts.redis, svcCosts.db,
          svcCosts.backOffice, svc.failures ? fmt::format(" ({} answers not 2xx)", svc.failures).c_str() : "",
          direct.rate, direct.p50Ms, direct.p99Ms, directCosts.redis, directCosts.db, directCosts.backOffice,
          direct.failures ? fmt::format(" ({} failed)", direct.failures).c_str() : "", ratio);
    }
    std::printf("\nsummary: config ratio %.2f, manage/validate ratio %.2f (target >= 0.50 each)\n", ratios[0],
                ratios[1]);
  }
  fs::remove_all(dir);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "bench_appointments: %s\n", e.what());
  return 1;
}
