#include "observability/tracing/tracing.hpp"

#include "platform/log/log.hpp"
#include "platform/telemetry/propagation.hpp"

namespace observability::tracing {

platform::ShutdownFunc Init() {
  // Span export joins with the telemetry exporters; propagation already works without them.
  platform::log::info("OpenTelemetry tracing disabled (OTEL_EXPORTER_OTLP_ENDPOINT not set)");
  return [](const platform::Context&) { return platform::Error{}; };
}

platform::http::HandlerFunc Middleware(std::string /*serviceName*/) {
  return [](platform::http::Exchange& x) -> boost::asio::awaitable<void> {
    x.ctx = platform::telemetry::extract(x.request().base());
    co_await x.next();
  };
}

}  // namespace observability::tracing
