// Metric instruments, the periodic reader, metrics::Init and the HTTP server metrics every request records.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "observability/metrics/metrics.hpp"
#include "observability/tracing/tracing.hpp"
#include "platform/telemetry/metrics.hpp"
#include "support/http.hpp"

namespace {
namespace telemetry = platform::telemetry;
using platform::http::Exchange;
using telemetry::AttrRef;
using telemetry::InstrumentKind;
using Clock = std::chrono::steady_clock;

// Keeps every collection it receives; can be told to hang until the deadline.
struct MemoryMetricExporter : telemetry::MetricExporter {
  // Guards batches, which exports fill while the test may be polling last().
  std::mutex mu;
  std::vector<telemetry::MetricBatch> batches;
  // Atomic because the test switches it on while a running reader holds this exporter.
  std::atomic<bool> hang{false};
  platform::Error exportMetrics(const telemetry::MetricBatch& batch, Clock::time_point deadline) override {
    // Tested before the lock is taken, so a hanging export does not block last(). The batch is not
    // kept in this case.
    if (hang) {
      std::this_thread::sleep_until(deadline);
      return platform::Error::fromText("context deadline exceeded");
    }
    std::lock_guard lock(mu);
    batches.push_back(batch);
    return {};
  }
  platform::Error shutdown(Clock::time_point) override { return {}; }
  // Looks only in the newest batch and returns a copy, which stays usable after the lock is
  // released. No batch yet and no such metric both give nullopt.
  std::optional<telemetry::MetricData> last(std::string_view name) {
    std::lock_guard lock(mu);
    if (batches.empty()) return std::nullopt;
    for (const auto& m : batches.back().metrics)
      if (m.name == name) return m;
    return std::nullopt;
  }
};

// Returns nullptr when the point lacks the key, which the tests also use to prove that an
// attribute was left out.
const telemetry::AttrValue* attr(const telemetry::MetricPoint& p, std::string_view key) {
  for (const auto& kv : p.attributes)
    if (kv.key == key) return &kv.value;
  return nullptr;
}

TEST(Histogram, BucketsIncludeTheirUpperBoundAndKeepCountSumMinMax) {
  // Three bounds make four buckets, the last one for values above 10. 0.05 and 0.1 fall in the
  // first, 0.100001 and 1.0 in the second, 7 in the third and 11 in the fourth.
  telemetry::Instrument h(InstrumentKind::Histogram, "d", "", "s", {0.1, 1, 10});
  for (double v : {0.05, 0.1, 0.100001, 1.0, 7.0, 11.0, std::nan("")}) h.record(v);
  auto d = h.collect(1, 2);
  ASSERT_EQ(d.points.size(), 1u);
  const auto& p = d.points[0];
  EXPECT_EQ(p.bucketCounts, (std::vector<uint64_t>{2, 2, 1, 1}));  // NaN is not a measurement
  EXPECT_EQ(p.count, 6u);
  // 0.05 + 0.1 + 0.100001 + 1 + 7 + 11, compared with a tolerance because the additions round.
  EXPECT_NEAR(p.sum, 19.250001, 1e-9);
  EXPECT_EQ(p.min, 0.05);
  EXPECT_EQ(p.max, 11.0);
  EXPECT_TRUE(p.attributes.empty());
}

TEST(Instrument, OneSeriesPerAttributeSetAndCountersByKind) {
  telemetry::Instrument c(InstrumentKind::Counter, "c", "", "1");
  telemetry::Instrument u(InstrumentKind::UpDownCounter, "u", "", "1");
  // Code 200 collects 3 x 2 = 6 and code 500 collects 3 x 1 = 3, each in a series of its own.
  for (int i = 0; i < 3; ++i) {
    c.add(2, {{"route", std::string_view("/a")}, {"code", int64_t{200}}});
    c.add(1, {{"route", std::string_view("/a")}, {"code", int64_t{500}}});
  }
  c.add(-5, {{"route", std::string_view("/a")}, {"code", int64_t{200}}});  // a counter only goes up
  u.add(4, {{"ok", true}});
  // Unlike the counter, this kind accepts negative amounts: 4 - 6 leaves -2.
  u.add(-6, {{"ok", true}});
  auto d = c.collect(1, 2);
  ASSERT_EQ(d.points.size(), 2u);
  // Still 6, so the -5 was ignored and not subtracted. Points come out in the order their
  // attribute sets were first seen.
  EXPECT_EQ(d.points[0].value, 6);
  EXPECT_EQ(std::get<int64_t>(*attr(d.points[0], "code")), 200);
  EXPECT_EQ(std::get<std::string>(*attr(d.points[0], "route")), "/a");
  EXPECT_EQ(d.points[1].value, 3);
  auto du = u.collect(1, 2);
  ASSERT_EQ(du.points.size(), 1u);
  EXPECT_EQ(du.points[0].value, -2);
  EXPECT_TRUE(std::get<bool>(*attr(du.points[0], "ok")));
}

TEST(Instrument, UnboundedAttributeValuesShareOneOverflowSeries) {
  telemetry::Instrument c(InstrumentKind::Counter, "c", "", "1");
  // The first kMaxSeries values each get a series. The 50 after them are added to one shared
  // overflow series, hence kMaxSeries + 1 points and an overflow value of 50.
  const size_t n = telemetry::Instrument::kMaxSeries + 50;
  for (size_t i = 0; i < n; ++i) {
    // This string dies at the end of each pass, so the instrument must copy the text behind the
    // view and not hold on to it.
    std::string v = std::to_string(i);
    c.add(1, {{"id", std::string_view(v)}});
  }
  auto d = c.collect(1, 2);
  ASSERT_EQ(d.points.size(), telemetry::Instrument::kMaxSeries + 1);
  const auto& overflow = d.points.back();
  EXPECT_TRUE(std::get<bool>(*attr(overflow, "otel.metric.overflow")));
  EXPECT_EQ(overflow.value, 50);
}

TEST(Instrument, ConcurrentRecordsAreAllCounted) {
  telemetry::Instrument h(InstrumentKind::Histogram, "d", "", "s", telemetry::httpDurationBuckets());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&h, t] {
      // t % 2 spreads four threads over two series, so each series is updated by two threads at
      // once, and creating it is contended too. The total must be 4 x 20,000 = 80,000.
      for (int i = 0; i < 20000; ++i)
        h.record(0.001 * (i % 100), {{"t", int64_t{t % 2}}, {"m", std::string_view("GET")}});
    });
  for (auto& t : threads) t.join();
  auto d = h.collect(1, 2);
  ASSERT_EQ(d.points.size(), 2u);
  EXPECT_EQ(d.points[0].count + d.points[1].count, 80000u);
}

