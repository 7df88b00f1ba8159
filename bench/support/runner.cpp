/*
 * Prepares environments, launches the service, and measures a baseline workload so that both sides
 * end up as comparable figures. The environment builders stack on one another and feed Service,
 * which returns from construction once its port answers. alternate pairs a wrk run with a baseline
 * run per round, and median reduces the rounds to one figure. BaselineLoop keeps its threads alive
 * between runs, while run blocks its calling thread and moves the callers through warm-up,
 * measurement and stopping by a shared phase.
 */
#include "support/runner.hpp"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "platform/log/log.hpp"

namespace bench {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

Args parseArgs(int argc, char** argv, int defaultSeconds, int defaultRounds) {
  // Resolves the running executable itself, so the default does not depend on the working
  // directory: build/bench/bench_x leads to build/basquin.
  fs::path self = fs::canonical("/proc/self/exe");
  return {argc > 1 ? argv[1] : (self.parent_path().parent_path() / "basquin").string(),
          argc > 2 ? std::stoi(argv[2]) : defaultSeconds, argc > 3 ? std::stoi(argv[3]) : defaultRounds};
}

int guarded(char** argv, const std::function<void()>& body) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    body();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", fs::path(argv[0]).filename().c_str(), e.what());
    return 1;
  }
}

std::vector<std::string> mailRelayEnv() {
  return {"VolunteerSMTPHost=127.0.0.1", "VolunteerSMTPPort=25"};
}

std::vector<std::string> redisEnv(const std::string& redisAddress) {
  std::vector<std::string> env = mailRelayEnv();
  env.insert(env.begin(), {"redisAddr=" + redisAddress, "skipTLS=true"});
  return env;
}

std::vector<std::string> storesEnv(const testsupport::RedisServer& redis,
                                   const testsupport::MariaDbServer& db) {
  std::vector<std::string> env = redisEnv(redis.address());
  env.insert(env.end(), {"VOLUNTEER_HOURS_DB_USER=" + db.user(), "VOLUNTEER_HOURS_DB_PASS=" + db.password(),
                         "VOLUNTEER_HOURS_DB_URL=tcp(127.0.0.1:" + std::to_string(db.port()) + ")",
                         "VOLUNTEER_HOURS_DB_SCHEMA=" + db.database()});
  return env;
}

void setEnv(const std::vector<std::string>& settings) {
  for (const auto& s : settings) {
    // Splits at the first equals sign, so a value may contain more of them. An entry without one
    // is skipped, and an existing variable is overwritten.
    auto eq = s.find('=');
    if (eq != std::string::npos) ::setenv(s.substr(0, eq).c_str(), s.substr(eq + 1).c_str(), 1);
  }
}

std::vector<std::string> liftLimit(const std::string& name) {
  return {"SET", "foodbank:client:ratelimiter:limit:" + name, "1000000000"};
}

void liftLimits(const testsupport::RedisServer& redis, const std::vector<std::string>& names) {
  for (const auto& name : names) redis.cli(liftLimit(name));
}

namespace {
// Holds no state, so deriving a handler with attributes or a group just makes another one; only
// the message text is printed.
class ErrorsOnly : public platform::log::Handler {
 public:
  bool enabled(const platform::Context&, platform::log::Level level) const override {
    return level >= platform::log::Level::Error;
  }
  platform::Error handle(const platform::Context&, const platform::log::Record& r) override {
    std::fprintf(stderr, "baseline: %s\n", r.message.c_str());
    return {};
  }
  std::shared_ptr<Handler> withAttrs(std::vector<platform::log::Attr>) const override {
    return std::make_shared<ErrorsOnly>();
  }
  std::shared_ptr<Handler> withGroup(std::string) const override { return std::make_shared<ErrorsOnly>(); }
};
}  // namespace

void onlyErrorLogs() {
  platform::log::setDefault(std::make_shared<ErrorsOnly>());
}

// The port is chosen before the child starts because it goes into the child's environment. If the
// wait for the port fails, the exception destroys the already built child_, which kills the
// process.
Service::Service(const std::string& basquin, std::vector<std::string> env, const fs::path& dir,
                 const std::string& name)
    : port_(freePort()), logDir_(dir / name) {
  // Put first: a later setting of the same name in env wins.
  env.insert(env.begin(), {"port=127.0.0.1:" + std::to_string(port_), "BASQUIN_LOG_DIR=" + logDir_.string(),
                           "BASQUIN_THREADS=" + std::to_string(kThreads)});
  child_ = std::make_unique<Child>(std::vector<std::string>{basquin}, std::move(env),
                                   (dir / (name + ".out")).string());
  if (!waitForPort(port_))
    throw std::runtime_error("basquin did not start (output in " + (dir / (name + ".out")).string() + ")");
}

