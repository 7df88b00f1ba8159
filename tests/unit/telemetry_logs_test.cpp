// The OTLP log export: initOTLPLogHandler and the bridge from structured records to exported log records.
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <stdexcept>

#include "foodbankLogging/logger.hpp"
#include "observability/instanceid/instanceid.hpp"
#include "observability/middleware/middleware.hpp"
#include "observability/tracing/tracing.hpp"
#include "platform/log/json_handler.hpp"
#include "platform/log/sink.hpp"
#include "support/http.hpp"

namespace {
namespace telemetry = platform::telemetry;
namespace log = platform::log;
using Clock = std::chrono::steady_clock;

// Keeps the records it is handed so that a test can read back what the export path produced. They
// are moved out of the batch, which leaves the caller's elements moved-from.
struct MemoryLogExporter : telemetry::LogExporter {
  std::mutex mu;
  std::vector<telemetry::LogData> records;
  platform::Error exportLogs(std::vector<telemetry::LogData>& batch, Clock::time_point) override {
    // The tests read records without taking this lock, so they do that only after a shutdown has
    // returned.
    std::lock_guard lock(mu);
    for (auto& r : batch) records.push_back(std::move(r));
    return {};
  }
  platform::Error shutdown(Clock::time_point) override { return {}; }
};

// Returns a pointer into attrs, valid only while attrs lives, or nullptr when the key is absent.
// The first match wins.
const telemetry::AttrValue* attr(const telemetry::Attributes& attrs, std::string_view key) {
  for (const auto& kv : attrs)
    if (kv.key == key) return &kv.value;
  return nullptr;
}

TEST(OTLPLogHandler, OffWithoutEndpointAndDisabledWhenTheExporterFails) {
  testsupport::LogCapture logs;
  ::unsetenv("OTEL_EXPORTER_OTLP_ENDPOINT");
  bool asked = false;
  // Without an endpoint the factory must not run at all; asked records whether it did.
  auto [off, none] = foodbankLogging::initOTLPLogHandlerWith([&] {
    asked = true;
    return foodbankLogging::LogExporterResult{nullptr, {}};
  });
  EXPECT_FALSE(asked);  // no connection is even prepared
  EXPECT_EQ(none, nullptr);
  // An Error that tests false means success, so callers can run the returned shutdown function
  // without checking whether export was ever on.
  EXPECT_FALSE(off(platform::Context::background()));

  ::setenv("OTEL_EXPORTER_OTLP_ENDPOINT", "http://collector:4317", 1);
  // Now the endpoint is set, so the factory runs. Its error is turned into a null handler and one
  // log line instead of reaching the caller.
  auto [shutdown, handler] = foodbankLogging::initOTLPLogHandlerWith([] {
    return foodbankLogging::LogExporterResult{nullptr, platform::Error::fromText("bad endpoint")};
  });
  ::unsetenv("OTEL_EXPORTER_OTLP_ENDPOINT");
  EXPECT_EQ(handler, nullptr);
  auto failed = logs.withMessage("OpenTelemetry log export disabled: failed to create OTLP log exporter");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].at("error").as_string(), "bad endpoint");
}

