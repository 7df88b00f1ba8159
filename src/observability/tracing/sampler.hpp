// The span exporter that keeps the spans of failed HTTP exchanges and a share of whole traces by trace ID.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/log/log.hpp"
#include "platform/telemetry/trace.hpp"

namespace observability::tracing {

namespace telemetry = platform::telemetry;

class FilteringExporter : public telemetry::SpanExporter {
 public:
  FilteringExporter(std::shared_ptr<telemetry::SpanExporter> exporter, double successSampleRate)
      : exporter(std::move(exporter)), successSampleRate(successSampleRate) {}

  // Keeps, in order, the spans shouldExport accepts; an empty result makes no call to the wrapped exporter.
  platform::Error exportSpans(std::vector<telemetry::SpanData>& spans,
                              std::chrono::steady_clock::time_point deadline) override;
  platform::Error shutdown(std::chrono::steady_clock::time_point deadline) override {
    return exporter->shutdown(deadline);
  }
  // How the exporter describes itself in the telemetry diagnostics.
  platform::log::Group MarshalLog() const;

  bool shouldExport(const telemetry::SpanData& span) const;
  bool sampleByTraceID(const telemetry::SpanData& span) const;

  const std::shared_ptr<telemetry::SpanExporter> exporter;
  const double successSampleRate;
};

// The first "http.status_code" or "http.response.status_code" attribute holding an integer or decimal text.
std::optional<int64_t> httpStatus(const telemetry::SpanData& span);

// OTEL_TRACE_SUCCESS_SAMPLE_RATE: a number from 0 to 1 read from the start of the text, else 0.05.
double getSuccessSampleRate();

}  // namespace observability::tracing
