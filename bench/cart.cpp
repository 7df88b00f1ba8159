// GET /api/cart and GET /api/cart/items/available of the built service with a valid session, against local
// Redis and MariaDB started here and a fast back-office stub in this process (the Python stand-in would be
// the figure otherwise), compared with a baseline that does the same backend work per request in this
// process without HTTP: the global limiter, the session look-up, the online-orders gate, the food bank
// look-up, the item statement for the item list, the back-office call and the JSON answer. Both run 50 at a
// time on 2 threads. Store counters and the stub's count around each run give the round trips per request;
// a one-at-a-time pass of the baseline shows where a request's time goes.
//   bench_cart [path/to/basquin] [seconds per run]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio.hpp>

#include "Cart/cart.hpp"
#include "foodbankClient/foodbankClient.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/http/router.hpp"
#include "platform/http/server.hpp"
#include "platform/log/log.hpp"
#include "ratelimiter/ratelimiter.hpp"
#include "source_root.hpp"
#include "support/bench.hpp"
#include "support/stores.hpp"

namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = platform::http;
using Clock = std::chrono::steady_clock;
using platform::Context;
using namespace std::chrono_literals;

constexpr int kConcurrency = 50;
constexpr int kThreads = 2;
constexpr int64_t kMember = 702;  // "cleo" of the test fixtures: food bank 7, online orders on
const std::string kSecret = "bench-secret";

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

