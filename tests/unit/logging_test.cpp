// The structured logger: record format, handlers, level setting, rotating files, durations.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "foodbankLogging/logger.hpp"
#include "lifecycle.hpp"
#include "platform/core/dotenv.hpp"
#include "platform/core/duration.hpp"
#include "platform/log/json_handler.hpp"
#include "platform/log/sink.hpp"
#include "platform/log/throttle.hpp"
#include "support/http.hpp"
#include "support/servers.hpp"

namespace {
namespace log = platform::log;
using namespace std::chrono_literals;

struct MemorySink : log::Sink {
  std::string text;
  bool fail = false;
  platform::Error write(std::string_view lines) override {
    // A failing write returns before the append, so text holds only the lines this sink accepted.
    if (fail) return platform::Error::fromText("disk full");
    text.append(lines);
    return {};
  }
};

log::Record record(log::Level level, std::string msg, std::vector<log::Attr> attrs = {}) {
  log::Record r;
  // A fixed instant makes whole output lines comparable: 1700000100 is 22:15:00 UTC on 14 November
  // 2023, and the 120 ms show as .12.
  r.time = std::chrono::system_clock::from_time_t(1700000100) + 120ms;
  r.level = level;
  r.message = std::move(msg);
  r.attrs = std::move(attrs);
  return r;
}

TEST(LogLevel, FromEnvironment) {
  // Letter case does not matter, and both "warn" and "warning" are known. Blanks are not trimmed,
  // so " DEBUG" counts as unknown, and unknown or empty values fall back to Info.
  const std::vector<std::pair<const char*, log::Level>> cases{
      {"debug", log::Level::Debug}, {"Warning", log::Level::Warn}, {"WARN", log::Level::Warn},
      {"error", log::Level::Error}, {"INFO", log::Level::Info},    {" DEBUG", log::Level::Info},
      {"TRACE", log::Level::Info},  {"", log::Level::Info},
  };
  for (const auto& [value, level] : cases) {
    setenv("LOG_LEVEL", value, 1);
    EXPECT_EQ(foodbankLogging::getLogLevel(), level) << value;
  }
  // The environment belongs to the whole process, so the variable is removed before other tests
  // run in it.
  unsetenv("LOG_LEVEL");
}

TEST(JsonHandler, TimeDropsTrailingZerosInLocalZone) {
  setenv("TZ", "Europe/Paris", 1);
  // Changing TZ alone is not enough for the C library's local time functions; tzset makes them
  // read it again.
  tzset();
  std::string out;
  log::appendTime(out, std::chrono::system_clock::from_time_t(1700000000) + 120ms);
  EXPECT_EQ(out, "2023-11-14T23:13:20.12+01:00");
  out.clear();
  log::appendTime(out, std::chrono::system_clock::from_time_t(1700000000));
  EXPECT_EQ(out, "2023-11-14T23:13:20+01:00");
  // (the formatted second is cached per thread, so the zone change is seen from the next second on)
  setenv("TZ", "UTC", 1);
  tzset();
  out.clear();
  // Seven seconds after the earlier instant, so the text cached for that second under the Paris
  // zone cannot be reused. One nanosecond needs all nine digits, where 120 ms needed two.
  log::appendTime(out, std::chrono::system_clock::from_time_t(1700000007) + 1ns);
  EXPECT_EQ(out, "2023-11-14T22:13:27.000000001Z");
  unsetenv("TZ");
  tzset();
}

TEST(JsonHandler, KeyOrderSourceAttrsAndGroups) {
  setenv("TZ", "UTC", 1);
  tzset();
  auto sink = std::make_shared<MemorySink>();
  auto base = std::make_shared<log::JsonHandler>(sink, log::JsonHandlerOptions{log::Level::Info, true});
  // The order of the two calls decides the nesting: "bound" is attached before the group opens and
  // stays at the top level, while the record's own attributes land inside "g".
  auto h = base->withAttrs({{"bound", 1}})->withGroup("g");
  auto r = record(log::Level::Warn, "hello <you>", {{"d", 1500ms}, {"ok", true}, {"e", platform::Error{}}});
  r.source = log::Source{"ns::fn", "/src/a.cpp", 12};
  ASSERT_FALSE(h->handle(platform::Context::background(), r));
  // The line is compared whole, so key order counts too. A duration is written as nanoseconds,
  // 1500ms giving 1500000000, and an empty Error as <nil> with its brackets escaped.
  EXPECT_EQ(
      sink->text,
      R"({"time":"2023-11-14T22:15:00.12Z","level":"WARN","source":{"function":"ns::fn","file":"/src/a.cpp",)"
      R"("line":12},"msg":"hello \u003cyou\u003e","bound":1,"g":{"d":1500000000,"ok":true,"e":"\u003cnil\u003e"}})"
      "\n");
  EXPECT_FALSE(base->enabled(platform::Context::background(), log::Level::Debug));
  unsetenv("TZ");
  tzset();
}

TEST(Handlers, FanoutTraceAndMinLevel) {
  auto all = std::make_shared<MemorySink>();
  auto errors = std::make_shared<MemorySink>();
  auto json = [](auto sink) {
    return std::make_shared<log::JsonHandler>(sink, log::JsonHandlerOptions{log::Level::Info, false});
  };
  // Two branches see the same record: the first takes Info and above, the second lets only Error
  // through to its sink. Each has its own trace handler, so the ids are added on both paths.
  foodbankLogging::fanoutHandler fan(
      {std::make_shared<foodbankLogging::traceHandler>(json(all)),
       std::make_shared<foodbankLogging::minLevelHandler>(
           log::Level::Error, std::make_shared<foodbankLogging::traceHandler>(json(errors)))});
  platform::Context traced;
  traced.span =
      *platform::parseTraceparent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  // Info reaches only the first sink and Error reaches both, hence two line ends in one and one in
  // the other. Asking enabled before handle follows the order a logger would use.
  for (auto level : {log::Level::Info, log::Level::Error}) {
    auto r = record(level, "m", {{"k", "v"}});
    if (fan.enabled(traced, level)) (void)fan.handle(traced, r);
  }
  EXPECT_FALSE(fan.enabled(traced, log::Level::Debug));
  EXPECT_EQ(std::count(all->text.begin(), all->text.end(), '\n'), 2);
  EXPECT_EQ(std::count(errors->text.begin(), errors->text.end(), '\n'), 1);
  EXPECT_NE(errors->text.find(
                R"("k":"v","trace_id":"4bf92f3577b34da6a3ce929d0e0e4736","span_id":"00f067aa0ba902b7"})"),
            std::string::npos);

  // one failing handler does not stop the next; the errors are joined
  auto broken = std::make_shared<MemorySink>();
  broken->fail = true;
  auto ok = std::make_shared<MemorySink>();
  // The healthy handler stands last, behind two failing ones, so its output proves that the loop
  // went on after each error. Two failures show that messages are joined with a line break and not
  // overwritten.
  foodbankLogging::fanoutHandler two({json(broken), json(broken), json(ok)});
  auto err = two.handle(platform::Context::background(), record(log::Level::Info, "m"));
  EXPECT_EQ(err.message(), "disk full\ndisk full");
  EXPECT_FALSE(ok->text.empty());
}

TEST(Throttle, OneLineAnIntervalCountingWhatCameBetween) {
  log::Throttle throttle(60s);
  auto t0 = log::Throttle::Clock::now();
  EXPECT_EQ(throttle.note(t0), 1u);  // the first one goes out at once
  // Calls at 10 to 50 seconds fall inside the interval and give nothing, but they are counted. At
  // 60 seconds the interval is over and the result is 5 + 1 = 6.
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(throttle.note(t0 + i * 10s), std::nullopt);
  EXPECT_EQ(throttle.note(t0 + 60s), 6u);  // the five held back and this one
  EXPECT_EQ(throttle.note(t0 + 61s), std::nullopt);
  // Without the reset, the call at 62 seconds would still be inside the interval begun at 60. The
  // reset also forgets the one held back at 61, so the count is 1 and not 2.
  throttle.reset();
  EXPECT_EQ(throttle.note(t0 + 62s), 1u);
}

TEST(StandardLogger, LinesBecomeInfoRecordsWithoutSourceOrTrace) {
  testsupport::LogCapture logs;
  // The trailing line break belongs to the printf style of call and must not end up in the
  // message.
  log::printf("Error getting client, error {}\n", platform::Error::fromText("boom"));
  auto recs = logs.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].at("msg").as_string(), "Error getting client, error boom");
  EXPECT_EQ(recs[0].at("level").as_string(), "INFO");
  EXPECT_FALSE(recs[0].contains("source"));
}

