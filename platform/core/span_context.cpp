/*
 * Turns trace headers into values and back. parseTraceparent checks length and separators at fixed
 * offsets before it decodes the fields, and gives a result only when all of them decode and both
 * IDs are non-zero. formatTraceparent writes version 00 whatever version was read. The tracestate
 * text is checked separately and is not stored in the parsed context here.
 */
#include "platform/core/span_context.hpp"

#include <algorithm>

namespace platform {
namespace {

constexpr char kHex[] = "0123456789abcdef";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is not allowed in traceparent
}

// The length check keeps every index below in range. On a bad digit out may already be partly
// filled, so callers must discard it.
template <size_t N>
bool parseHex(std::string_view text, std::array<uint8_t, N>& out) {
  if (text.size() != 2 * N) return false;
  for (size_t i = 0; i < N; ++i) {
    int hi = hexValue(text[2 * i]), lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

template <size_t N>
std::string toHex(const std::array<uint8_t, N>& bytes) {
  std::string s(2 * N, '0');
  for (size_t i = 0; i < N; ++i) {
    s[2 * i] = kHex[bytes[i] >> 4];
    s[2 * i + 1] = kHex[bytes[i] & 0x0f];
  }
  return s;
}

template <size_t N>
bool allZero(const std::array<uint8_t, N>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool SpanContext::valid() const {
  return !allZero(traceId) && !allZero(spanId);
}
std::string SpanContext::traceIdHex() const {
  return toHex(traceId);
}
std::string SpanContext::spanIdHex() const {
  return toHex(spanId);
}

std::optional<SpanContext> parseTraceparent(std::string_view h) {
  h = trim(h);
  // version "-" trace-id "-" parent-id "-" flags
  if (h.size() < 55 || h[2] != '-' || h[35] != '-' || h[52] != '-') return std::nullopt;
  std::array<uint8_t, 1> version{}, flags{};
  // Version ff is refused. Version 00 must be exactly 55 characters (52 hex digits and three
  // dashes), while a later version may be longer if a dash follows the flags.
  if (!parseHex(h.substr(0, 2), version) || version[0] == 0xff) return std::nullopt;
  if (version[0] == 0 && h.size() != 55) return std::nullopt;
  if (h.size() > 55 && h[55] != '-') return std::nullopt;
  SpanContext sc;
  if (!parseHex(h.substr(3, 32), sc.traceId) || !parseHex(h.substr(36, 16), sc.spanId) ||
      !parseHex(h.substr(53, 2), flags))
    return std::nullopt;
  if (!sc.valid()) return std::nullopt;
  // The other flag bits are dropped here, so they are not passed on when the context is formatted
  // again.
  sc.flags = flags[0] & 0x01;
  sc.remote = true;
  return sc;
}

std::string formatTraceparent(const SpanContext& sc) {
  return "00-" + sc.traceIdHex() + "-" + sc.spanIdHex() + "-" + (sc.sampled() ? "01" : "00");
}

std::string sanitizeTracestate(std::string_view header) {
  std::string out;
  size_t members = 0;
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view member = trim(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    // Empty members are left out and not counted: a=1,,b=2 becomes a=1,b=2.
    if (member.empty()) continue;
    size_t eq = member.find('=');
    // One malformed member, or a 33rd, discards the whole header. Only the first equals sign is
    // looked at, so a value may contain more.
    if (eq == 0 || eq == std::string_view::npos || eq + 1 == member.size() || ++members > 32) return {};
    if (!out.empty()) out += ',';
    out += member;
  }
  return out;
}

}  // namespace platform
