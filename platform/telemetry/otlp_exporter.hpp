// OTLP over gRPC: the exporter settings the standard OTEL_EXPORTER_OTLP_*
// variables give, and the span, metric and log exporters that send batches to a collector.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/error.hpp"
#include "platform/telemetry/logs.hpp"
#include "platform/telemetry/metrics.hpp"
#include "platform/telemetry/trace.hpp"

namespace platform::telemetry::otlp {

struct ExporterConfig {
  std::string target;  // host:port for the gRPC channel
  bool insecure = false;
  std::vector<std::pair<std::string, std::string>> headers;  // sent as request metadata
  std::chrono::milliseconds timeout{10'000};                 // per export call
  std::string certificateFile;                               // PEM roots; empty: the system's
  bool gzip = false;
};

// Reads OTEL_EXPORTER_OTLP_<SIGNAL>_* over OTEL_EXPORTER_OTLP_*; signal is
// "TRACES", "METRICS" or "LOGS". An error for an endpoint that cannot be used,
// an unreadable certificate or an unknown compression.
Result<ExporterConfig> configFromEnv(const std::string& signal);

// Sends spans in one ExportTraceServiceRequest per batch (under their
// provider's resource and the scope name given), bounded by the batch deadline
// and the timeout.
Result<std::shared_ptr<SpanExporter>> newTraceExporter(std::string scopeName);
std::shared_ptr<SpanExporter> newTraceExporter(const ExporterConfig& config, std::string scopeName);

// Sends each collection in one ExportMetricsServiceRequest, as cumulative sums and histograms.
Result<std::shared_ptr<MetricExporter>> newMetricExporter();
std::shared_ptr<MetricExporter> newMetricExporter(const ExporterConfig& config);

// Sends log records in one ExportLogsServiceRequest per batch, under their provider's resource and the
// scope name given.
Result<std::shared_ptr<LogExporter>> newLogExporter(std::string scopeName);
std::shared_ptr<LogExporter> newLogExporter(const ExporterConfig& config, std::string scopeName);

}  // namespace platform::telemetry::otlp
