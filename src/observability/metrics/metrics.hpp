// Metrics set-up, and the HTTP instruments the server middleware and the outgoing clients record into.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/core/shutdown.hpp"
#include "platform/telemetry/metrics.hpp"

namespace observability::metrics {

// Installs the meter provider; gives the function that exports the last measurements at stop.
platform::ShutdownFunc Init();

using ExporterResult = platform::Result<std::shared_ptr<platform::telemetry::MetricExporter>>;
using ExporterFactory = std::function<ExporterResult()>;
// Init with the given metric exporter in place of the OTLP one: the same steps, records and shutdown.
platform::ShutdownFunc InitWith(const ExporterFactory& makeExporter);

// The standard HTTP metrics (semantic conventions 1.24). Both are absent while metrics are off, so the
// request path pays one load and a branch.
struct HttpServerInstruments {
  platform::telemetry::Instrument* duration;      // http.server.request.duration, s
  platform::telemetry::Instrument* requestSize;   // http.server.request.body.size, By
  platform::telemetry::Instrument* responseSize;  // http.server.response.body.size, By
};
struct HttpClientInstruments {
  platform::telemetry::Instrument* duration;      // http.client.request.duration, s
  platform::telemetry::Instrument* requestSize;   // http.client.request.body.size, By
  platform::telemetry::Instrument* responseSize;  // http.client.response.body.size, By
};
const HttpServerInstruments* httpServer();
const HttpClientInstruments* httpClient();

}  // namespace observability::metrics
