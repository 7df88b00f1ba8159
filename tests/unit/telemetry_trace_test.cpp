// Spans, the batch span processor and the server span every request gets.
#include <gtest/gtest.h>

#include <latch>
#include <stdexcept>

#include "observability/middleware/middleware.hpp"
#include "observability/tracing/tracing.hpp"
#include "platform/telemetry/trace.hpp"
#include "support/http.hpp"

namespace {
namespace telemetry = platform::telemetry;
using platform::http::Exchange;
using Clock = std::chrono::steady_clock;

// Keeps what it receives; can be held so that exports hang until released.
struct MemorySpanExporter : telemetry::SpanExporter {
  // Guards the stored spans, which arrive through exportSpans and are read by the test through
  // taken(). The two atomics below need no lock, so a test can flip or poll them while an export
  // is sleeping.
  std::mutex mu;
  std::vector<telemetry::SpanData> spans;
  size_t calls = 0;
  std::atomic<bool> hang{false};
  std::atomic<int> entered{0};
  platform::Error exportSpans(std::vector<telemetry::SpanData>& batch, Clock::time_point deadline) override {
    // Counted before the hang check, so a test can tell that a batch has reached the exporter even
    // though the call has not returned.
    ++entered;
    if (hang) {
      // Sleeps out the whole time allowed and then fails without storing the batch. The flag is
      // read once on entry, so clearing it does not wake a call already asleep; it affects later
      // calls.
      std::this_thread::sleep_until(deadline);
      return platform::Error::fromText("context deadline exceeded");
    }
    std::lock_guard lock(mu);
    ++calls;
    for (auto& s : batch) spans.push_back(std::move(s));
    return {};
  }
  platform::Error shutdown(Clock::time_point) override { return {}; }
  // Returns a copy made under the lock, so the caller can inspect the spans without holding it.
  std::vector<telemetry::SpanData> taken() {
    std::lock_guard lock(mu);
    return spans;
  }
};

// Returns a pointer into the span's own attribute list, or null when the key is absent. It is
// usable as long as the span lives and its list is unchanged.
const telemetry::AttrValue* attr(const telemetry::SpanData& s, std::string_view key) {
  for (const auto& kv : s.attributes)
    if (kv.key == key) return &kv.value;
  return nullptr;
}

// The four values are queue size, schedule delay, batch size and export timeout. With a delay of a
// minute the timer stays out of these tests: an export starts when four spans are waiting or at
// shutdown.
telemetry::BatchConfig smallBatches(size_t queue) {
  return {queue, std::chrono::milliseconds(60'000), 4, std::chrono::milliseconds(300)};
}

TEST(BatchSpanProcessor, FullQueueDropsWithoutBlockingAndShutdownFlushesTheRest) {
  auto exporter = std::make_shared<MemorySpanExporter>();
  exporter->hang = true;
  auto processor = std::make_shared<telemetry::BatchSpanProcessor>(exporter, smallBatches(8));
  // The handler below captures this vector and its mutex by reference, so it has to be uninstalled
  // before the test returns. The mutex is there because errors may be reported from a thread other
  // than the test's.
  std::vector<std::string> errors;
  std::mutex errorsMu;
  telemetry::setErrorHandler([&](const platform::Error& e) {
    std::lock_guard lock(errorsMu);
    errors.push_back(e.message());
  });
  telemetry::TracerProvider provider(processor, {});
  auto make = [&](int n) {
    for (int i = 0; i < n; ++i) provider.startSpan("s", telemetry::SpanKind::Internal, {})->end();
  };
  // a full batch goes to the exporter, which hangs; meanwhile the queue fills and then overflows
  make(4);
  while (exporter->entered == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The first batch is inside the exporter by now and has left the queue, so all eight places are
  // free. The 250 ms limit stays below the 300 ms export timeout; an end() that waited for the
  // export would exceed it.
  auto start = Clock::now();
  make(40);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(250));  // no wait for the hung export
  // 40 spans ended, 8 fitted in the queue, 40 - 8 = 32 were dropped. The four in the hung export
  // take up no queue space.
  EXPECT_EQ(processor->dropped(), 32u);

  // Must precede shutdown, or the flush of the queued spans would hang too and lose them.
  exporter->hang = false;
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means that shutdown
  // succeeded, despite the earlier batch timing out.
  EXPECT_FALSE(provider.shutdown(Clock::now() + std::chrono::seconds(5)));
  EXPECT_EQ(exporter->taken().size(), 8u);  // the queue; the hung batch is lost
  // After shutdown startSpan returns null, so a caller that may run that late has to check before
  // calling end().
  EXPECT_FALSE(provider.startSpan("late", telemetry::SpanKind::Internal, {}));
  telemetry::setErrorHandler(nullptr);
  bool timeoutReported = false, dropReported = false;
  for (const auto& e : errors) {
    timeoutReported |= e == "context deadline exceeded";
    dropReported |= e.find("spans dropped: queue full") != std::string::npos;
  }
  EXPECT_TRUE(timeoutReported);
  EXPECT_TRUE(dropReported);
}

TEST(BatchSpanProcessor, ShutdownWithAHungExporterReturnsByItsDeadline) {
  auto exporter = std::make_shared<MemorySpanExporter>();
  exporter->hang = true;
  // The 1 ms delay gets an export going almost at once, and one hung export may last 600 ms. Ten
  // spans in batches of four make three exports, far more than the 100 ms that shutdown is given.
  auto processor = std::make_shared<telemetry::BatchSpanProcessor>(
      exporter, telemetry::BatchConfig{64, std::chrono::milliseconds(1), 4, std::chrono::milliseconds(600)});
  telemetry::TracerProvider provider(processor, {});
  for (int i = 0; i < 10; ++i) provider.startSpan("s", telemetry::SpanKind::Internal, {})->end();
  auto start = Clock::now();
  // Here a failure is expected: the spans could not be delivered in time and the caller is told
  // so. The 500 ms bound below is less than a single export timeout, which shows that shutdown did
  // not wait for the export to end.
  EXPECT_TRUE(provider.shutdown(Clock::now() + std::chrono::milliseconds(100)));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
  exporter->hang = false;
}

TEST(BatchConfig, EnvironmentOverridesDefaults) {
  // Read before the variables are set, so these are the defaults. It relies on the environment not
  // already holding them.
  auto d = telemetry::BatchConfig::spansFromEnv();
  EXPECT_EQ(d.maxQueueSize, 2048u);
  EXPECT_EQ(d.scheduleDelay.count(), 5000);
  EXPECT_EQ(d.maxExportBatchSize, 512u);
  EXPECT_EQ(d.exportTimeout.count(), 30000);
  ::setenv("OTEL_BSP_MAX_QUEUE_SIZE", "100", 1);
  ::setenv("OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "500", 1);  // larger than the queue: capped
  ::setenv("OTEL_BSP_SCHEDULE_DELAY", "junk", 1);
  ::setenv("OTEL_BSP_EXPORT_TIMEOUT", "750", 1);
  auto c = telemetry::BatchConfig::spansFromEnv();
  // Cleared before the checks, so the overrides do not reach later tests in the same process. The
  // values in c were already read.
  for (const char* v : {"OTEL_BSP_MAX_QUEUE_SIZE", "OTEL_BSP_MAX_EXPORT_BATCH_SIZE",
                        "OTEL_BSP_SCHEDULE_DELAY", "OTEL_BSP_EXPORT_TIMEOUT"})
    ::unsetenv(v);
  EXPECT_EQ(c.maxQueueSize, 100u);
  // 500 was asked for, but a batch cannot be larger than the queue of 100.
  EXPECT_EQ(c.maxExportBatchSize, 100u);
  // Text that is not a number leaves the default of 5000 in place instead of failing or giving
  // zero.
  EXPECT_EQ(c.scheduleDelay.count(), 5000);
  EXPECT_EQ(c.exportTimeout.count(), 750);
  EXPECT_EQ(telemetry::BatchConfig::logsFromEnv().scheduleDelay.count(), 1000);
}

TEST(Resource, DefaultsEnvironmentAndOverrides) {
  ::setenv("OTEL_RESOURCE_ATTRIBUTES", "team=food%20bank, region = eu ,service.name=fromattrs", 1);
  ::unsetenv("OTEL_SERVICE_NAME");
  // Values are percent-decoded, so food%20bank becomes "food bank", and blanks around keys and
  // values are trimmed, so " region = eu " gives region and eu. With OTEL_SERVICE_NAME unset,
  // service.name comes from the attribute list.
  auto r = telemetry::defaultResource();
  EXPECT_EQ(std::get<std::string>(*r.find("team")), "food bank");
  EXPECT_EQ(std::get<std::string>(*r.find("region")), "eu");
  EXPECT_EQ(std::get<std::string>(*r.find("service.name")), "fromattrs");
  EXPECT_EQ(std::get<std::string>(*r.find("telemetry.sdk.language")), "cpp");
  ::setenv("OTEL_SERVICE_NAME", "named", 1);
  // The dedicated variable wins over the service.name entry, which is still set here.
  EXPECT_EQ(std::get<std::string>(*telemetry::defaultResource().find("service.name")), "named");
  ::unsetenv("OTEL_SERVICE_NAME");
  ::unsetenv("OTEL_RESOURCE_ATTRIBUTES");
  // With neither source set, a fallback name is used. rfind(prefix, 0) == 0 means "starts with";
  // what follows the prefix is not checked.
  EXPECT_EQ(
      std::get<std::string>(*telemetry::defaultResource().find("service.name")).rfind("unknown_service:", 0),
      0u);
}

TEST(Resource, AMalformedEntryCostsOnlyItself) {
  ::setenv("OTEL_RESOURCE_ATTRIBUTES", "team=pantry, broken ,=orphan,bad=%zz,region=eu%2Dwest", 1);
  // Of the five entries two survive. "broken" has no equals sign, "=orphan" has no key, and %zz is
  // not a valid hex escape.
  auto [r, skipped] = telemetry::environmentResource();
  ::unsetenv("OTEL_RESOURCE_ATTRIBUTES");
  EXPECT_EQ(std::get<std::string>(*r.find("team")), "pantry");
  EXPECT_EQ(std::get<std::string>(*r.find("region")), "eu-west");
  EXPECT_EQ(r.attributes.size(), 2u);
  std::vector<std::string> named;
  for (const auto& s : skipped) {
    named.push_back(s.entry);
    EXPECT_FALSE(s.reason.empty()) << s.entry;
  }
  // Skipped entries keep their input order and are trimmed. An entry with a readable key is named
  // by that key, without its value; the others are named by their text.
  EXPECT_EQ(named, (std::vector<std::string>{"broken", "=orphan", "bad"}));
}

// Serves requests through a real router with tracing, access log and recovery installed, and
// collects the resulting spans in memory. The provider is process-wide, so SetUp installs it and
// TearDown removes it again.
class ServerSpanTest : public ::testing::Test {
 protected:
  platform::http::Router router;
  testsupport::LogCapture logs;
  std::shared_ptr<MemorySpanExporter> exporter = std::make_shared<MemorySpanExporter>();
  std::shared_ptr<telemetry::TracerProvider> provider;

  void SetUp() override {
    provider = std::make_shared<telemetry::TracerProvider>(
        std::make_shared<telemetry::BatchSpanProcessor>(exporter, smallBatches(2048)), telemetry::Resource{});
    telemetry::setTracerProvider(provider);
    // The order matters. Tracing comes first so that the access record can carry the span's ids;
    // recovery comes last so that an exception has become a 500 by the time the other two look at
    // the status.
    router.use(observability::tracing::Middleware("basquin"));
    router.use(observability::middleware::StructuredAccessLog());
    router.use(observability::middleware::StructuredRecovery());
  }
  void TearDown() override { telemetry::setTracerProvider(nullptr); }
  // Shuts the provider down to flush spans still waiting for a full batch. Call it once, after the
  // last request, since no span can be started afterwards.
  std::vector<telemetry::SpanData> finished() {
    EXPECT_FALSE(provider->shutdown(Clock::now() + std::chrono::seconds(5)));
    return exporter->taken();
  }
};

TEST_F(ServerSpanTest, NamesAndAttributesFollowTheRequest) {
  router.root().GET("/api/cart/:id", {[](Exchange& x) -> boost::asio::awaitable<void> {
                      x.errors.push_back({"bind failed", ""});
                      x.status(400);
                      co_return;
                    }});
  router.root().POST("/boom", {[](Exchange&) -> boost::asio::awaitable<void> {
                       throw std::runtime_error("broke");
                       // Never reached, but it makes the lambda a coroutine. Without it the
                       // exception would be thrown by the call itself instead of when the handler
                       // is awaited.
                       co_return;
                     }});
  const std::string parent = "4bf92f3577b34da6a3ce929d0e0e4736";
  // The traceparent header holds version, trace id, parent span id and flags. The query string
  // carries a marker word that must not turn up in the span.
  testsupport::serveInProcess(router, {"GET",
                                       "/api/cart/7?token=secret",
                                       {{"Host", "shop.example:8443"},
                                        {"User-Agent", "ua/1"},
                                        {"traceparent", "00-" + parent + "-00f067aa0ba902b7-01"}},
                                       "",
                                       "10.1.2.3"});
  testsupport::serveInProcess(router, {"GET", "/nowhere"});
  testsupport::serveInProcess(router, {"BREW", "/nowhere"});
  testsupport::serveInProcess(router, {"POST", "/boom"});
  auto access = logs.withMessage("HTTP request");
  auto spans = finished();
  ASSERT_EQ(spans.size(), 4u);

  const auto& s = spans[0];
  EXPECT_EQ(s.name, "GET /api/cart/:id");
  EXPECT_EQ(s.kind, telemetry::SpanKind::Server);
  EXPECT_EQ(s.context.traceIdHex(), parent);
  // The header's parent id 00f067aa0ba902b7 as eight bytes.
  EXPECT_EQ(s.parentSpanId, (std::array<uint8_t, 8>{0x00, 0xf0, 0x67, 0xaa, 0x0b, 0xa9, 0x02, 0xb7}));
  EXPECT_EQ(access[0].at("trace_id").as_string(), parent);
  EXPECT_EQ(access[0].at("span_id").as_string(), s.context.spanIdHex());
  // The address is the name given to the middleware, not the Host header's shop.example, while the
  // port 8443 does come from that header. The path is recorded without its query.
  const std::vector<std::pair<std::string, telemetry::AttrValue>> want{
      {"http.request.method", std::string("GET")},
      {"url.path", std::string("/api/cart/7")},
      {"url.scheme", std::string("http")},
      {"server.address", std::string("basquin")},
      {"server.port", int64_t{8443}},
      {"client.address", std::string("10.1.2.3")},
      {"user_agent.original", std::string("ua/1")},
      {"network.protocol.version", std::string("1.1")},
      {"http.route", std::string("/api/cart/:id")},
      {"http.response.status_code", int64_t{400}},
  };
  for (const auto& [key, value] : want) {
    ASSERT_TRUE(attr(s, key)) << key;
    EXPECT_EQ(*attr(s, key), value) << key;
  }
  for (const auto& kv : s.attributes) {
    if (const auto* text = std::get_if<std::string>(&kv.value)) {
      EXPECT_EQ(text->find("secret"), std::string::npos) << kv.key;
    }
  }
  EXPECT_EQ(s.status, telemetry::StatusCode::Unset);  // 4xx is the client's failure
  // Nothing was thrown here; the event stands for the error that the handler added to the
  // exchange.
  ASSERT_EQ(s.events.size(), 1u);

  // No route matched, so the name is the method alone and the raw path stays out of it. This keeps
  // the set of span names small whatever paths clients ask for.
  EXPECT_EQ(spans[1].name, "GET");
  EXPECT_FALSE(attr(spans[1], "http.route"));
  // Without a traceparent header the parent id is all zeros, which marks a root span.
  EXPECT_EQ(spans[1].parentSpanId, (std::array<uint8_t, 8>{}));
  // BREW is not a known method. It is replaced in both the name and the attribute, so clients
  // cannot create new values at will.
  EXPECT_EQ(spans[2].name, "HTTP");
  EXPECT_EQ(std::get<std::string>(*attr(spans[2], "http.request.method")), "_OTHER");

  const auto& boom = spans[3];
  EXPECT_EQ(boom.name, "POST /boom");
  EXPECT_EQ(boom.status, telemetry::StatusCode::Error);
  // The status message is a fixed text; what was thrown appears in the event below.
  EXPECT_EQ(boom.statusMessage, "panic recovered");
  EXPECT_EQ(std::get<int64_t>(*attr(boom, "http.response.status_code")), 500);
  ASSERT_EQ(boom.events.size(), 1u);
  EXPECT_EQ(std::get<std::string>(boom.events[0].attributes.at(0).value), "panic: broke");
  EXPECT_EQ(boom.events[0].attributes.at(1).key, "exception.stacktrace");
}

// Masking depends on the route's parameter: a :token segment becomes ***, whereas the :id in
// /api/cart/7 is kept. One handler returns normally and one throws, because the panic record is
// written on a separate path.
TEST_F(ServerSpanTest, ASecretPathSegmentIsMaskedInTheSpanAndTheRecords) {
  router.root().GET("/api/signupDetails/:token", {[](Exchange& x) -> boost::asio::awaitable<void> {
                      x.status(403);
                      co_return;
                    }});
  router.root().GET("/api/broken/:token", {[](Exchange&) -> boost::asio::awaitable<void> {
                      throw std::runtime_error("broke");
                      co_return;
                    }});
  testsupport::serveInProcess(router, {"GET", "/api/signupDetails/s3cret-t0ken"});
  testsupport::serveInProcess(router, {"GET", "/api/broken/s3cret-t0ken"});
  auto spans = finished();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(std::get<std::string>(*attr(spans[0], "url.path")), "/api/signupDetails/***");
  EXPECT_EQ(std::get<std::string>(*attr(spans[1], "url.path")), "/api/broken/***");
  for (const auto& s : spans) {
    for (const auto& kv : s.attributes) {
      if (const auto* text = std::get_if<std::string>(&kv.value)) {
        // Searches for the first part of the value, so a partly masked remainder would be caught
        // as well.
        EXPECT_EQ(text->find("s3cret"), std::string::npos) << kv.key;
      }
    }
  }
  auto access = logs.withMessage("HTTP request");
  ASSERT_EQ(access.size(), 2u);
  EXPECT_EQ(access[0].at("path").as_string(), "/api/signupDetails/***");
  EXPECT_EQ(access[1].at("path").as_string(), "/api/broken/***");
  EXPECT_EQ(logs.withMessage("Panic recovered").at(0).at("path").as_string(), "/api/broken/***");
}

// A 503 set by the handler marks the span as failed without any exception, unlike the 400 above,
// and adds no event.
TEST_F(ServerSpanTest, ServerErrorStatusMarksTheSpan) {
  router.root().GET("/down", {[](Exchange& x) -> boost::asio::awaitable<void> {
                      x.status(503);
                      co_return;
                    }});
  testsupport::serveInProcess(router, {"GET", "/down"});
  auto spans = finished();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].status, telemetry::StatusCode::Error);
  EXPECT_TRUE(spans[0].events.empty());
}

TEST(TracingInit, ExporterFailureDisablesAndExportErrorsAreRecordedSparingly) {
  testsupport::LogCapture logs;
  ::setenv("OTEL_EXPORTER_OTLP_ENDPOINT", "collector:4317", 1);
  // InitWith takes a function that builds the exporter, so the failure can be staged without a
  // collector. The result is still callable: shutting down when tracing is off succeeds and does
  // nothing harmful to the caller.
  auto off = observability::tracing::InitWith([] {
    return observability::tracing::ExporterResult{nullptr, platform::Error::fromText("bad endpoint")};
  });
  auto failed = logs.withMessage("OpenTelemetry tracing disabled: failed to create OTLP exporter");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].at("endpoint").as_string(), "collector:4317");
  EXPECT_EQ(failed[0].at("error").as_string(), "bad endpoint");
  EXPECT_FALSE(telemetry::tracerProvider());
  EXPECT_FALSE(off(platform::Context::background()));

