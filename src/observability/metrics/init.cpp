#include "observability/metrics/metrics.hpp"

#include "platform/log/log.hpp"

namespace observability::metrics {

platform::ShutdownFunc Init() {
  platform::log::info("OpenTelemetry metrics disabled (OTEL_EXPORTER_OTLP_ENDPOINT not set)");
  return [](const platform::Context&) { return platform::Error{}; };
}

}  // namespace observability::metrics
