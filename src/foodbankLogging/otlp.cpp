// The OTLP log export and the bridge that feeds it.
#include <limits>

#include "foodbankLogging/logger.hpp"
#include "observability/instanceid/instanceid.hpp"
#include "platform/core/env.hpp"
#include "platform/telemetry/otlp_exporter.hpp"

namespace foodbankLogging {
namespace log = platform::log;
namespace telemetry = platform::telemetry;
using Clock = std::chrono::steady_clock;

namespace {

// Turns one log attribute into flat key/value pairs, appended to the output. A group calls this
// function again for its members with the joined key as prefix: prefix "http." and a group "req"
// holding "id" give the key "http.req.id". An empty group adds nothing.
void flatten(const std::string& prefix, const log::Attr& a, telemetry::Attributes& out) {
  std::string key = prefix + a.key;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, log::Group>) {
          for (const auto& inner : v) flatten(key + ".", inner, out);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          // The exported integer is signed. 9223372036854775807 still goes out as an integer; one
          // more becomes a double, which loses low digits but does not turn negative.
          if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            out.push_back({std::move(key), static_cast<int64_t>(v)});
          } else {
            out.push_back({std::move(key), static_cast<double>(v)});
          }
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          // A duration goes out as a plain count of nanoseconds, so 1.5 seconds becomes
          // 1500000000.
          out.push_back({std::move(key), static_cast<int64_t>(v.count())});
        } else {
          out.push_back({std::move(key), v});
        }
      },
      a.value);
}

std::pair<int, const char*> severity(Level level) {
  switch (level) {
    case Level::Debug:
      return {5, "DEBUG"};
    case Level::Info:
      return {9, "INFO"};
    case Level::Warn:
      return {13, "WARN"};
    case Level::Error:
      return {17, "ERROR"};
  }
  // Reached only by a value outside the four enumerators, which the switch lets through.
  return {9, "INFO"};
}

uint64_t unixNano(std::chrono::system_clock::time_point t) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// The default resource with the instance identifier added. Each malformed entry of the environment's list
// is left out with a warning naming it; the rest stays.
telemetry::Resource logResource() {
  auto [fromEnv, skipped] = telemetry::environmentResource();
  for (const auto& s : skipped)
    log::warn("OpenTelemetry logs: skipped a malformed OTEL_RESOURCE_ATTRIBUTES entry",
              {{"entry", s.entry}, {"error", s.reason}});
  telemetry::Resource added;
  added.set("service.instance.id", observability::instanceid::Get());
  return fromEnv.merged(telemetry::defaultResource().merged(added));
}

}  // namespace

// Builds one export record and hands it to the provider. The result is an empty error in every
// case, since emit reports nothing back here.
platform::Error otlpHandler::handle(const platform::Context& ctx, const log::Record& r) {
  telemetry::LogData d;
  d.timeUnixNano = unixNano(r.time);
  d.observedUnixNano = telemetry::nowUnixNano();
  auto [number, text] = severity(r.level);
  d.severityNumber = number;
  d.severityText = text;
  d.body = r.message;
  // The three extra places are for the code.* attributes below. A group counts as one here, so one
  // with several members can still make the list grow.
  d.attributes.reserve(bound.size() + r.attrs.size() + 3);
  // Bound attributes were flattened with their prefix in withAttrs, so they are copied as they
  // are; only the record's own still need it.
  d.attributes = bound;
  for (const auto& a : r.attrs) flatten(prefix, a, d.attributes);
  if (r.source) {
    d.attributes.push_back({"code.function", std::string(r.source->function)});
    d.attributes.push_back({"code.filepath", std::string(r.source->file)});
    d.attributes.push_back({"code.lineno", static_cast<int64_t>(r.source->line)});
  }
  if (ctx.span.valid()) {
    d.traceId = ctx.span.traceId;
    d.spanId = ctx.span.spanId;
    d.flags = ctx.span.flags;
  }
  provider->emit(std::move(d));
  return {};
}

// Works on a copy, so the handler it is called on keeps its own attributes. Keys get the prefix in
// force now: binding "a", opening group "g" and then binding "b" gives "a" and "g.b".
std::shared_ptr<Handler> otlpHandler::withAttrs(std::vector<log::Attr> attrs) const {
  auto h = std::make_shared<otlpHandler>(*this);
  for (const auto& a : attrs) flatten(prefix, a, h->bound);
  return h;
}

// Groups nest by extending the prefix: "a" and then "b" give "a.b.". An empty name adds no level,
// and the copy then has the same prefix.
std::shared_ptr<Handler> otlpHandler::withGroup(std::string name) const {
  auto h = std::make_shared<otlpHandler>(*this);
  if (!name.empty()) h->prefix += name + ".";
  return h;
}

// Without an endpoint, or when the exporter cannot be made, the caller gets a null handler and a
// shutdown function that does nothing, so it can run the shutdown without checking. The factory is
// called only once an endpoint is set.
std::pair<platform::ShutdownFunc, std::shared_ptr<Handler>> initOTLPLogHandlerWith(
    const std::function<LogExporterResult()>& makeExporter) {
  platform::ShutdownFunc nothing = [](const platform::Context&) { return platform::Error{}; };
  std::string endpoint = platform::getenv("OTEL_EXPORTER_OTLP_ENDPOINT");
  if (endpoint.empty()) return {nothing, nullptr};
  auto [exporter, err] = makeExporter();
  if (err) {
    log::error("OpenTelemetry log export disabled: failed to create OTLP log exporter", {{"error", err}});
    return {nothing, nullptr};
  }
  auto processor =
      std::make_shared<telemetry::BatchLogProcessor>(exporter, telemetry::BatchConfig::logsFromEnv());
  auto provider = std::make_shared<telemetry::LoggerProvider>(processor, logResource());
  telemetry::setLoggerProvider(provider);
  log::info("OpenTelemetry log export active", {{"endpoint", endpoint}});
  // The captured pointer keeps the provider alive for as long as the shutdown function exists.
  platform::ShutdownFunc shutdown = [provider](const platform::Context& ctx) {
    auto deadline = ctx.deadline ? *ctx.deadline : Clock::now() + std::chrono::seconds(10);
    return provider->shutdown(deadline);
  };
  return {shutdown, std::make_shared<otlpHandler>(provider)};
}

std::pair<platform::ShutdownFunc, std::shared_ptr<Handler>> initOTLPLogHandler() {
  return initOTLPLogHandlerWith([] { return telemetry::otlp::newLogExporter("basquin"); });
}

}  // namespace foodbankLogging
