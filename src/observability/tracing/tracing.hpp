// Tracing set-up and the HTTP server middleware that continues incoming traces.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/shutdown.hpp"
#include "platform/http/exchange.hpp"
#include "platform/httpclient/client.hpp"
#include "platform/telemetry/trace.hpp"

namespace observability::tracing {

// Installs trace propagation; gives the function that flushes spans at stop.
platform::ShutdownFunc Init();

using ExporterResult = platform::Result<std::shared_ptr<platform::telemetry::SpanExporter>>;
using ExporterFactory = std::function<ExporterResult()>;
// Init with the given span exporter in place of the OTLP one: the same steps, records and shutdown.
platform::ShutdownFunc InitWith(const ExporterFactory& makeExporter);

// The resource of traces and metrics: the default one with service name, version, environment and
// instance ID added. Each malformed entry of the environment's list is left out with the warning record
// naming it; the rest stays.
platform::telemetry::Resource serviceResource(const char* warning);
// The shutdown bound: 5 seconds or the context's deadline, whichever comes first.
std::chrono::steady_clock::time_point shutdownDeadline(const platform::Context& ctx);

// The first middleware of every request: takes the W3C trace context and baggage of the request headers
// into the request's context, so every record and outgoing call of the request carries them.
// With tracing on it opens the request's server span, named by serviceSpanName, and ends it with the
// answer's status.
platform::http::HandlerFunc Middleware(std::string serviceName);
// The observer of an outgoing HTTP client: each call is a client span named spanPrefix + " " + method (a
// child of the caller's span), and the request carries that span's trace context.
std::shared_ptr<platform::httpclient::Observer> ClientObserver(std::string spanPrefix);

// The method and the matched route template ("GET /api/cart"); the method alone when no route matched; a
// method outside the nine standard ones counts as "HTTP".
std::string serverSpanName(std::string_view method, std::string_view route);

}  // namespace observability::tracing
