// traceparent, tracestate and baggage as a client sends them: what is extracted, injected into an
// outgoing request and extracted again is the same context, and nothing injected can break a header.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/beast/http/fields.hpp>

#include "platform/http/exchange.hpp"
#include "platform/telemetry/propagation.hpp"
#include "platform/core/span_context.hpp"
#include "support.hpp"

namespace telemetry = platform::telemetry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  boost::beast::http::fields headers;
  // Headers the HTTP parser would have let through carry no CR, LF or NUL; the rest are dropped here.
  for (const char* name : {"traceparent", "tracestate", "baggage"}) {
    std::string value = in.ConsumeRandomLengthString(600);
    if (platform::http::safeHeaderText(value)) headers.set(name, value);
  }

  platform::Context ctx = telemetry::extract(headers);
  if (!ctx.span.valid())
    FUZZ_CHECK(ctx.span.traceState.empty() || headers.find("traceparent") != headers.end());
  boost::beast::http::fields out;
  telemetry::inject(ctx, out);
  for (const auto& f : out) FUZZ_CHECK(platform::http::safeHeaderText(f.value()));

  platform::Context again = telemetry::extract(out);
  if (ctx.span.valid()) {
    FUZZ_CHECK(again.span.traceId == ctx.span.traceId);
    FUZZ_CHECK(again.span.spanId == ctx.span.spanId);
    FUZZ_CHECK(again.span.flags == ctx.span.flags);
    FUZZ_CHECK(again.span.traceState == ctx.span.traceState);
    FUZZ_CHECK(platform::formatTraceparent(again.span) == platform::formatTraceparent(ctx.span));
  }
  FUZZ_CHECK(again.baggage == ctx.baggage);
  // a kept tracestate is already clean: sanitizing it again changes nothing
  FUZZ_CHECK(platform::sanitizeTracestate(ctx.span.traceState) == ctx.span.traceState);
  return 0;
}
