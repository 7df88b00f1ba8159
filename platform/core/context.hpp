// The context an operation runs in: the trace it belongs to and its deadline. Cancellation is the
// coroutine's own (asio cancellation slots), so it is not repeated here.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/span_context.hpp"

namespace platform {

namespace telemetry {
class Span;
}

struct Context {
  using Clock = std::chrono::steady_clock;

  SpanContext span;  // the current span, or the remote parent when nothing records locally
  std::shared_ptr<telemetry::Span> activeSpan;  // the recording span, when tracing records
  std::string baggage;                          // the W3C baggage header as received
  std::optional<Clock::time_point> deadline;

  static const Context& background();
  Context withDeadline(Clock::time_point when) const;
  bool expired() const { return deadline && Clock::now() >= *deadline; }
};

}  // namespace platform
