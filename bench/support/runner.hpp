// The frame the service benchmarks share: their command line, the built service started on a free port, a
// loop of callers repeating one request's backend work without HTTP (the baseline), and the figures both
// sides are reported with. A benchmark keeps only what is its own: what it starts, what one request is, and
// what it compares.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "support/bench.hpp"
#include "support/servers.hpp"

namespace bench {

constexpr int kConcurrency = 50;  // wrk's connections, and the baseline's callers
constexpr int kThreads = 2;       // the service's I/O threads, and the baseline's

// `bench_x [path/to/basquin] [seconds per run] [rounds]`; the service defaults to the one built beside
// build/bench/.
struct Args {
  std::string basquin;
  int seconds = 0;
  int rounds = 0;
};
Args parseArgs(int argc, char** argv, int defaultSeconds, int defaultRounds = 1);

// Runs the benchmark's body with standard output line-buffered; an exception is printed as
// "bench_x: what" and gives exit status 1.
int guarded(char** argv, const std::function<void()>& body);

// A mail relay address: the service does not start without one; the routes measured send no mail.
std::vector<std::string> mailRelayEnv();
// The environment every start of the service needs beside its database: Redis without TLS, and
// mailRelayEnv.
std::vector<std::string> redisEnv(const std::string& redisAddress);

// redisEnv and the main database pool's settings, for servers started by the test harness.
std::vector<std::string> storesEnv(const testsupport::RedisServer& redis,
                                   const testsupport::MariaDbServer& db);

// Sets "NAME=value" settings in this process too, so that a baseline built on the service's packages reads
// the same configuration as the service.
void setEnv(const std::vector<std::string>& settings);

// The command that raises the named limiter bucket ("global", "emailVerifyCheck", ...), as an operator
// would, so that the load is never refused.
std::vector<std::string> liftLimit(const std::string& name);
void liftLimits(const testsupport::RedisServer& redis, const std::vector<std::string>& names);

// Log lines of this process (the baseline's, through the service's packages) below ERROR are dropped, as
// the service's are with LOG_LEVEL=ERROR; the others go to standard error.
void onlyErrorLogs();

// The built service on a free loopback port with kThreads I/O threads (unless env says otherwise), its
// logs in dir/name and its output in dir/name.out; killed when the object goes.
class Service {
 public:
  Service(const std::string& basquin, std::vector<std::string> env, const std::filesystem::path& dir,
          const std::string& name = "basquin");
  int port() const { return port_; }
  int pid() const { return child_->pid(); }
  // "http://127.0.0.1:port" followed by path.
  std::string url(const std::string& path = "") const;
  const std::filesystem::path& logDir() const { return logDir_; }

 private:
  int port_;
  std::filesystem::path logDir_;
  std::unique_ptr<Child> child_;
};

// One measured run of either side.
struct Run {
  double rate = 0;  // requests (or operations) per second
  double p50Ms = 0, p99Ms = 0;
  double requests = 0;    // completed in the measured window
  uint64_t failures = 0;  // answers outside 2xx/3xx, or operations that failed
};
Run fromWrk(const WrkResult& w);

// The value below which the fraction q of the values lie (0 for none).
double percentile(std::vector<double> values, double q);

// A round: the service under wrk, then the baseline.
struct Round {
  WrkResult service;
  Run baseline;
};
// `count` rounds, the service's run and then the baseline's, so that passing load on the machine weighs on
// both alike; answers outside 2xx and failed baseline operations are noted per round, then `report` prints
// the round's line.
std::vector<Round> alternate(int count, const std::function<WrkResult()>& service,
                             const std::function<Run()>& baseline,
                             const std::function<void(int round, const Round&)>& report);
// The median of one figure over the rounds.
double median(const std::vector<Round>& rounds, double (*figure)(const Round&));

// One io_context run by `threads` threads for the whole benchmark. The service's process-wide clients
// (Redis, database pools) bind to the executor of their first use, so every baseline run shares this loop.
class BaselineLoop {
 public:
  explicit BaselineLoop(int threads = kThreads);
  ~BaselineLoop();
  BaselineLoop(const BaselineLoop&) = delete;
  BaselineLoop& operator=(const BaselineLoop&) = delete;
  boost::asio::io_context& io() { return io_; }

  // One request's backend work, done directly; false when a step failed.
  using Work = std::function<boost::asio::awaitable<bool>()>;
  struct Window {
    std::chrono::milliseconds measured;
    std::chrono::milliseconds warmUp{500};  // connections opened, statements prepared: not counted
    int callers = kConcurrency;
  };
  // `callers` coroutines, each on a strand, repeating the work until the window ends.
  Run run(const Work& work, const Window& window);

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace bench
