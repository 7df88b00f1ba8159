// The span filter: sample-rate setting, the export decision per span, and the batch it passes on.
#include <gtest/gtest.h>

#include <regex>

#include "observability/instanceid/instanceid.hpp"
#include "observability/tracing/sampler.hpp"

namespace {
namespace telemetry = platform::telemetry;
using observability::tracing::FilteringExporter;

// Counts the batches that reach it.
struct CountingExporter : telemetry::SpanExporter {
  // One entry per call, holding the span names in order. It stays empty when the filter never
  // calls this exporter, which differs from a call with an empty batch.
  std::vector<std::vector<std::string>> calls;
  platform::Error exportSpans(std::vector<telemetry::SpanData>& spans,
                              std::chrono::steady_clock::time_point) override {
    std::vector<std::string> names;
    for (const auto& s : spans) names.push_back(s.name);
    calls.push_back(names);
    return {};
  }
  platform::Error shutdown(std::chrono::steady_clock::time_point) override { return {}; }
};

// Needs 32 hex digits, two for each byte; std::stoi throws when a pair does not start with a
// digit.
std::array<uint8_t, 16> traceId(std::string_view hex) {
  std::array<uint8_t, 16> id{};
  for (size_t i = 0; i < 16; ++i)
    id[i] = static_cast<uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return id;
}

// Sets only what the filter tests vary. The status keeps its default, so a test that needs an
// error status sets it afterwards.
telemetry::SpanData span(std::string name, std::string_view trace, telemetry::Attributes attrs = {}) {
  telemetry::SpanData s;
  s.name = std::move(name);
  s.context.traceId = traceId(trace);
  s.attributes = std::move(attrs);
  return s;
}

constexpr std::string_view kLowZero = "0123456789abcdef0000000000000000";  // last 8 bytes zero
constexpr std::string_view kLowMax = "0000000000000001ffffffffffffffff";   // last 8 bytes all 0xff
// Has the same last 8 bytes as kLowZero, yet the filter must treat it differently: an all-zero ID
// is no valid trace.
constexpr std::string_view kZero = "00000000000000000000000000000000";
constexpr std::string_view kHalf = "00000000000000008000000000000000";  // X / 2^64 = 0.5

TEST(SuccessSampleRate, ParsesLeadingNumberWithinZeroToOne) {
  // Text that is missing, unparsable, out of range or overflowing gives the default 0.05.
  // Otherwise the leading number counts and the rest is ignored, so "0.25xyz" is 0.25. Hex floats
  // are not understood: "0x1p-2" stops after its first 0 and gives 0, not 0.25.
  const std::vector<std::pair<const char*, double>> cases{
      {nullptr, 0.05}, {"", 0.05},    {"1.5", 0.05}, {"-0.1", 0.05},  {"abc", 0.05},     {"NaN", 0.05},
      {"nan", 0.05},   {"inf", 0.05}, {"0", 0},      {"1", 1},        {"0.25xyz", 0.25}, {"1e-1", 0.1},
      {"  0.5", 0.5},  {"0x1p-2", 0}, {".5", 0.5},   {"1e400", 0.05},
  };
  for (const auto& [text, want] : cases) {
    // A null entry means the variable is unset, a separate case from being set to an empty string.
    if (text) {
      ::setenv("OTEL_TRACE_SUCCESS_SAMPLE_RATE", text, 1);
    } else {
      ::unsetenv("OTEL_TRACE_SUCCESS_SAMPLE_RATE");
    }
    EXPECT_DOUBLE_EQ(observability::tracing::getSuccessSampleRate(), want) << (text ? text : "(unset)");
  }
  ::unsetenv("OTEL_TRACE_SUCCESS_SAMPLE_RATE");
}

TEST(FilteringExporter, HttpErrorStatusExportsAtAnyRateElseTraceIdDecides) {
  struct Case {
    const char* what;
    telemetry::SpanData span;
    bool at0, atHalf, at1;
  };
  // An error status alone does not force an export; only an HTTP status code of 400 or more does.
  auto errorNoStatus = span("error", kLowMax);
  errorNoStatus.status = telemetry::StatusCode::Error;
  // Most spans use kLowMax, which sampling rejects at any rate below 1. An export at 0 or 0.5
  // therefore proves that the HTTP status decided, not the trace ID.
  const std::vector<Case> cases{
      {"404", span("a", kLowMax, {{"http.response.status_code", int64_t{404}}}), true, true, true},
      {"text 500", span("b", kLowMax, {{"http.status_code", std::string("500")}}), true, true, true},
      {"399", span("c", kLowMax, {{"http.response.status_code", int64_t{399}}}), false, false, true},
      {"error without status", errorNoStatus, false, false, true},
      {"real-valued status skipped, next one counts",
       span("d", kLowMax, {{"http.status_code", 503.0}, {"http.response.status_code", int64_t{502}}}), true,
       true, true},
      {"unparsable text skipped", span("e", kLowMax, {{"http.status_code", std::string("5xx")}}), false,
       false, true},
      {"last 8 bytes zero", span("f", kLowZero), false, true, true},
      {"last 8 bytes 0xff", span("g", kLowMax), false, false, true},
      {"all-zero trace", span("h", kZero), false, false, true},
      {"exactly the rate", span("i", kHalf), false, false, true},
  };
  // The last 8 bytes, taken as a fraction of 2^64, must be strictly below the rate. kLowZero gives
  // 0, which passes at 0.5 but not at 0, and kHalf gives exactly 0.5, which fails at 0.5. At rate
  // 1 everything is exported, the all-zero trace included.
  for (double rate : {0.0, 0.5, 1.0}) {
    FilteringExporter f(std::make_shared<CountingExporter>(), rate);
    for (const auto& c : cases) {
      bool want = rate == 0 ? c.at0 : rate == 1 ? c.at1 : c.atHalf;
      EXPECT_EQ(f.shouldExport(c.span), want) << c.what << " at rate " << rate;
    }
  }
  // A rate just over one half lets the same ID through, which pins down the strict comparison from
  // the other side.
  FilteringExporter above(std::make_shared<CountingExporter>(), 0.5000001);
  EXPECT_TRUE(above.sampleByTraceID(span("x", kHalf)));
}

TEST(FilteringExporter, PassesKeptSpansInOrderAndSkipsEmptyBatches) {
  auto inner = std::make_shared<CountingExporter>();
  // At rate 0 only spans with an HTTP error status survive, so the trace IDs play no part in this
  // test.
  FilteringExporter f(inner, 0);
  std::vector<telemetry::SpanData> dropped{span("child", kLowZero), span("other", kLowMax)};
  // Dropping the whole batch counts as success, and the inner exporter is not called.
  EXPECT_FALSE(f.exportSpans(dropped, {}));
  EXPECT_TRUE(inner->calls.empty());

  std::vector<telemetry::SpanData> mixed{
      span("server", kLowMax, {{"http.response.status_code", int64_t{500}}}), span("child", kLowMax),
      span("other", kLowZero, {{"http.status_code", int64_t{401}}})};
  // The 500 and the 401 are kept and "child" between them is dropped; the survivors arrive in a
  // single call and in their original order.
  EXPECT_FALSE(f.exportSpans(mixed, {}));
  ASSERT_EQ(inner->calls.size(), 1u);
  EXPECT_EQ(inner->calls[0], (std::vector<std::string>{"server", "other"}));

  auto g = f.MarshalLog();
  // An ASSERT, since the entries are then read by position.
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].key, "Type");
  EXPECT_EQ(std::get<std::string>(g[0].value), "FilteringExporter");
  EXPECT_EQ(g[1].key, "SuccessSampleRate");
}

TEST(InstanceId, HostNameDashUuidFixedForTheProcess) {
  ::unsetenv("OTEL_SERVICE_INSTANCE_ID");
  // Zero-filled, and gethostname is told one byte less than the size, so the name is terminated
  // even if it is cut short.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  // The variable has to be unset before this call, because the ID is settled once and later
  // changes to the environment are ignored.
  const std::string& id = observability::instanceid::Get();
  // The 4 that opens the third group marks a random UUID, and the 8, 9, a or b that opens the
  // fourth marks the standard variant.
  std::regex form(std::string(host) + "-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(id, form)) << id;
  ::setenv("OTEL_SERVICE_INSTANCE_ID", "changed", 1);
  EXPECT_EQ(observability::instanceid::Get(), id);
  ::unsetenv("OTEL_SERVICE_INSTANCE_ID");
}

}  // namespace
