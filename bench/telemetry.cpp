// The cost of telemetry export on the engine chain: GET /api/public/book/:fbid/config served from the
// configuration cache by the built service with export off, and with traces, metrics and logs exported to
// the test collector (dev/otlp-receiver) at a success sample rate of 1 (every span leaves the process), in
// alternating rounds of the same run: requests per second, p99, and the service's CPU per request, whose
// difference is the CPU per exported span (with its access-log record and metric measurements). Then the
// collector down under load: the service's resident memory over the run, which the bounded queues cap.
//   bench_telemetry [path/to/basquin] [seconds per round] [rounds] [seconds with the collector down]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/runner.hpp"
#include "support/servers.hpp"
#include "support/stub_http.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using bench::kConcurrency;
const std::string kConfig =
    R"({"fbID":7,"enabled":true,"foodbank_name":"Food bank 7","require_code":true,"booking_window_days":14,)"
    R"("types":[{"id":1,"name":"Food parcel pickup","kind":"pickup","duration_minutes":15}]})";

// User and system CPU of a process so far, in seconds.
double cpuSeconds(int pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream in(all.substr(all.rfind(')') + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; in >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) {
      stime = std::stoul(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Resident memory of a process, in MiB.
double rssMiB(int pid) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  return 0;
}

struct Round {
  bench::WrkResult wrk;
  double cpuPerRequestUs = 0;
  double collectorCpuPerRequestUs = 0;  // the test collector shares the machine's cores
};

}  // namespace

int main(int argc, char** argv) {
  return bench::guarded(argv, [&] {
    bench::Args args = bench::parseArgs(argc, argv, 5, 3);
    std::string basquin = args.basquin;
    std::string receiverBin = (fs::path(basquin).parent_path() / "otlp-receiver").string();
    int seconds = args.seconds, rounds = args.rounds;
    int downSeconds = argc > 4 ? std::stoi(argv[4]) : 20;

    testsupport::TempDir tempDir("bench-telemetry");
    const fs::path& dir = tempDir.path();
    testsupport::RedisServer redis;
    bench::liftLimits(redis, {"global", "publicBookConfig"});
    bench::StubHTTPServer backOffice([](std::string_view, std::string_view target, std::string_view auth) {
      if (auth == bench::kBackOfficeAuthorization &&
          target.rfind("/internal/appointments/guest/config?", 0) == 0)
        return bench::StubAnswer{200, kConfig};
      return bench::StubAnswer{404, R"({"error":"no_such_operation"})"};
    });
    int receiverPort = bench::freePort();
    // the receiver stores nothing: the run measures the service, not the receiver's disk
    bench::Child receiver(
        {receiverBin, "--listen", fmt::format("127.0.0.1:{}", receiverPort), "--quiet", "1"}, {},
        (dir / "receiver.log").string());
    if (!bench::waitForPort(receiverPort)) throw std::runtime_error("otlp-receiver did not start");

    auto start = [&](const std::string& endpoint, const std::string& name, const std::string& rate = "1") {
      std::vector<std::string> env = bench::redisEnv(redis.address());
      for (auto& e : bench::backOfficeEnv(backOffice)) env.push_back(e);
      env.insert(env.end(), {"TURNSTILE_SITE_KEY=site-key", "OTEL_TRACE_SUCCESS_SAMPLE_RATE=" + rate,
                             "OTEL_METRIC_EXPORT_INTERVAL=1000", "OTEL_EXPORTER_OTLP_ENDPOINT=" + endpoint});
      auto service = std::make_unique<bench::Service>(basquin, env, dir, name);
      std::string url = service->url("/api/public/book/7/config");
      return std::make_pair(std::move(service), url);
    };
    auto measure = [&](const std::string& endpoint, const std::string& name, const std::string& rate) {
      auto [service, url] = start(endpoint, name, rate);
      bench::runWrk(url, kConcurrency, 1,
                    1);  // warm-up: the cache entry, connections, the collector's channel
      double cpu0 = cpuSeconds(service->pid()), collector0 = cpuSeconds(receiver.pid());
      Round r;
      r.wrk = bench::runWrk(url, kConcurrency, 1, seconds);
      double cpu = cpuSeconds(service->pid()) - cpu0, collector = cpuSeconds(receiver.pid()) - collector0;
      double perRequest = r.wrk.requests > 0 ? 1e6 / static_cast<double>(r.wrk.requests) : 0;
      r.cpuPerRequestUs = cpu * perRequest;
      r.collectorCpuPerRequestUs = collector * perRequest;
      return r;
    };

    // export off, on at the default success sample rate, on with every span exported
    const std::string collector = fmt::format("http://127.0.0.1:{}", receiverPort);
    const std::vector<std::pair<std::string, std::string>> configs{
        {"", "1"}, {collector, "0.05"}, {collector, "1"}};
    std::vector<std::vector<double>> rps(3), p99(3), cpu(3), collectorCpu(3);
    long non2xx = 0;
    for (int i = 0; i < rounds; ++i) {
      for (size_t c = 0; c < configs.size(); ++c) {
        auto r = measure(configs[c].first, fmt::format("run-{}-{}", i, c), configs[c].second);
        non2xx += r.wrk.non2xx;
        rps[c].push_back(r.wrk.requestsPerSecond);
        p99[c].push_back(r.wrk.p99Ms);
        cpu[c].push_back(r.cpuPerRequestUs);
        collectorCpu[c].push_back(r.collectorCpuPerRequestUs);
      }
    }
    std::printf("GET /api/public/book/7/config, %d connections, %d rounds of %ds each (medians)%s\n",
                kConcurrency, rounds, seconds,
                non2xx ? fmt::format(" ({} answers not 2xx)", non2xx).c_str() : "");
    const char* labels[] = {"export off          ", "export on, rate 0.05", "export on, rate 1   "};
    for (size_t c = 0; c < configs.size(); ++c)
      std::printf(
          "  %s: %7.0f req/s (ratio %.2f, target >= 0.85), p99 %6.2f ms, %6.1f us CPU per request "
          "(collector %4.1f us)\n",
          labels[c], bench::median(rps[c]), bench::median(rps[c]) / bench::median(rps[0]),
          bench::median(p99[c]), bench::median(cpu[c]), bench::median(collectorCpu[c]));
    std::printf(
        "  CPU per exported span (with its access-log record and metric measurements, rate 1): about %.1f "
        "us\n",
        bench::median(cpu[2]) - bench::median(cpu[0]));

    // The collector down: a port nothing listens on. Every export fails; the queues stay bounded.
    {
      auto [service, url] = start(fmt::format("http://127.0.0.1:{}", bench::freePort()), "down");
      bench::runWrk(url, kConcurrency, 1, 1);
      double before = rssMiB(service->pid());
      std::vector<double> samples;
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(downSeconds);
      bench::WrkResult total;
      while (std::chrono::steady_clock::now() < until) {
        auto w = bench::runWrk(url, kConcurrency, 1, 5);
        total.requests += w.requests;
        total.non2xx += w.non2xx;
        samples.push_back(rssMiB(service->pid()));
      }
      std::string peak =
          samples.empty() ? "-" : fmt::format("{:.1f}", *std::max_element(samples.begin(), samples.end()));
      std::printf(
          "collector down, %ds under load (%ld requests, %ld not 2xx): resident memory %.1f MiB after "
          "warm-up, "
          "%s MiB at most, %.1f MiB at the end\n",
          downSeconds, total.requests, total.non2xx, before, peak.c_str(),
          samples.empty() ? before : samples.back());
    }
  });
}