TEST(RotatingFile, RotatesBeforeAWriteWouldPassTheLimitAndKeepsTheNewestCopies) {
  testsupport::TempDir dir;
  auto path = dir.path() / "logs" / "all.log";  // the folder is made on the first write
  log::RotatingFile file(path, 100, 2, 24h);
  std::string line(39, 'x');
  line += '\n';
  for (int i = 0; i < 7; ++i) {
    ASSERT_FALSE(file.write(line));
    // Backup names carry the time to the millisecond, so rotations within the same millisecond
    // could not be told apart by name.
    std::this_thread::sleep_for(2ms);  // distinct rotation times
  }
  std::vector<std::string> backups;
  for (const auto& e : std::filesystem::directory_iterator(path.parent_path())) {
    std::string name = e.path().filename().string();
    if (name != "all.log") backups.push_back(name);
  }
  EXPECT_EQ(std::filesystem::file_size(path), 40u);  // 7 lines of 40 bytes, two per file
  ASSERT_EQ(backups.size(), 2u);
  for (const auto& b : backups) {
    // all-2025-03-01T14-05-09.123.log
    EXPECT_TRUE(b.starts_with("all-") && b.ends_with(".log") &&
                b.size() == std::string("all-2025-03-01T14-05-09.123.log").size())
        << b;
    EXPECT_EQ(std::filesystem::file_size(path.parent_path() / b), 80u);
  }
  EXPECT_TRUE(file.write(std::string(101, 'y')));  // larger than the limit: refused
}

