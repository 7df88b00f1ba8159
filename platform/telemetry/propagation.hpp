// W3C Trace Context and Baggage propagation over HTTP headers.
#pragma once

#include <boost/beast/http/fields.hpp>

#include "platform/core/context.hpp"

namespace platform::telemetry {

// The remote span context and baggage carried by "traceparent", "tracestate" and "baggage".
Context extract(const boost::beast::http::fields& headers);
// Writes the context's trace into outgoing headers (nothing when it carries no valid span).
void inject(const Context& ctx, boost::beast::http::fields& headers);

}  // namespace platform::telemetry
