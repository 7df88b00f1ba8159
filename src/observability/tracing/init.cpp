/*
 * Turns tracing on at start and gives back the function that stops it. InitWith reads the endpoint
 * setting, makes the exporter and builds a chain: the provider feeds a batch processor, which
 * feeds the filter, which feeds the exporter. The provider is kept in a variable of this namespace
 * for the stop function and is also installed through the telemetry library. When the endpoint is
 * empty or the exporter cannot be made, no provider is installed and the stop function does
 * nothing.
 */
#include <algorithm>
#include <mutex>

#include "observability/instanceid/instanceid.hpp"
#include "observability/tracing/sampler.hpp"
#include "observability/tracing/tracing.hpp"
#include "platform/core/env.hpp"
#include "platform/log/log.hpp"
#include "platform/log/throttle.hpp"
#include "platform/telemetry/otlp_exporter.hpp"

namespace observability::tracing {
namespace log = platform::log;
using Clock = std::chrono::steady_clock;

namespace {

std::shared_ptr<telemetry::TracerProvider> tracerProvider;

// An empty value gives the fallback as well, so APP_ENV set to "" still reads as "production".
std::string envOr(const char* name, const char* fallback) {
  std::string v = platform::getenv(name);
  return v.empty() ? std::string(fallback) : v;
}

// A dead collector fails every export: one record per interval, with the count of those left out.
class ErrorRecorder {
 public:
  void operator()(const platform::Error& err) {
    auto seen = throttle_.note();
    if (!seen) return;
    // The count includes the present error: 8 seen means 7 were left out, and 1 means none, so the
    // field is dropped.
    if (uint64_t suppressed = *seen - 1; suppressed > 0) {
      log::error("OpenTelemetry tracing error", {{"error", err}, {"suppressed", suppressed}});
    } else {
      log::error("OpenTelemetry tracing error", {{"error", err}});
    }
  }

 private:
  platform::log::Throttle throttle_{std::chrono::seconds(10)};
};

}  // namespace

Clock::time_point shutdownDeadline(const platform::Context& ctx) {
  // The 5 seconds run from this call, not from start-up. A context deadline 2 seconds away wins
  // over them; one 30 seconds away does not.
  auto bound = Clock::now() + std::chrono::seconds(5);
  return ctx.deadline ? std::min(bound, *ctx.deadline) : bound;
}

void installErrorHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Copies of the handler share this one recorder, and with it one throttle; a recorder per copy
    // would let more records through.
    auto recorder = std::make_shared<ErrorRecorder>();
    telemetry::setErrorHandler([recorder](const platform::Error& err) { (*recorder)(err); });
  });
}

telemetry::Resource serviceResource(const char* warning) {
  auto [fromEnv, skipped] = telemetry::environmentResource();
  for (const auto& s : skipped) log::warn(warning, {{"entry", s.entry}, {"error", s.reason}});
  telemetry::Resource added;
  added.set("service.name", envOr("OTEL_SERVICE_NAME", "basquin"));
  added.set("service.version", envOr("OTEL_SERVICE_VERSION", "unknown"));
  added.set("deployment.environment", envOr("APP_ENV", "production"));
  added.set("service.instance.id", instanceid::Get());
  return fromEnv.merged(telemetry::defaultResource().merged(added));
}

platform::ShutdownFunc InitWith(const ExporterFactory& makeExporter) {
  // W3C Trace Context and Baggage travel in and out even with export off (platform/telemetry/propagation).
  std::string endpoint = platform::getenv("OTEL_EXPORTER_OTLP_ENDPOINT");
  auto nothing = [](const platform::Context&) { return platform::Error{}; };
  if (endpoint.empty()) {
    log::info("OpenTelemetry tracing disabled (OTEL_EXPORTER_OTLP_ENDPOINT not set)");
    return nothing;
  }
  // Installed before the exporter is made, so that errors reported from then on already go through
  // the throttle.
  installErrorHandler();
  auto [exporter, err] = makeExporter();
  if (err) {
    log::error("OpenTelemetry tracing disabled: failed to create OTLP exporter",
               {{"endpoint", endpoint}, {"error", err}});
    return nothing;
  }
  double rate = getSuccessSampleRate();
  // The filter sits behind the batching, so it judges ended spans, whose HTTP status has been set
  // by then.
  auto filtering = std::make_shared<FilteringExporter>(exporter, rate);
  auto resource = serviceResource("OpenTelemetry: skipped a malformed OTEL_RESOURCE_ATTRIBUTES entry");
  auto processor =
      std::make_shared<telemetry::BatchSpanProcessor>(filtering, telemetry::BatchConfig::spansFromEnv());
  tracerProvider = std::make_shared<telemetry::TracerProvider>(processor, resource);
  telemetry::setTracerProvider(tracerProvider);
  log::info("OpenTelemetry tracing active", {{"endpoint", endpoint},
                                             {"service", envOr("OTEL_SERVICE_NAME", "basquin")},
                                             {"version", envOr("OTEL_SERVICE_VERSION", "unknown")},
                                             {"environment", envOr("APP_ENV", "production")},
                                             {"instance_id", instanceid::Get()},
                                             {"success_sample_rate", rate}});
  return [](const platform::Context& ctx) {
    if (!tracerProvider) return platform::Error{};
    return tracerProvider->shutdown(shutdownDeadline(ctx));
  };
}

platform::ShutdownFunc Init() {
  // The factory runs after the endpoint check in InitWith, so no exporter is built when the
  // endpoint is empty.
  return InitWith([] { return platform::telemetry::otlp::newTraceExporter("basquin"); });
}

}  // namespace observability::tracing
