// GET /api/cart and GET /api/cart/items/available of the built service with a valid session, against local
// Redis and MariaDB started here and a fast back-office stub in this process (the Python stand-in would be
// the figure otherwise), compared with a baseline that does the same backend work per request in this
// process without HTTP: the global limiter, the session look-up, the online-orders gate, the food bank
// look-up, the item statement for the item list, the back-office call and the JSON answer. Both run 50 at a
// time on 2 threads. Store counters and the stub's count around each run give the round trips per request;
// a one-at-a-time pass of the baseline shows where a request's time goes.
//   bench_cart [path/to/basquin] [seconds per run]
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio.hpp>

#include "Cart/cart.hpp"
#include "foodbankClient/foodbankClient.hpp"
#include "platform/crypto/crypto.hpp"
#include "ratelimiter/ratelimiter.hpp"
#include "source_root.hpp"
#include "support/runner.hpp"
#include "support/stores.hpp"
#include "support/stub_http.hpp"

namespace {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using platform::Context;
using namespace std::chrono_literals;

constexpr int64_t kMember = 702;  // "cleo" of the test fixtures: food bank 7, online orders on

// What a back office answers for an active cart: two lines, the household's limits and a group.
const std::string kCart =
    R"({"cartGUID":"6f1c2a7e-1b8e-4c55-9a43-0d2f5c8b7a10","memberID":702,"items":[)"
    R"({"itemID":101,"qty":2,"point_history_id":0,"item":{"id":101,"fbID":7,"name":"Pasta 500g",)"
    R"("point_value":2.5,"limit":4,"has_limit":true}},{"itemID":102,"qty":1,"point_history_id":0}],)"
    R"("bags":0,"SpecialItemHistory":[],"submitted":false,"created":"2026-12-15T09:00:00Z",)"
    R"("onlineOrder":true,"status":0,"lastUpdated":"2026-12-15T09:05:12.25Z",)"
    R"("itemGroups":[{"id":71,"name":"Dry goods","has_limit":true,"limit":8}],)"
    R"("effectiveLimits":{"101":{"limit":4,"has_limit":true},"102":{"limit":6,"has_limit":true},)"
    R"("103":{"limit":2,"has_limit":true},"105":{"limit":1,"has_limit":true}}})";

// The back office's cart creation: checks the bearer secret, answers kCart.
bench::StubAnswer backOffice(std::string_view method, std::string_view target, std::string_view auth) {
  if (method != "POST" || target != "/internal/order/carts") return {404, R"({"error":"no_such_operation"})"};
  if (auth != bench::kBackOfficeAuthorization) return {401, ""};
  return {200, kCart};
}

// One request's backend work, as the service does it, without HTTP; with `stages`, the time of each step.
struct Stages {
  enum { limiter, session, gate, items, foodbank, backOffice, answer, count };
  double micros[count] = {};
  uint64_t n = 0;
};

asio::awaitable<bool> backendWork(bool itemList, const std::string& token, Stages* stages) {
  Context ctx;
  auto t = Clock::now();
  auto lap = [&](int stage) {
    auto now = Clock::now();
    if (stages) stages->micros[stage] += std::chrono::duration<double, std::micro>(now - t).count();
    t = now;
  };
  ratelimiter::Limiter limiter = co_await ratelimiter::GetGlobalRateLimiter(ctx);
  auto [allowed, limitErr] = co_await limiter->HandleRequest(ctx, "192.0.2.1");
  if (limitErr || !allowed) co_return false;
  lap(Stages::limiter);
  auto [client, lookupErr] = co_await foodbankClient::LookupClientUsingToken(ctx, token);
  if (lookupErr) co_return false;
  lap(Stages::session);
  auto [enabled, gateErr] = co_await client.CheckIfOnlineOrdersAreEnabled(ctx);
  if (gateErr || !enabled) co_return false;
  lap(Stages::gate);
  std::vector<Cart::Item> items;
  if (itemList) {
    auto [found, itemsErr] = co_await Cart::getItemsAvailibleForClient_DB(ctx, client);
    if (itemsErr) co_return false;
    items = std::move(found);
    lap(Stages::items);
  }
  auto [fbID, fbErr] = co_await client.GetFoodbankID(ctx);
  if (fbErr) co_return false;
  lap(Stages::foodbank);
  auto [cart, cartErr] = co_await Cart::MonoCreateCart(ctx, fbID, client.ID);
  if (cartErr) co_return false;
  lap(Stages::backOffice);
  std::string body;
  if (itemList) {
    Cart::applyEffectiveLimitsToItems(items, cart.EffectiveLimits);
    body = Cart::availableItemsJSON(items, cart.ItemGroups);
  } else {
    body = Cart::toJSON(cart);
  }
  lap(Stages::answer);
  if (stages) ++stages->n;
  co_return !body.empty();
}

struct Route {
  const char* path;
  bool itemList;
};

}  // namespace