TEST(RotatingFile, BatchesSplitAtLineBoundaries) {
  testsupport::TempDir dir;
  // The lines take 31, 31 and 11 bytes. The first two together would be 62, over the limit of 50,
  // so the file rotates between them; the last two make 42 and stay together in the current file.
  log::RotatingFile file(dir.path() / "e.log", 50, 5, 24h);
  ASSERT_FALSE(
      file.write(std::string(30, 'a') + "\n" + std::string(30, 'b') + "\n" + std::string(10, 'c') + "\n"));
  std::ifstream in(dir.path() / "e.log");
  std::string current((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(current, std::string(30, 'b') + "\n" + std::string(10, 'c') + "\n");
}

TEST(BufferedSink, FlushWritesEverythingQueued) {
  auto inner = std::make_shared<MemorySink>();
  log::BufferedSink sink(inner);
  for (int i = 0; i < 1000; ++i) (void)sink.write("line\n");
  // Writing only queues a line, and another thread passes it on. Without the flush the size could
  // be read while part of the 1000 lines of 5 bytes was still waiting.
  sink.flush();
  EXPECT_EQ(inner->text.size(), 5000u);
}

// A sink whose first write blocks until released: an output that stopped taking lines.
struct StalledSink : log::Sink {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  std::string text;
  platform::Error write(std::string_view lines) override {
    std::unique_lock lock(m);
    // Set under the mutex and announced before the wait, so a test can tell that the writer has
    // arrived. The wait gives up the mutex, which lets release take it. Since released is never
    // cleared, later writes pass straight through.
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    text.append(lines);
    return {};
  }
  void waitEntered() {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(m);
    released = true;
    cv.notify_all();
  }
};

TEST(BufferedSink, StalledOutputDropsCountsAndReportsInsteadOfBlocking) {
  auto inner = std::make_shared<StalledSink>();
  auto notice = [](const log::DropNotice& n) {
    return fmt::format("notice resumed={} records={} bytes={}\n", n.resumed, n.records, n.bytes);
  };
  log::BufferedSink sink(inner, 64, notice);
  (void)sink.write("first\n");
  // Until the writer has taken "first", its 6 bytes could still count towards the 64-byte queue
  // and change how many of the following lines fit.
  inner->waitEntered();  // the writer thread now holds "first" and is stuck

  // 8 lines of 9 bytes fill the 64-byte queue; the 12 after them are dropped without waiting.
  auto writes = std::async(std::launch::async, [&] {
    for (int i = 0; i < 20; ++i) (void)sink.write(fmt::format("line {:03}\n", i));
  });
  bool returned = writes.wait_for(30s) == std::future_status::ready;
  // Release comes before the assertion: leaving the test early destroys the future from
  // std::async, and that destructor waits for its task. With the output still stalled, a failure
  // would hang instead of being reported.
  inner->release();
  ASSERT_TRUE(returned) << "a full queue made the writer wait";
  EXPECT_EQ(sink.droppedRecords(), 12u);

  // Draining the queue here places the resumed notice before "after" in the output, so the
  // expected text has one possible order.
  sink.flush();
  (void)sink.write("after\n");
  sink.flush();
  std::string expected = "first\n";
  for (int i = 0; i < 8; ++i) expected += fmt::format("line {:03}\n", i);
  // The first notice follows the lines that were queued when dropping began and gives the bytes
  // queued then, 8 × 9 = 72. The second gives what was lost.
  expected += "notice resumed=false records=0 bytes=72\n";
  expected += "notice resumed=true records=12 bytes=108\n";
  expected += "after\n";
  EXPECT_EQ(inner->text, expected);
}

TEST(BufferedSink, FlushGivesUpOnAnOutputThatNeverTakesTheLines) {
  auto inner = std::make_shared<StalledSink>();
  log::BufferedSink sink(inner);
  (void)sink.write("stuck\n");
  inner->waitEntered();
  // Flush runs on its own thread with a limit of 200 ms, and the test waits at most 30 seconds for
  // it. A flush without a bound then fails the assertion rather than blocking the run.
  auto flushed = std::async(std::launch::async, [&] { return sink.flush(200ms); });
  bool returned = flushed.wait_for(30s) == std::future_status::ready;
  inner->release();
  ASSERT_TRUE(returned) << "flush waited on a stalled output without a bound";
  EXPECT_FALSE(flushed.get());
  // Once the output takes lines again the same sink recovers, and a flush reports true because the
  // stuck line has been written.
  EXPECT_TRUE(sink.flush());
}

TEST(BufferedSink, DropNoticesAreErrorRecordsInTheLineFormat) {
  auto render = log::jsonDropNotice();
  // The fields are resumed, records and bytes. The start notice reports its bytes as queued_bytes,
  // here 8 << 20 = 8388608, while the resumed one uses dropped_records and dropped_bytes.
  auto started = boost::json::parse(render({false, 0, 8u << 20})).as_object();
  auto resumed = boost::json::parse(render({true, 1500, 300000})).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : resumed) keys.emplace_back(kv.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"time", "level", "source", "msg", "dropped_records", "dropped_bytes"}));
  EXPECT_EQ(started.at("level").as_string(), "ERROR");
  EXPECT_EQ(started.at("msg").as_string(), "Log output stalled: dropping records until it catches up");
  EXPECT_EQ(started.at("queued_bytes").as_int64(), 8 << 20);
  EXPECT_EQ(resumed.at("msg").as_string(), "Log output resumed after dropping records");
  EXPECT_EQ(resumed.at("dropped_records").as_int64(), 1500);
}

