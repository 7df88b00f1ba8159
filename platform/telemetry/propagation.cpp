/*
 * Carries a trace's span context and baggage between HTTP headers and a Context, reading incoming
 * ones and writing outgoing ones.
 */
#include "platform/telemetry/propagation.hpp"

namespace platform::telemetry {

Context extract(const boost::beast::http::fields& headers) {
  Context ctx;
  auto tp = headers.find("traceparent");
  if (tp != headers.end()) {
    // The tracestate is read only after a valid traceparent; baggage is taken either way.
    if (auto sc = parseTraceparent(tp->value())) {
      ctx.span = *sc;
      auto ts = headers.find("tracestate");
      if (ts != headers.end()) ctx.span.traceState = sanitizeTracestate(ts->value());
    }
  }
  auto bg = headers.find("baggage");
  if (bg != headers.end()) ctx.baggage = std::string(bg->value());
  return ctx;
}

void inject(const Context& ctx, boost::beast::http::fields& headers) {
  if (ctx.span.valid()) {
    headers.set("traceparent", formatTraceparent(ctx.span));
    if (!ctx.span.traceState.empty()) headers.set("tracestate", ctx.span.traceState);
  }
  // Baggage goes out even when the context has no valid span.
  if (!ctx.baggage.empty()) headers.set("baggage", ctx.baggage);
}

}  // namespace platform::telemetry