TEST(OTLPLogHandler, ExportsEveryLevelWithTraceContextAttributesAndResource) {
  testsupport::LogCapture logs;
  ::setenv("OTEL_EXPORTER_OTLP_ENDPOINT", "http://collector:4317", 1);
  ::setenv("OTEL_BLRP_SCHEDULE_DELAY", "3600000", 1);  // only the shutdown exports
  auto exporter = std::make_shared<MemoryLogExporter>();
  auto [shutdown, handler] = foodbankLogging::initOTLPLogHandlerWith([&] {
    return foodbankLogging::LogExporterResult{exporter, {}};
  });
  ::unsetenv("OTEL_EXPORTER_OTLP_ENDPOINT");
  ::unsetenv("OTEL_BLRP_SCHEDULE_DELAY");
  // An ASSERT, because the handler is dereferenced from here on.
  ASSERT_NE(handler, nullptr);
  auto active = logs.withMessage("OpenTelemetry log export active");
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].at("endpoint").as_string(), "http://collector:4317");

  // no level filter of its own
  for (auto level : {log::Level::Debug, log::Level::Info, log::Level::Warn, log::Level::Error})
    EXPECT_TRUE(handler->enabled(platform::Context::background(), level));

  platform::Context traced = platform::Context::background();
  // The same bytes must come back unchanged in the exported record's own traceId field.
  traced.span.traceId = {0x4b, 0xf9, 0x2f, 0x35, 0x77, 0xb3, 0x4d, 0xa6,
                         0xa3, 0xce, 0x92, 0x9d, 0x0e, 0x0e, 0x47, 0x36};
  traced.span.spanId = {0x00, 0xf0, 0x67, 0xaa, 0x0b, 0xa9, 0x02, 0xb7};
  traced.span.flags = 1;
  // Order matters here: attributes added before the group keep their plain key, so "request" stays
  // as it is, while whatever the record itself brings is prefixed with "cart.".
  auto scoped = handler->withAttrs({{"request", "r1"}})->withGroup("cart");
  // Covers three conversions: the nested group flattens to the dotted key cart.limits.max, the
  // unsigned 3 arrives as int64_t, and the 2 ms duration arrives as 2,000,000 nanoseconds.
  log::Record debug{std::chrono::system_clock::now(),
                    log::Level::Debug,
                    "item added",
                    std::nullopt,
                    {{"id", int64_t{7}},
                     {"limits", log::Group{{"max", uint64_t{3}}}},
                     {"took", std::chrono::milliseconds(2)}}};
  EXPECT_FALSE(scoped->handle(traced, debug));
  log::Record error{
      std::chrono::system_clock::now(), log::Level::Error, "failed", log::Source{"f", "a.cpp", 12}, {}};
  EXPECT_FALSE(handler->handle(platform::Context::background(), error));

  auto start = Clock::now();
  // The batch delay of 3,600,000 ms is one hour, so both records can only get out through the
  // flush that shutdown performs.
  EXPECT_FALSE(
      shutdown(platform::Context::background().withDeadline(Clock::now() + std::chrono::seconds(5))));
  // Shutdown must finish when the queue is empty and not sit out its whole deadline.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  ASSERT_EQ(exporter->records.size(), 2u);

  const auto& d = exporter->records[0];
  // OpenTelemetry gives each level a range of four numbers: DEBUG starts at 5 and ERROR at 17.
  EXPECT_EQ(d.severityNumber, 5);
  EXPECT_EQ(d.severityText, "DEBUG");
  EXPECT_EQ(d.body, "item added");
  EXPECT_EQ(d.traceId, traced.span.traceId);
  EXPECT_EQ(d.spanId, traced.span.spanId);
  EXPECT_EQ(d.flags, 1);
  EXPECT_EQ(std::get<std::string>(*attr(d.attributes, "request")), "r1");
  EXPECT_EQ(std::get<int64_t>(*attr(d.attributes, "cart.id")), 7);
  EXPECT_EQ(std::get<int64_t>(*attr(d.attributes, "cart.limits.max")), 3);
  EXPECT_EQ(std::get<int64_t>(*attr(d.attributes, "cart.took")), 2'000'000);
  EXPECT_EQ(attr(d.attributes, "trace_id"), nullptr);  // the IDs travel in their own fields
  ASSERT_TRUE(d.resource);
  EXPECT_EQ(std::get<std::string>(*d.resource->find("service.instance.id")),
            observability::instanceid::Get());

  const auto& e = exporter->records[1];
  EXPECT_EQ(e.severityNumber, 17);
  // A context without a span yields the all-zero ID, which stands for no trace.
  EXPECT_EQ(e.traceId, (std::array<uint8_t, 16>{}));
  EXPECT_EQ(std::get<int64_t>(*attr(e.attributes, "code.lineno")), 12);

  // after shutdown records are discarded, not queued
  EXPECT_FALSE(handler->handle(platform::Context::background(), error));
  EXPECT_EQ(exporter->records.size(), 2u);
  // The provider is process-wide, so it is removed to keep later tests from inheriting it.
  telemetry::setLoggerProvider(nullptr);
}