  // the error handler stays installed: a flood of failures leaves one record per interval
  for (int i = 0; i < 50; ++i) telemetry::reportError(platform::Error::fromText("connection refused"));
  auto errors = logs.withMessage("OpenTelemetry tracing error");
  // Fifty identical reports, made well within one interval, leave a single record.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].at("level").as_string(), "ERROR");
  EXPECT_EQ(errors[0].at("error").as_string(), "connection refused");
  ::unsetenv("OTEL_EXPORTER_OTLP_ENDPOINT");
}

TEST(TracingInit, ActiveWithResourceAndFlushAtShutdown) {
  testsupport::LogCapture logs;
  ::setenv("OTEL_EXPORTER_OTLP_ENDPOINT", "http://collector:4317", 1);
  ::setenv("OTEL_TRACE_SUCCESS_SAMPLE_RATE", "1", 1);
  ::setenv("APP_ENV", "staging", 1);
  // one unreadable entry: named in a warning, and the service keeps its identity and the other entries
  ::setenv("OTEL_RESOURCE_ATTRIBUTES", "deployment.environment=ignored,broken,team=pantry", 1);
  auto exporter = std::make_shared<MemorySpanExporter>();
  auto shutdown = observability::tracing::InitWith([&] {
    return observability::tracing::ExporterResult{exporter, {}};
  });
  // InitWith has already read the variables, so they can be cleared before the checks.
  for (const char* v : {"OTEL_EXPORTER_OTLP_ENDPOINT", "OTEL_TRACE_SUCCESS_SAMPLE_RATE", "APP_ENV",
                        "OTEL_RESOURCE_ATTRIBUTES"})
    ::unsetenv(v);
  auto active = logs.withMessage("OpenTelemetry tracing active");
  ASSERT_EQ(active.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& kv : active[0]) keys.emplace_back(kv.key());
  // Compares names and order exactly, so adding, removing or moving a field in this record means
  // updating the list.
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "source", "msg", "endpoint", "service",
                                            "version", "environment", "instance_id", "success_sample_rate"}));
  EXPECT_EQ(active[0].at("service").as_string(), "basquin");
  EXPECT_EQ(active[0].at("environment").as_string(), "staging");
  EXPECT_EQ(active[0].at("success_sample_rate").to_number<double>(), 1.0);
  auto skipped = logs.withMessage("OpenTelemetry: skipped a malformed OTEL_RESOURCE_ATTRIBUTES entry");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].at("level").as_string(), "WARN");
  EXPECT_EQ(skipped[0].at("entry").as_string(), "broken");

  auto provider = telemetry::tracerProvider();
  ASSERT_TRUE(provider);
  // One span is waiting, and the shutdown below has to flush it for the exporter to hold it.
  provider->startSpan("work", telemetry::SpanKind::Internal, {})->end();
  auto start = Clock::now();
  platform::Context ctx =
      platform::Context::background().withDeadline(Clock::now() + std::chrono::seconds(10));
  EXPECT_FALSE(shutdown(ctx));
  // The context allows ten seconds; finishing in under five shows that shutdown returns when the
  // flush is done and does not sit out the deadline.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  telemetry::setTracerProvider(nullptr);
  auto spans = exporter->taken();
  ASSERT_EQ(spans.size(), 1u);
  const auto& r = *spans[0].resource;
  EXPECT_EQ(std::get<std::string>(*r.find("service.name")), "basquin");
  EXPECT_EQ(std::get<std::string>(*r.find("service.version")), "unknown");
  // APP_ENV wins over the deployment.environment entry, whose value was "ignored".
  EXPECT_EQ(std::get<std::string>(*r.find("deployment.environment")), "staging");
  EXPECT_EQ(std::get<std::string>(*r.find("team")), "pantry");
  // The logged instance id and the one on the spans are the same, so a log record can be matched
  // to its process's traces.
  EXPECT_EQ(std::get<std::string>(*r.find("service.instance.id")), active[0].at("instance_id").as_string());
}

}  // namespace
