/*
 * Decides which ended spans reach the wrapped exporter. exportSpans asks shouldExport about each
 * span: an HTTP status of 400 or more keeps it, and the rest, spans without a status included, are
 * left to a share chosen by trace ID. That choice depends on the ID and the rate alone, so the
 * spans of one trace get the same answer from it even in different batches.
 */
#include "observability/tracing/sampler.hpp"

#include <cmath>
#include <cstdlib>

#include "platform/core/env.hpp"

namespace observability::tracing {

namespace {
constexpr double kDefaultSuccessSampleRate = 0.05;

std::optional<int64_t> parseDecimal(const std::string& text) {
  if (text.empty()) return std::nullopt;
  size_t i = text[0] == '+' || text[0] == '-' ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  for (size_t j = i; j < text.size(); ++j)
    if (text[j] < '0' || text[j] > '9') return std::nullopt;
  // strtoll touches errno only on failure, so an old ERANGE would otherwise reject a good number.
  errno = 0;
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return v;
}
}  // namespace

std::optional<int64_t> httpStatus(const telemetry::SpanData& span) {
  for (const auto& kv : span.attributes) {
    if (kv.key != "http.status_code" && kv.key != "http.response.status_code") continue;
    if (const auto* n = std::get_if<int64_t>(&kv.value)) return *n;
    if (const auto* s = std::get_if<std::string>(&kv.value))
      if (auto n = parseDecimal(*s)) return n;
  }
  return std::nullopt;
}

bool FilteringExporter::shouldExport(const telemetry::SpanData& span) const {
  if (auto status = httpStatus(span); status && *status >= 400) return true;
  return sampleByTraceID(span);
}

bool FilteringExporter::sampleByTraceID(const telemetry::SpanData& span) const {
  if (successSampleRate <= 0) return false;
  // Answered before the comparison below: an ID near the top rounds to exactly 1.0 as a double,
  // and a rate of 1 is not greater than that.
  if (successSampleRate >= 1) return true;
  const auto& id = span.context.traceId;
  // An all-zero ID is invalid in W3C Trace Context; as the fraction 0 it would pass at any
  // positive rate.
  if (std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; })) return false;
  uint64_t x = 0;
  // The last 8 bytes, high byte first, are read as a fraction of 2^64. At rate 0.05, 0c followed
  // by zeros gives 0.0469 and is kept; 0d followed by zeros gives 0.0508 and is dropped.
  for (size_t i = 8; i < 16; ++i) x = x << 8 | id[i];
  return successSampleRate > std::ldexp(static_cast<double>(x), -64);
}

platform::Error FilteringExporter::exportSpans(std::vector<telemetry::SpanData>& spans,
                                               std::chrono::steady_clock::time_point deadline) {
  std::vector<telemetry::SpanData> kept;
  // Kept spans are moved out, so the caller's vector holds moved-from entries afterwards.
  for (auto& span : spans)
    if (shouldExport(span)) kept.push_back(std::move(span));
  if (kept.empty()) return {};
  return exporter->exportSpans(kept, deadline);
}

platform::log::Group FilteringExporter::MarshalLog() const {
  return {{"Type", "FilteringExporter"}, {"SuccessSampleRate", successSampleRate}};
}

double getSuccessSampleRate() {
  std::string text = platform::getenv("OTEL_TRACE_SUCCESS_SAMPLE_RATE");
  if (text.empty()) return kDefaultSuccessSampleRate;
  const char* start = text.c_str();
  while (*start == ' ' || *start == '\t' || *start == '\n' || *start == '\r' || *start == '\v' ||
         *start == '\f')
    ++start;
  // Decimal only: strtod would also read hexadecimal, "inf" and "nan" forms.
  const char* p = start;
  if (*p == '+' || *p == '-') ++p;
  if (!((*p >= '0' && *p <= '9') || (*p == '.' && p[1] >= '0' && p[1] <= '9')))
    return kDefaultSuccessSampleRate;
  // Caught before strtod, which would read "0x1" as 1 and keep every span.
  if (*p == '0' && (p[1] == 'x' || p[1] == 'X')) {
    return start[0] == '-' ? kDefaultSuccessSampleRate : 0;  // "0x..." reads as the number 0
  }
  char* end = nullptr;
  // Trailing text is ignored, so "0.5abc" gives 0.5. A value out of range, such as "5", gives the
  // default and not the nearest bound.
  double rate = std::strtod(start, &end);
  if (end == start || std::isnan(rate) || rate < 0 || rate > 1) return kDefaultSuccessSampleRate;
  return rate;
}

}  // namespace observability::tracing
