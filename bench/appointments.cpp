// Two appointment routes of the built service against a fast back-office stub (an HTTP server in this
// process answering fixed JSON) and local Redis and MariaDB started here:
//   GET /api/appointments/config with a session (global limit, session gate, food bank, one back-office GET)
//   POST /api/appointments/manage/validate (global limit, manage limit, one back-office POST)
// each against a baseline in this process doing the same backend work through the service's own packages
// without HTTP in front, at the same concurrency and thread count, in the same run. Reports requests per
// second, p50/p99, and Redis commands, database questions and back-office calls per request.
//   bench_appointments [path/to/basquin] [seconds per run]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/asio.hpp>

#include "appointments/appointments.hpp"
#include "foodbankClient/foodbankClient.hpp"
#include "ratelimiter/ratelimiter.hpp"
#include "source_root.hpp"
#include "support/runner.hpp"
#include "support/stores.hpp"
#include "support/stub_http.hpp"

namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr const char* kToken = "bench-manage-link-token";

const std::string kConfigAnswer =
    R"({"enabled":true,"timezone":"Europe/London","booking_window_days":14,"types":[{"id":1,"name":"Food )"
    R"(parcel pickup","kind":"pickup","duration_minutes":15},{"id":2,"name":"Advice session","kind":"advice",)"
    R"("duration_minutes":30}]})";
const std::string kValidateAnswer =
    R"({"appointment":{"id":9007199254740993,"fbID":7,"appointment_type_id":1,"type_name":"Food parcel )"
    R"(pickup","scheduled_at_utc":"2030-01-02T09:00:00Z","status":"booked"},"can_cancel":true,)"
    R"("can_reschedule":true})";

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
  auto [body, berr] = monoclient::Raw::Parse(fmt::format(R"({{"token":"{}"}})", kToken));
  std::string token;
  if (berr || body.read(platform::json::Fields().field("token", token))) co_return false;
  auto answer = co_await appointments::MonoMagicValidate(ctx, std::move(token));
  if (answer.err) co_return false;
  co_return !answer.value.toJSON().empty();
}

struct Costs {
  double redis = 0, db = 0, backOffice = 0;
};

}  // namespace

int main(int argc, char** argv) {
  return bench::guarded(argv, [&] {
    bench::Args args = bench::parseArgs(argc, argv, 6);
    int seconds = args.seconds;
    testsupport::TempDir dir("bench-appointments");
    bench::Stores stores(dir.path(), SOURCE_ROOT, {"tests/functional/fixtures/accounts.sql"});
    // The back office, as fast as a keep-alive server on one thread can be: fixed answers.
    bench::StubHTTPServer backOffice([](std::string_view, std::string_view target, std::string_view auth) {
      if (auth != bench::kBackOfficeAuthorization)
        return bench::StubAnswer{401, R"({"error":"unauthorized"})"};
      if (target.rfind("/internal/appointments/config?", 0) == 0)
        return bench::StubAnswer{200, kConfigAnswer};
      if (target == "/internal/appointments/magic/validate") return bench::StubAnswer{200, kValidateAnswer};
      return bench::StubAnswer{404, R"({"error":"no_such_operation"})"};
    });
    // As an operator would: lift the manage bucket too so the load is never refused.
    stores.redis(fmt::format("{}", fmt::join(bench::liftLimit("appointmentManage"), " ")));
    // A session of the fixture account "ada" (member 700, food bank 7), stored as a login stores it.
    const std::string session = "bench-session-token";
    stores.redis(fmt::format("SET {} 700", foodbankClient::sessionKey(session)));

    std::vector<std::string> env = stores.env();
    for (auto& e : bench::backOfficeEnv(backOffice)) env.push_back(e);
    bench::Service service(args.basquin, env, dir.path());
    // The baseline reaches the same stores and stub through the same packages, configured the same way.
    bench::setEnv(env);
    bench::onlyErrorLogs();
    bench::BaselineLoop loop;

    std::string configArgs = fmt::format("-H 'larderlyClientToken: {}'", session);
    fs::path script = dir.path() / "validate.lua";
    std::ofstream(script) << "wrk.method = \"POST\"\nwrk.headers[\"Content-Type\"] = \"application/json\"\n"
                          << "wrk.body = '{\"token\": \"" << kToken << "\"}'\n";
    std::string validateArgs = "-s " + script.string();

    struct Route {
      const char* name;
      std::string url, args;
      bench::BaselineLoop::Work work;
    };
    std::vector<Route> routes{
        {"GET /api/appointments/config", service.url("/api/appointments/config"), configArgs,
         [&session]() { return configWork(session); }},
        {"POST /api/appointments/manage/validate", service.url("/api/appointments/manage/validate"),
         validateArgs, [] { return validateWork(); }},
    };

    std::vector<double> ratios;
    for (auto& route : routes) {
      bench::runWrk(route.url, bench::kConcurrency, 1, 1, route.args);  // warm-up: pools open
      auto measure = [&](auto&& run) {
        auto c0 = stores.counters();
        auto calls0 = backOffice.calls();
        bench::Run r = run();
        auto c1 = stores.counters();
        // Each counters() call adds one INFO and one SHOW STATUS of its own.
        Costs costs{(c1.redisCommands - c0.redisCommands - 1) / r.requests,
                    (c1.dbQuestions - c0.dbQuestions - 1) / r.requests,
                    static_cast<double>(backOffice.calls() - calls0) / r.requests};
        return std::make_pair(r, costs);
      };
      auto [svc, svcCosts] = measure([&] {
        return bench::fromWrk(bench::runWrk(route.url, bench::kConcurrency, 1, seconds, route.args));
      });
      // The baseline's warm-up runs outside the counted window, so its costs are per measured operation.
      (void)loop.run(route.work, {.measured = std::chrono::seconds(1), .warmUp = {}});
      auto [direct, directCosts] = measure(
          [&] { return loop.run(route.work, {.measured = std::chrono::seconds(seconds), .warmUp = {}}); });
      double ratio = svc.rate / direct.rate;
      ratios.push_back(ratio);
      std::printf(
          "%s (%d connections, %ds)\n"
          "  service : %7.0f req/s, p50 %.2f ms, p99 %.2f ms, per request %.2f Redis commands, %.2f DB "
          "questions, %.2f back-office calls%s\n"
          "  baseline: %7.0f ops/s, p50 %.2f ms, p99 %.2f ms, per operation %.2f Redis commands, %.2f DB "
          "questions, %.2f back-office calls%s\n"
          "  ratio %.2f (target >= 0.50)\n",
          route.name, bench::kConcurrency, seconds, svc.rate, svc.p50Ms, svc.p99Ms, svcCosts.redis,
          svcCosts.db, svcCosts.backOffice,
          svc.failures ? fmt::format(" ({} answers not 2xx)", svc.failures).c_str() : "", direct.rate,
          direct.p50Ms, direct.p99Ms, directCosts.redis, directCosts.db, directCosts.backOffice,
          direct.failures ? fmt::format(" ({} failed)", direct.failures).c_str() : "", ratio);
    }
    std::printf("\nsummary: config ratio %.2f, manage/validate ratio %.2f (target >= 0.50 each)\n", ratios[0],
                ratios[1]);
  });
}