TEST(TeeSink, AnOutputThatFailsDoesNotSilenceTheOthers) {
  // /dev/full takes the open and refuses every write: a disk that is full.
  auto full = std::make_shared<log::RotatingFile>("/dev/full", 1 << 20, 1, 24h);
  auto console = std::make_shared<MemorySink>();
  // The failing file comes first, so the console gets its line only if the tee goes on after an
  // error. The error must still reach the caller.
  log::TeeSink tee({full, console});
  auto err = tee.write("{\"msg\":\"kept\"}\n");
  EXPECT_TRUE(err);
  EXPECT_EQ(console->text, "{\"msg\":\"kept\"}\n");

  // a folder that cannot be made
  auto unwritable = std::make_shared<log::RotatingFile>("/proc/no-such-dir/all.log", 1 << 20, 1, 24h);
  log::TeeSink second({unwritable, console});
  EXPECT_TRUE(second.write("two\n"));
  EXPECT_EQ(console->text, "{\"msg\":\"kept\"}\ntwo\n");
}

TEST(Durations, ReadLikeAnOperatorWritesThem) {
  // A unit of zero is kept between larger and smaller ones, as in 3h0m1s. Below one second a
  // single unit is used with a fraction, so 1001us reads 1.001ms.
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases{
      {0ns, "0s"},    {999ns, "999ns"},    {1500ns, "1.5µs"}, {12ms, "12ms"},   {1234ms, "1.234s"},
      {90s, "1m30s"}, {3h + 1s, "3h0m1s"}, {-5ms, "-5ms"},    {200ms, "200ms"}, {1001us, "1.001ms"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(fmt::format("{}", d), text);
}

TEST(DotEnv, ParsesTheUsualForms) {
  // Each line shows one rule: an export prefix is dropped, blanks around an unquoted value are
  // trimmed, double quotes keep # and turn \n into a line break, single quotes leave $x alone, and
  // a line without = is skipped.
  auto vars = platform::parseDotEnv(
      "# comment\n\nA=1\nexport B = two words \nC=\"quoted # not a comment\\nnext\"\nD='single $x'\nE=v # "
      "note\n"
      "F=\nnot a line\n");
  EXPECT_EQ(vars["A"], "1");
  EXPECT_EQ(vars["B"], "two words");
  EXPECT_EQ(vars["C"], "quoted # not a comment\nnext");
  EXPECT_EQ(vars["D"], "single $x");
  EXPECT_EQ(vars["E"], "v");
  EXPECT_EQ(vars["F"], "");
  EXPECT_EQ(vars.count("not a line"), 0u);
}

TEST(Flush, OneSharedDeadlineAndEveryFunctionRuns) {
  testsupport::LogCapture logs;
  std::vector<std::string> calls;
  auto overrun = [&](const platform::Context& ctx) {
    // This function spins until the context expires and so uses up the whole 50 ms. If each
    // function had a deadline of its own, the second would see a context that had not expired.
    calls.push_back("logging");
    while (!ctx.expired()) std::this_thread::sleep_for(1ms);
    return platform::Error::fromText("context deadline exceeded");
  };
  bool secondSawExpired = false;
  auto second = [&](const platform::Context& ctx) {
    calls.push_back("metrics");
    secondSawExpired = ctx.expired();
    return platform::Error{};
  };
  // The empty entry in the middle must be stepped over, not called. Only the first function
  // returns an error, so exactly one failure record is expected.
  basquin::flush({overrun, nullptr, second}, 50ms);
  EXPECT_EQ(calls, (std::vector<std::string>{"logging", "metrics"}));
  EXPECT_TRUE(secondSawExpired);
  auto failed = logs.withMessage("Telemetry shutdown failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].at("error").as_string(), "context deadline exceeded");
}

}  // namespace