int main(int argc, char** argv) {
  return bench::guarded(argv, [&] {
    bench::Args args = bench::parseArgs(argc, argv, 8);
    int seconds = args.seconds;
    testsupport::TempDir dir("bench-cart");
    bench::Stores stores(dir.path(), SOURCE_ROOT,
                         {"tests/functional/fixtures/accounts.sql", "tests/functional/fixtures/cart.sql"});
    bench::StubHTTPServer stub(backOffice);
    std::vector<std::string> env = stores.env();
    for (auto& e : bench::backOfficeEnv(stub)) env.push_back(e);
    // the baseline in this process reaches the same stores and stub
    bench::setEnv(env);
    bench::onlyErrorLogs();
    bench::BaselineLoop loop;

    env.push_back("LOG_LEVEL=ERROR");
    bench::Service service(args.basquin, env, dir.path());

    // A session, as a login leaves it (the token is kept hashed).
    std::string token = platform::crypto::randomHex(32).value;
    stores.redis(
        fmt::format("SET foodbank:client:tokens:{} {} EX 3600", platform::crypto::sha256Hex(token), kMember));
    std::string header = fmt::format("-H 'larderlyClientToken: {}'", token);
    for (const char* path : {"/api/cart", "/api/cart/items/available"}) {
      std::string check = bench::capture(
          fmt::format("curl -s -o /dev/null -w '%{{http_code}}' {} '{}'", header, service.url(path)));
      if (check != "200")
        throw std::runtime_error(
            fmt::format("{} answered {} (logs in {})", path, check, dir.path().string()));
    }

    std::printf("%d connections, %d service threads, %ds per run; baseline: %d callers on %d threads\n\n",
                bench::kConcurrency, bench::kThreads, seconds, bench::kConcurrency, bench::kThreads);
    for (Route route : {Route{"/api/cart", false}, Route{"/api/cart/items/available", true}}) {
      std::string url = service.url(route.path);
      auto work = [&token, itemList = route.itemList] { return backendWork(itemList, token, nullptr); };
      bench::runWrk(url, bench::kConcurrency, 1, 2, header);  // warm-up: pools filled on both sides
      (void)loop.run(work, {.measured = std::chrono::seconds(2), .warmUp = {}});

      auto sample = stores.counters();
      auto overhead = stores.counters() - sample;  // sampling moves the counters too
      auto c0 = stores.counters();
      uint64_t calls0 = stub.calls();
      bench::WrkResult served = bench::runWrk(url, bench::kConcurrency, 1, seconds, header);
      auto used = stores.counters() - c0 - overhead;
      double perRequest = static_cast<double>(served.requests);
      double stubCalls = static_cast<double>(stub.calls() - calls0) / perRequest;

      c0 = stores.counters();
      calls0 = stub.calls();
      bench::Run baseline = loop.run(work, {.measured = std::chrono::seconds(seconds), .warmUp = {}});
      auto baseUsed = stores.counters() - c0 - overhead;
      double baseOps = baseline.requests;
      double baseStubCalls = static_cast<double>(stub.calls() - calls0) / baseOps;

      Stages stages;
      auto staged = [&token, &stages, itemList = route.itemList] {
        return backendWork(itemList, token, &stages);
      };
      (void)loop.run(staged, {.measured = std::chrono::seconds(2), .warmUp = {}, .callers = 1});

      std::printf("GET %s: %.0f req/s, p50 %.2f ms, p99 %.2f ms%s\n", route.path, served.requestsPerSecond,
                  served.p50Ms, served.p99Ms,
                  served.non2xx ? fmt::format(" ({} non-2xx!)", served.non2xx).c_str() : "");
      std::printf(
          "  per request: %.2f back-office calls, %.2f Redis commands, %.2f DB questions (%.2f executions)\n",
          stubCalls, used.redisCommands / perRequest, used.dbQuestions / perRequest,
          used.dbExecutes / perRequest);
      std::printf(
          "  baseline without HTTP: %.0f ops/s (%.2f back-office calls, %.2f Redis commands, %.2f DB "
          "questions per "
          "op%s)\n",
          baseline.rate, baseStubCalls, baseUsed.redisCommands / baseOps, baseUsed.dbQuestions / baseOps,
          baseline.failures ? ", some FAILED" : "");
      std::printf("  ratio: %.2f (target >= 0.50)\n", served.requestsPerSecond / baseline.rate);
      const char* names[] = {"limiter",   "session",     "online gate", "items query",
                             "food bank", "back office", "answer"};
      std::string where;
      double total = 0;
      for (double m : stages.micros) total += m;
      for (int i = 0; i < Stages::count; ++i) {
        if (stages.micros[i] == 0) continue;
        where += fmt::format(" {} {:.0f} us ({:.0f}%),", names[i], stages.micros[i] / stages.n,
                             100 * stages.micros[i] / total);
      }
      std::printf("  one at a time, per request:%s total %.0f us\n\n", where.c_str(), total / stages.n);
    }
  });
}
