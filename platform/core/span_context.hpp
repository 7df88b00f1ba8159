// W3C Trace Context: the identity of a span as it travels in "traceparent" and "tracestate" headers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct SpanContext {
  std::array<uint8_t, 16> traceId{};
  std::array<uint8_t, 8> spanId{};
  uint8_t flags = 0;
  std::string traceState;
  bool remote = false;

  bool valid() const;  // non-zero trace and span IDs
  bool sampled() const { return (flags & 0x01) != 0; }
  std::string traceIdHex() const;  // 32 lower-case hex digits
  std::string spanIdHex() const;   // 16 lower-case hex digits
};

// Parses a "traceparent" header (version 00, or a later version read the way 00 is); nothing when malformed.
std::optional<SpanContext> parseTraceparent(std::string_view header);
std::string formatTraceparent(const SpanContext& sc);

// A tracestate header is kept when it is well formed (at most 32 list members of key=value), else dropped.
std::string sanitizeTracestate(std::string_view header);

}  // namespace platform