// The back office's cart creation on its own I/O thread: checks the bearer secret, answers kCart.
class BackOfficeStub {
 public:
  BackOfficeStub() {
    router_.root().POST("/internal/order/carts", {[this](http::Exchange& x) -> asio::awaitable<void> {
                          ++calls;
                          if (x.header("Authorization") != "Bearer " + kSecret) {
                            x.status(401);
                          } else {
                            x.json(200, kCart);
                          }
                          co_return;
                        }});
    server_ = std::make_unique<http::Server>(io_.get_executor(), router_);
    auto start = [this]() -> asio::awaitable<void> {
      platform::Error err = co_await server_->listen("127.0.0.1:" + std::to_string(port));
      if (err) throw std::runtime_error("stub: " + err.message());
      (void)co_await server_->serve();
    };
    asio::co_spawn(io_, start, asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    if (!bench::waitForPort(port)) throw std::runtime_error("the back-office stub did not start");
  }
  ~BackOfficeStub() {
    io_.stop();
    thread_.join();
  }

  int port = bench::freePort();
  std::atomic<uint64_t> calls{0};

 private:
  asio::io_context io_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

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

// The baseline's log lines are dropped below ERROR, as the service's are with LOG_LEVEL=ERROR.
class ErrorsOnly : public platform::log::Handler {
 public:
  bool enabled(const Context&, platform::log::Level level) const override {
    return level >= platform::log::Level::Error;
  }
  platform::Error handle(const Context&, const platform::log::Record& r) override {
    std::fprintf(stderr, "baseline: %s\n", r.message.c_str());
    return {};
  }
  std::shared_ptr<Handler> withAttrs(std::vector<platform::log::Attr>) const override {
    return std::make_shared<ErrorsOnly>();
  }
  std::shared_ptr<Handler> withGroup(std::string) const override { return std::make_shared<ErrorsOnly>(); }
};

struct Baseline {
  double rate = 0;
  uint64_t failed = 0;
};

// `concurrency` callers repeating the backend work on kThreads threads for the window.
// The process-wide clients (Redis above all) stay bound to the executor that made them, so every baseline run
// shares one io_context, run by kThreads threads for the whole benchmark, as the service's is.
class BaselineLoop {
 public:
  BaselineLoop() {
    for (int i = 0; i < kThreads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~BaselineLoop() {
    guard_.reset();
    io_.stop();
    for (auto& th : threads_) th.join();
  }

  // `concurrency` callers repeating the backend work for the window.
  Baseline run(bool itemList, const std::string& token, int concurrency, std::chrono::seconds window,
               Stages* stages = nullptr) {
    std::atomic<uint64_t> done{0}, failed{0};
    std::atomic<int> left{concurrency};
    std::promise<void> finished;
    auto until = Clock::now() + window;
    auto caller = [&]() -> asio::awaitable<void> {
      while (Clock::now() < until) {
        bool ok = co_await backendWork(itemList, token, stages);
        ++(ok ? done : failed);
      }
      if (--left == 0) finished.set_value();
    };
    auto t0 = Clock::now();
    for (int i = 0; i < concurrency; ++i) asio::co_spawn(io_, caller, asio::detached);
    finished.get_future().wait();
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return {static_cast<double>(done) / seconds, failed};
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::vector<std::thread> threads_;
};

struct Route {
  const char* path;
  bool itemList;
};

}  // namespace

int main(int argc, char** argv) try {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  fs::path self = fs::canonical("/proc/self/exe");
  std::string basquin = argc > 1 ? argv[1] : (self.parent_path().parent_path() / "basquin").string();
  int seconds = argc > 2 ? std::stoi(argv[2]) : 8;
  fs::path source = SOURCE_ROOT;

  char tmpl[] = "/tmp/bench-cart-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  {
    bench::Stores stores(dir, source,
                         {"tests/functional/fixtures/accounts.sql", "tests/functional/fixtures/cart.sql"});
    BackOfficeStub stub;
    std::vector<std::string> env = stores.env();
    env.push_back("MONO_INTERNAL_API_URL=http://127.0.0.1:" + std::to_string(stub.port));
    env.push_back("CLIENT_ORDER_INTERNAL_API_SECRET=" + kSecret);
    // the baseline in this process reaches the same stores and stub
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    platform::log::setDefault(std::make_shared<ErrorsOnly>());
    BaselineLoop loop;

    int port = bench::freePort();
    std::vector<std::string> serviceEnv = env;
    serviceEnv.push_back("port=127.0.0.1:" + std::to_string(port));
    serviceEnv.push_back("BASQUIN_LOG_DIR=" + (dir / "logs").string());
    serviceEnv.push_back("BASQUIN_THREADS=" + std::to_string(kThreads));
    serviceEnv.push_back("LOG_LEVEL=ERROR");
    bench::Child service({basquin}, serviceEnv, (dir / "basquin.out").string());
    if (!bench::waitForPort(port)) throw std::runtime_error("basquin did not start");
    std::string base = "http://127.0.0.1:" + std::to_string(port);

    // A session, as a login leaves it (the token is kept hashed).
    std::string token = platform::crypto::randomHex(32).value;
    stores.redis(
        fmt::format("SET foodbank:client:tokens:{} {} EX 3600", platform::crypto::sha256Hex(token), kMember));
    std::string header = fmt::format("-H 'larderlyClientToken: {}'", token);
    for (const char* path : {"/api/cart", "/api/cart/items/available"}) {
      std::string check = bench::capture(
          fmt::format("curl -s -o /dev/null -w '%{{http_code}}' {} '{}{}'", header, base, path));
      if (check != "200")
        throw std::runtime_error(fmt::format("{} answered {} (logs in {})", path, check, dir.string()));
    }

    std::printf("%d connections, %d service threads, %ds per run; baseline: %d callers on %d threads\n\n",
                kConcurrency, kThreads, seconds, kConcurrency, kThreads);
    for (Route route : {Route{"/api/cart", false}, Route{"/api/cart/items/available", true}}) {
      std::string url = base + route.path;
      bench::runWrk(url, kConcurrency, 1, 2, header);  // warm-up: pools filled on both sides
      (void)loop.run(route.itemList, token, kConcurrency, 2s);

      auto sample = stores.counters();
      auto overhead = stores.counters() - sample;  // sampling moves the counters too
      auto c0 = stores.counters();
      uint64_t calls0 = stub.calls;
      bench::WrkResult served = bench::runWrk(url, kConcurrency, 1, seconds, header);
      auto used = stores.counters() - c0 - overhead;
      double perRequest = static_cast<double>(served.requests);
      double stubCalls = static_cast<double>(stub.calls - calls0) / perRequest;

      c0 = stores.counters();
      calls0 = stub.calls;
      Baseline baseline = loop.run(route.itemList, token, kConcurrency, std::chrono::seconds(seconds));
      auto baseUsed = stores.counters() - c0 - overhead;
      double baseOps = baseline.rate * seconds;
      double baseStubCalls = static_cast<double>(stub.calls - calls0) / baseOps;

      Stages stages;
      (void)loop.run(route.itemList, token, 1, 2s, &stages);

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
          baseline.failed ? ", some FAILED" : "");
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
  }
  fs::remove_all(dir);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "bench_cart: %s\n", e.what());
  return 1;
}
