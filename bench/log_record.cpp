// The cost of one access record on the request path: the service's logger (fanout, trace and JSON handlers,
// buffered writer to all.log and a discarded standard output) against the bare formatting of the same
// line into memory, measured in the same run.
//   bench_log_record [records]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "foodbankLogging/logger.hpp"
#include "platform/log/log.hpp"

namespace {
namespace log = platform::log;
using Clock = std::chrono::steady_clock;

// The attributes are built inside the timed call, so their allocation is part of the record's
// cost. The latency changes with i, so successive records differ.
void accessRecord(int i) {
  std::vector<log::Attr> attrs{{"status", 404},
                               {"method", "GET"},
                               {"path", "/api/appointments/12345"},
                               {"route", "/api/appointments/:appointmentID"},
                               {"ip", "203.0.113.9"},
                               {"latency", std::chrono::nanoseconds(12345 + i)},
                               {"user_agent", "Mozilla/5.0 (X11; Linux x86_64) bench"},
                               {"query_params", "a,b"}};
  log::writeAttrs(platform::Context::background(), log::Level::Warn, "HTTP request", std::move(attrs));
}

// Keep the fields in step with accessRecord, or the ratio compares different lines. The timestamp
// is a constant, so reading and formatting the clock is left out of this side. Doubled braces
// print as single ones.
std::string bareLine(int i) {
  return fmt::format(
      R"({{"time":"2026-01-01T00:00:00.123456789Z","level":"WARN","msg":"HTTP request","status":{},"method":"{}",)"
      R"("path":"{}","route":"{}","ip":"{}","latency":{},"user_agent":"{}","query_params":"{}"}})"
      "\n",
      404, "GET", "/api/appointments/12345", "/api/appointments/:appointmentID", "203.0.113.9", 12345 + i,
      "Mozilla/5.0 (X11; Linux x86_64) bench", "a,b");
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::stoi(argv[1]) : 500000;
  // The process id keeps simultaneous runs out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("bench-log-" + std::to_string(::getpid()));
  // Set before InitLogs so that the logger starts with this directory in its environment.
  setenv("BASQUIN_LOG_DIR", dir.c_str(), 1);
  // Keeps the real standard output under another descriptor before 1 is redirected; the report is
  // written there.
  int report = ::dup(1);
  int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, 1);  // standard output is written, and discarded
  foodbankLogging::InitLogs();

  // Summing the lengths gives the formatting loop a result that is used.
  size_t sink = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) sink += bareLine(i).size();
  auto t1 = Clock::now();
  for (int i = 0; i < n; ++i) accessRecord(i);
  auto t2 = Clock::now();
  // Waits for buffered records, so that t3 covers their writing and the file size read below
  // includes them.
  log::flush();
  auto t3 = Clock::now();

  // Average per record: 1 s over 500000 records is 2000 ns.
  auto ns = [&](auto d) { return std::chrono::duration<double, std::nano>(d).count() / n; };
  std::string out = fmt::format(
      "one access record: {:.0f} ns on the calling thread ({:.0f} ns including the background write); "
      "bare formatting of the same line: {:.0f} ns; ratio {:.1f}; {} records, {} bytes in all.log\n",
      ns(t2 - t1), ns(t3 - t1), ns(t1 - t0), ns(t2 - t1) / ns(t1 - t0), n,
      std::filesystem::file_size(dir / "all.log"));
  (void)!::write(report, out.data(), out.size());
  (void)sink;
  std::filesystem::remove_all(dir);
  // Leaves without running static destructors or flushing stdio; the report has already gone out
  // through write.
  std::_Exit(0);
}