// Collects the JSON handler's output as one string, which the test splits into lines afterwards.
struct MemorySink : log::Sink {
  std::mutex mu;
  std::string text;
  platform::Error write(std::string_view lines) override {
    std::lock_guard lock(mu);
    text.append(lines);
    return {};
  }
};

TEST(OTLPLogHandler, RecordsOfATracedRequestCarryTheTraceInTheirOwnFields) {
  auto exporter = std::make_shared<MemoryLogExporter>();
  auto provider = std::make_shared<telemetry::LoggerProvider>(
      std::make_shared<telemetry::BatchLogProcessor>(exporter, telemetry::BatchConfig{}),
      telemetry::Resource{});
  auto lines = std::make_shared<MemorySink>();
  // The default handler is shared by the whole process; it is saved here and put back once the
  // request has been served.
  auto previous = log::defaultHandler();
  // Each record goes down two branches. Only the JSON branch is wrapped in traceHandler, since
  // JSON lines need the IDs as attributes while exported records have fields for them.
  log::setDefault(std::make_shared<foodbankLogging::fanoutHandler>(std::vector<std::shared_ptr<log::Handler>>{
      std::make_shared<foodbankLogging::traceHandler>(
          std::make_shared<log::JsonHandler>(lines, log::JsonHandlerOptions{log::Level::Info, false})),
      std::make_shared<foodbankLogging::otlpHandler>(provider)}));

  platform::http::Router router;
  // Tracing is registered first so that the trace is in the context before the others log.
  // Recovery is innermost: it logs the exception before the access log writes its line, which
  // fixes the order of the two records checked below.
  router.use(observability::tracing::Middleware("basquin"));
  router.use(observability::middleware::StructuredAccessLog());
  router.use(observability::middleware::StructuredRecovery());
  router.root().GET("/boom", {[](platform::http::Exchange&) -> boost::asio::awaitable<void> {
                      throw std::runtime_error("broke");
                      // Never reached, but without a co_return the lambda would not be a coroutine
                      // and would throw at the call itself.
                      co_return;
                    }});
  // The header holds version, trace ID, span ID and flags. Both records are expected to carry
  // these very IDs, including the caller's span ID.
  testsupport::serveInProcess(
      router, {"GET", "/boom", {{"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}}});
  log::setDefault(previous);
  // Flushes the queued records; reading the exporter before this could find it empty.
  EXPECT_FALSE(provider->shutdown(Clock::now() + std::chrono::seconds(5)));

  ASSERT_EQ(exporter->records.size(), 2u);
  for (const auto& d : exporter->records) {
    platform::SpanContext sc{d.traceId, d.spanId, d.flags};
    EXPECT_EQ(sc.traceIdHex(), "4bf92f3577b34da6a3ce929d0e0e4736") << d.body;
    EXPECT_EQ(sc.spanIdHex(), "00f067aa0ba902b7") << d.body;
  }
  EXPECT_EQ(exporter->records[0].body, "Panic recovered");
  EXPECT_EQ(exporter->records[1].body, "HTTP request");
  // the JSON lines name the trace once, where the records place it
  std::istringstream in(lines->text);
  std::vector<std::string> got;
  for (std::string line; std::getline(in, line);) {
    // The second search starts one past the first hit. If there was no hit, npos + 1 wraps to 0
    // and the whole line is searched again, so only the first expectation fails.
    size_t first = line.find("\"trace_id\"");
    EXPECT_NE(first, std::string::npos) << line;
    EXPECT_EQ(line.find("\"trace_id\"", first + 1), std::string::npos) << line;
    got.push_back(line);
  }
  EXPECT_EQ(got.size(), 2u);
}

}  // namespace
