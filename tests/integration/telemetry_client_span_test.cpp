// Client spans around outgoing calls: the traceparent sent names the client span, and no secret of the
// URL becomes an attribute.
#include <gtest/gtest.h>

#include "integration/httpclient_stub.hpp"
#include "observability/tracing/tracing.hpp"
#include "platform/httpclient/client.hpp"

namespace {
namespace telemetry = platform::telemetry;
namespace httpclient = platform::httpclient;
using Clock = std::chrono::steady_clock;

struct MemoryExporter : telemetry::SpanExporter {
  std::mutex mu;
  std::vector<telemetry::SpanData> spans;
  platform::Error exportSpans(std::vector<telemetry::SpanData>& batch, Clock::time_point) override {
    std::lock_guard lock(mu);
    for (auto& s : batch) spans.push_back(std::move(s));
    return {};
  }
  platform::Error shutdown(Clock::time_point) override { return {}; }
};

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
    reply.status = 503;
    return reply;
  });
  auto exporter = std::make_shared<MemoryExporter>();
  auto provider = std::make_shared<telemetry::TracerProvider>(
      std::make_shared<telemetry::BatchSpanProcessor>(exporter, telemetry::BatchConfig{}),
      telemetry::Resource{});
  telemetry::setTracerProvider(provider);

  httpclient::Options options;
  options.observer = observability::tracing::ClientObserver("mono.internal");
  httpclient::Client client(options);
  boost::asio::io_context io;
  platform::Context ctx;
  ctx.span = *telemetry::parseTraceparent("00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  httpclient::Request req;
  req.method = "DELETE";
  req.url = "http://user:pw@127.0.0.1:" + std::to_string(server.port()) + "/internal/x?token=secret";
  auto [res, err] = stub::run(io, client.send(ctx, req));
  ASSERT_FALSE(err) << err.message();

  EXPECT_FALSE(provider->shutdown(Clock::now() + std::chrono::seconds(5)));
  telemetry::setTracerProvider(nullptr);
  ASSERT_EQ(exporter->spans.size(), 1u);
  const auto& s = exporter->spans[0];
  EXPECT_EQ(s.name, "mono.internal DELETE");
  EXPECT_EQ(s.kind, telemetry::SpanKind::Client);
  EXPECT_EQ(s.context.traceIdHex(), "0af7651916cd43dd8448eb211c80319c");
  EXPECT_EQ(telemetry::formatTraceparent(telemetry::SpanContext{s.context.traceId, s.parentSpanId, 1}),
            "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  EXPECT_EQ(server.requests().at(0).header("traceparent"),
            "00-0af7651916cd43dd8448eb211c80319c-" + s.context.spanIdHex() + "-01");
  EXPECT_EQ(attrText(s, "http.response.status_code"), "503");
  EXPECT_EQ(attrText(s, "url.full"), "http://127.0.0.1:" + std::to_string(server.port()) + "/internal/x");
  EXPECT_EQ(attrText(s, "server.address"), "127.0.0.1");
  EXPECT_EQ(s.status, telemetry::StatusCode::Error);
}

}  // namespace