TEST(MeterProvider, SameNameIsOneInstrumentAndDisableStopsMeasurements) {
  telemetry::MeterProvider provider(telemetry::Resource{}, "basquin");
  // The bounds are given unsorted and with a duplicate; the collected metric shows them as 0.5 and
  // 1.
  auto a = provider.histogram("x", "", "s", {1, 0.5, 1});
  // A second request under the same name returns the existing instrument, and the bounds of the
  // first request stay in force.
  EXPECT_EQ(a, provider.histogram("x", "", "s", {1}));
  a->record(0.7);
  // Stops new measurements but not collection: the second 0.7 is dropped, so the count stays at 1
  // while collect() still returns the metric.
  provider.disable();
  a->record(0.7);
  auto batch = provider.collect();
  EXPECT_EQ(batch.scope, "basquin");
  ASSERT_EQ(batch.metrics.size(), 1u);
  EXPECT_EQ(batch.metrics[0].bounds, (std::vector<double>{0.5, 1}));
  EXPECT_EQ(batch.metrics[0].points[0].count, 1u);
}

TEST(PeriodicReader, ExportsEveryIntervalFlushesAndShutsDownByItsDeadline) {
  ::setenv("OTEL_METRIC_EXPORT_INTERVAL", "50", 1);
  ::setenv("OTEL_METRIC_EXPORT_TIMEOUT", "junk", 1);
  // The interval is read in milliseconds. "junk" is not a number, so the timeout falls back to 30
  // seconds.
  auto config = telemetry::ReaderConfig::fromEnv();
  ::unsetenv("OTEL_METRIC_EXPORT_INTERVAL");
  ::unsetenv("OTEL_METRIC_EXPORT_TIMEOUT");
  EXPECT_EQ(config.interval, std::chrono::milliseconds(50));
  EXPECT_EQ(config.timeout, std::chrono::milliseconds(30'000));
  EXPECT_EQ(telemetry::ReaderConfig{}.interval, std::chrono::milliseconds(60'000));

  auto provider = std::make_shared<telemetry::MeterProvider>(telemetry::Resource{}, "basquin");
  auto counter = provider->counter("n", "", "1");
  auto exporter = std::make_shared<MemoryMetricExporter>();
  counter->add(1);
  {
    // Scoped so that this reader is destroyed before the next one starts. Its destruction must
    // leave the provider enabled, as the later adds are expected to count.
    telemetry::PeriodicReader reader(provider, exporter, config);
    auto until = Clock::now() + std::chrono::seconds(5);
    // Polls for up to 5 seconds instead of sleeping one interval, so a slow machine does not fail
    // the test.
    while (Clock::now() < until && !exporter->last("n"))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(exporter->last("n"));
  }

  // A new exporter starts without batches, so nothing the first reader sent can satisfy the checks
  // below.
  exporter = std::make_shared<MemoryMetricExporter>();
  // With an interval of one hour, only forceFlush and shutdown can cause an export within this
  // test.
  telemetry::PeriodicReader reader(provider, exporter, {std::chrono::hours(1), std::chrono::seconds(30)});
  counter->add(2);
  EXPECT_FALSE(reader.forceFlush(Clock::now() + std::chrono::seconds(5)));
  // Values are cumulative and survive both an export and a change of reader: 1 + 2 = 3.
  EXPECT_EQ(exporter->last("n")->points[0].value, 3);
  counter->add(4);
  exporter->hang = true;
  auto start = Clock::now();
  // The exporter now sleeps until the deadline it is given. Shutdown must report the error and
  // keep to its own 200 ms, not the reader's 30-second timeout; the 2-second limit tells the two
  // apart.
  EXPECT_TRUE(reader.shutdown(Clock::now() + std::chrono::milliseconds(200)));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  counter->add(100);  // after shutdown: discarded
  // 1 + 2 + 4 = 7: the failed export lost nothing, and the 100 added after shutdown is not in it.
  EXPECT_EQ(provider->collect().metrics[0].points[0].value, 7);
}

TEST(MetricsInit, DisabledFailedAndActiveWithTheHttpServerMetrics) {
  testsupport::LogCapture logs;
  ::unsetenv("OTEL_EXPORTER_OTLP_ENDPOINT");
  // Init returns the shutdown function, which must be callable and succeed even when metrics are
  // off.
  EXPECT_FALSE(observability::metrics::Init()(platform::Context::background()));
  EXPECT_EQ(logs.withMessage("OpenTelemetry metrics disabled (OTEL_EXPORTER_OTLP_ENDPOINT not set)").size(),
            1u);
  EXPECT_EQ(observability::metrics::httpServer(), nullptr);

  ::setenv("OTEL_EXPORTER_OTLP_ENDPOINT", "http://collector:4317", 1);
  // The factory's error is only logged; the endpoint goes into that line along with the error
  // text.
  observability::metrics::InitWith([] {
    return observability::metrics::ExporterResult{nullptr, platform::Error::fromText("bad endpoint")};
  });
  auto failed = logs.withMessage("OpenTelemetry metrics disabled: failed to create OTLP exporter");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].at("error").as_string(), "bad endpoint");
  EXPECT_EQ(failed[0].at("endpoint").as_string(), "http://collector:4317");

  auto exporter = std::make_shared<MemoryMetricExporter>();
  auto shutdown = observability::metrics::InitWith([&] {
    return observability::metrics::ExporterResult{exporter, {}};
  });
  ::unsetenv("OTEL_EXPORTER_OTLP_ENDPOINT");
  auto active = logs.withMessage("OpenTelemetry metrics active");
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].at("service").as_string(), "basquin");
  EXPECT_FALSE(active[0].at("instance_id").as_string().empty());
  ASSERT_NE(observability::metrics::httpServer(), nullptr);

  platform::http::Router router;
  // No separate metrics middleware is added; the request metrics must appear with tracing alone.
  router.use(observability::tracing::Middleware("basquin"));
  router.root().POST("/api/cart/:id", {[](Exchange& x) -> boost::asio::awaitable<void> {
                       x.text(503, "busy");
                       co_return;
                     }});
  // Sends a 10-byte body to a known route; the next request matches no route at all.
  testsupport::serveInProcess(router, {"POST", "/api/cart/7", {}, "0123456789"});
  testsupport::serveInProcess(router, {"GET", "/nowhere"});
  // Shutdown exports the final values, which the checks below read, and afterwards httpServer() is
  // null again.
  EXPECT_FALSE(shutdown(platform::Context::background()));
  EXPECT_EQ(observability::metrics::httpServer(), nullptr);

  auto duration = exporter->last("http.server.request.duration");
  ASSERT_TRUE(duration);
  EXPECT_EQ(duration->unit, "s");
  EXPECT_EQ(duration->bounds, telemetry::httpDurationBuckets());
  ASSERT_EQ(duration->points.size(), 2u);
  const auto& cart = duration->points[0];
  // The route pattern is recorded, not the path /api/cart/7, so the number of series does not grow
  // with the IDs in the URLs.
  EXPECT_EQ(std::get<std::string>(*attr(cart, "http.route")), "/api/cart/:id");
  EXPECT_EQ(std::get<std::string>(*attr(cart, "http.request.method")), "POST");
  EXPECT_EQ(std::get<int64_t>(*attr(cart, "http.response.status_code")), 503);
  // The 503 appears twice: as an integer status code and, because the request failed, as text in
  // error.type.
  EXPECT_EQ(std::get<std::string>(*attr(cart, "error.type")), "503");
  // The unmatched request still gets its own point, but has no pattern to name and is not marked
  // as an error.
  EXPECT_EQ(attr(duration->points[1], "http.route"), nullptr);
  EXPECT_EQ(attr(duration->points[1], "error.type"), nullptr);
  auto requestSize = exporter->last("http.server.request.body.size");
  auto responseSize = exporter->last("http.server.response.body.size");
  ASSERT_TRUE(requestSize && responseSize);
  EXPECT_EQ(requestSize->unit, "By");
  // 10 is the length of "0123456789" and the 4 below is the length of "busy".
  EXPECT_EQ(requestSize->points[0].sum, 10);
  EXPECT_EQ(responseSize->points[0].sum, 4);
}

}  // namespace