std::string Service::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

Run fromWrk(const WrkResult& w) {
  return {w.requestsPerSecond, w.p50Ms, w.p99Ms, static_cast<double>(w.requests),
          static_cast<uint64_t>(w.non2xx)};
}

double percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  // The index is q times the count, rounded down and capped at the last element. With 10 values,
  // 0.50 gives index 5, the sixth smallest, and 0.99 gives index 9, the largest.
  size_t k = std::min(values.size() - 1, static_cast<size_t>(q * static_cast<double>(values.size())));
  // Only position k has to be in sorted place, which is cheaper than a full sort.
  std::nth_element(values.begin(), values.begin() + static_cast<long>(k), values.end());
  return values[k];
}

std::vector<Round> alternate(int count, const std::function<WrkResult()>& service,
                             const std::function<Run()>& baseline,
                             const std::function<void(int round, const Round&)>& report) {
  std::vector<Round> rounds;
  for (int i = 1; i <= count; ++i) {
    // Braced initialisation evaluates left to right, so the service's run finishes before the
    // baseline's begins.
    Round r{service(), baseline()};
    if (r.service.non2xx > 0) std::printf("round %d: %ld answers were not 2xx\n", i, r.service.non2xx);
    if (r.baseline.failures > 0)
      std::printf("round %d: %ju baseline operations failed\n", i, uintmax_t{r.baseline.failures});
    report(i, r);
    rounds.push_back(std::move(r));
  }
  return rounds;
}

double median(const std::vector<Round>& rounds, double (*figure)(const Round&)) {
  std::vector<double> values;
  for (const auto& r : rounds) values.push_back(figure(r));
  return median(std::move(values));
}

// The work guard keeps io_.run() from returning while no coroutine is pending, as happens between
// runs.
BaselineLoop::BaselineLoop(int threads) : guard_(asio::make_work_guard(io_)) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

// The threads must be joined before their vector is destroyed, since destroying a joinable
// std::thread terminates the program. Stopping the context makes run() return even if work is
// still queued.
BaselineLoop::~BaselineLoop() {
  guard_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

// Must be called from outside the loop's own threads, as it sleeps while they do the work. The
// coroutines hold references to its locals, so it cannot return until every caller has finished.
Run BaselineLoop::run(const Work& work, const Window& window) {
  enum Phase { warmUp, measured, stopping };
  std::atomic<int> phase{window.warmUp.count() > 0 ? warmUp : measured};
  std::atomic<uint64_t> failures{0};
  std::atomic<int> running{window.callers};
  std::mutex mu;
  std::vector<double> latencies;
  for (int i = 0; i < window.callers; ++i) {
    asio::co_spawn(
        asio::make_strand(io_),
        [&]() -> asio::awaitable<void> {
          // Each caller collects its own latencies, so the mutex is taken once at the end and not
          // on every operation.
          std::vector<double> mine;
          while (phase.load(std::memory_order_relaxed) != stopping) {
            auto t0 = Clock::now();
            bool ok = co_await work();
            // The phase is checked after the work: an operation begun in warm-up but finished in
            // the window counts, and one that finishes after the window does not.
            if (phase.load(std::memory_order_relaxed) == measured) {
              mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
              if (!ok) failures.fetch_add(1, std::memory_order_relaxed);
            }
          }
          // The merge happens before the completion handler lowers running, so once that reaches
          // zero the vector can be read without the lock.
          std::lock_guard lock(mu);
          latencies.insert(latencies.end(), mine.begin(), mine.end());
        },
        [&](std::exception_ptr) { --running; });
  }
  std::this_thread::sleep_for(window.warmUp);
  phase = measured;
  auto t0 = Clock::now();
  std::this_thread::sleep_for(window.measured);
  phase = stopping;
  // Measured before waiting for the last callers, so their draining time does not lower the rate.
  // The real elapsed time is used because a sleep can overrun: 12000 operations in 6.0 s give 2000
  // per second.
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

}  // namespace bench
