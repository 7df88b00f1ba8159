// Tracing set-up and the HTTP server middleware that continues incoming traces.
#pragma once

#include <string>

#include "platform/core/shutdown.hpp"
#include "platform/http/exchange.hpp"

namespace observability::tracing {

// Installs trace propagation; gives the function that flushes spans at stop.
platform::ShutdownFunc Init();

// The first middleware of every request: takes the W3C trace context and baggage of the request headers
// into the request's context, so every record and outgoing call of the request carries them.
platform::http::HandlerFunc Middleware(std::string serviceName);

}  // namespace observability::tracing
