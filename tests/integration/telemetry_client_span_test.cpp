// Client spans around outgoing calls: the traceparent sent names the client span, and no secret of the
// URL becomes an attribute.
#include <gtest/gtest.h>

#include "integration/httpclient_stub.hpp"
#include "observability/metrics/metrics.hpp"
#include "observability/tracing/tracing.hpp"
#include "platform/httpclient/client.hpp"

namespace {
namespace telemetry = platform::telemetry;
namespace httpclient = platform::httpclient;
using Clock = std::chrono::steady_clock;

// Keeps exported spans in memory. The tests read spans without taking mu, which is in order only
// after the provider has been shut down.
struct SpanRecorder : telemetry::SpanExporter {
  std::mutex mu;
  std::vector<telemetry::SpanData> spans;
  platform::Error exportSpans(std::vector<telemetry::SpanData>& batch, Clock::time_point) override {
    std::lock_guard lock(mu);
    // Moves the spans out of the batch, whose elements are left in a moved-from state. The empty
    // Error returned below means success.
    for (auto& s : batch) spans.push_back(std::move(s));
    return {};
  }
  platform::Error shutdown(Clock::time_point) override { return {}; }
};

// Gives text and integer attributes as text, so a status of 503 compares as "503". A missing key,
// or a value of another type, gives an empty string and so fails any comparison with real text.
std::string attrText(const telemetry::SpanData& s, std::string_view key) {
  for (const auto& kv : s.attributes)
    if (kv.key == key) {
      if (const auto* t = std::get_if<std::string>(&kv.value)) return *t;
      if (const auto* n = std::get_if<int64_t>(&kv.value)) return std::to_string(*n);
    }
  return "";
}

TEST(ClientSpan, WrapsTheCallAndTravelsInTheTraceparent) {
  stub::Server server;
  server.onRequest([](const stub::Received&) {
    stub::Reply reply;
    // A 503 is still a completed call: send() must return no error, while the span must end with
    // status Error.
    reply.status = 503;
    return reply;
  });
  auto exporter = std::make_shared<SpanRecorder>();
  auto provider = std::make_shared<telemetry::TracerProvider>(
      std::make_shared<telemetry::BatchSpanProcessor>(exporter, telemetry::BatchConfig{}),
      telemetry::Resource{});
  // The provider is global to the process, so it is set back to null after the shutdown, or later
  // tests would keep recording into this one.
  telemetry::setTracerProvider(provider);

  httpclient::Options options;
  // The name given here becomes the first part of the span name, followed by the method:
  // "mono.internal DELETE".
  options.observer = observability::tracing::ClientObserver("mono.internal");
  httpclient::Client client(options);
  boost::asio::io_context io;
  platform::Context ctx;
  // Plays the caller's span: trace id 0af7..., span id b7ad... and flags 01, which means sampled.
  // The result is dereferenced without a check because the literal is well formed.
  ctx.span = *platform::parseTraceparent("00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  httpclient::Request req;
  req.method = "DELETE";
  // Carries user info and a query on purpose; the url.full attribute checked below must have lost
  // both.
  req.url = "http://user:pw@127.0.0.1:" + std::to_string(server.port()) + "/internal/x?token=secret";
  auto [res, err] = stub::run(io, client.send(ctx, req));
  ASSERT_FALSE(err) << err.message();

  // The batch processor may still hold the finished span, so the shutdown has to come before spans
  // is read. A false Error means it was flushed within the 5 seconds.
  EXPECT_FALSE(provider->shutdown(Clock::now() + std::chrono::seconds(5)));
  telemetry::setTracerProvider(nullptr);
  ASSERT_EQ(exporter->spans.size(), 1u);
  const auto& s = exporter->spans[0];
  EXPECT_EQ(s.name, "mono.internal DELETE");
  EXPECT_EQ(s.kind, telemetry::SpanKind::Client);
  EXPECT_EQ(s.context.traceIdHex(), "0af7651916cd43dd8448eb211c80319c");
  // Rebuilds a traceparent from the span's trace id and parent id. It must equal the incoming one,
  // which shows that the client span is a child of the caller's span.
  EXPECT_EQ(platform::formatTraceparent(platform::SpanContext{s.context.traceId, s.parentSpanId, 1}),
            "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  // What goes out keeps the trace id but names the client span's own id, so work done by the
  // server hangs below this span and not beside it.
  EXPECT_EQ(server.requests().at(0).header("traceparent"),
            "00-0af7651916cd43dd8448eb211c80319c-" + s.context.spanIdHex() + "-01");
  EXPECT_EQ(attrText(s, "http.response.status_code"), "503");
  EXPECT_EQ(attrText(s, "url.full"), "http://127.0.0.1:" + std::to_string(server.port()) + "/internal/x");
  EXPECT_EQ(attrText(s, "server.address"), "127.0.0.1");
  EXPECT_EQ(s.status, telemetry::StatusCode::Error);
}

// Keeps a copy of each exported batch, and point() looks only at the newest. The pointer it
// returns reaches into batches, so use it only while the exporter lives and nothing more is
// exported.
struct MemoryMetrics : telemetry::MetricExporter {
  std::mutex mu;
  std::vector<telemetry::MetricBatch> batches;
  platform::Error exportMetrics(const telemetry::MetricBatch& batch, Clock::time_point) override {
    std::lock_guard lock(mu);
    batches.push_back(batch);
    return {};
  }
  platform::Error shutdown(Clock::time_point) override { return {}; }
  // The single point of the named metric in the last collection.
  const telemetry::MetricPoint* point(std::string_view name) {
    std::lock_guard lock(mu);
    if (batches.empty()) return nullptr;
    // A metric with several points counts as not found. A non-null result therefore also proves
    // that the call was recorded under a single set of attributes.
    for (const auto& m : batches.back().metrics)
      if (m.name == name && m.points.size() == 1) return &m.points[0];
    return nullptr;
  }
};

TEST(ClientSpan, BodySizesOfEachCallAreRecorded) {
  stub::Server server;
  server.onRequest([](const stub::Received&) {
    stub::Reply reply;
    reply.status = 404;
    reply.body = std::string(37, 'x');
    return reply;
  });
  auto spans = std::make_shared<SpanRecorder>();
  auto provider = std::make_shared<telemetry::TracerProvider>(
      std::make_shared<telemetry::BatchSpanProcessor>(spans, telemetry::BatchConfig{}),
      telemetry::Resource{});
  telemetry::setTracerProvider(provider);
  auto metrics = std::make_shared<MemoryMetrics>();
  ::setenv("OTEL_EXPORTER_OTLP_ENDPOINT", "http://collector:4317", 1);
  // The endpoint variable is set just for the length of this call, and the factory supplies the
  // in-memory exporter in place of one that would connect to it.
  auto stopMetrics = observability::metrics::InitWith([&] {
    return observability::metrics::ExporterResult{metrics, {}};
  });
  ::unsetenv("OTEL_EXPORTER_OTLP_ENDPOINT");

  httpclient::Options options;
  options.observer = observability::tracing::ClientObserver("turnstile");
  httpclient::Client client(options);
  boost::asio::io_context io;
  httpclient::Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/siteverify";
  // Ten bytes, the request size expected in both the span and the metric.
  req.body = "0123456789";
  // the caller reads nothing of a refusal: the size is the one the server gave
  req.readBody = [](unsigned) { return httpclient::ReadBody::none(); };
  auto [res, err] = stub::run(io, client.send(platform::Context{}, req));
  ASSERT_FALSE(err) << err.message();
  // The caller gets an empty body although the server sent 37 bytes, so the recorded 37 cannot
  // have been measured on what was handed back.
  EXPECT_TRUE(res.body.empty());

  // Both shutdowns come before the first read of spans or batches, so that what is still pending
  // has been exported by then.
  EXPECT_FALSE(stopMetrics(platform::Context::background()));
  EXPECT_FALSE(provider->shutdown(Clock::now() + std::chrono::seconds(5)));
  telemetry::setTracerProvider(nullptr);
  ASSERT_EQ(spans->spans.size(), 1u);
  EXPECT_EQ(attrText(spans->spans[0], "http.request.body.size"), "10");
  EXPECT_EQ(attrText(spans->spans[0], "http.response.body.size"), "37");
  const auto* sent = metrics->point("http.client.request.body.size");
  const auto* received = metrics->point("http.client.response.body.size");
  ASSERT_TRUE(sent && received);
  // One call was made, so the sum of the point is the size of that call.
  EXPECT_EQ(sent->sum, 10);
  EXPECT_EQ(received->sum, 37);
  for (const auto* p : {sent, received}) {
    bool status404 = false;
    // std::get throws if the status was stored as another type, such as text, so the type of the
    // attribute is checked along with its value.
    for (const auto& kv : p->attributes)
      if (kv.key == "http.response.status_code") status404 = std::get<int64_t>(kv.value) == 404;
    EXPECT_TRUE(status404);
  }
}

}  // namespace
