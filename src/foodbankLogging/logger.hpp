// The process-wide structured logger: JSON lines on standard output and in the rotating files all.log and
// error.log (errors only), with trace and span IDs on records of traced requests; the standard logger is
// routed into it as INFO records.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "platform/core/shutdown.hpp"
#include "platform/log/log.hpp"
#include "platform/telemetry/logs.hpp"

namespace foodbankLogging {

using platform::log::Handler;
using platform::log::Level;

// Installs the default logger; gives the function that flushes the log export at stop.
platform::ShutdownFunc InitLogs();

// LOG_LEVEL, read without regard to letter case: DEBUG, INFO, WARN or WARNING, ERROR; INFO otherwise.
Level getLogLevel();

// The OTLP log export: a shutdown function and, when export is on, the handler feeding it.
std::pair<platform::ShutdownFunc, std::shared_ptr<Handler>> initOTLPLogHandler();
using LogExporterResult = platform::Result<std::shared_ptr<platform::telemetry::LogExporter>>;
// The same with the given exporter in place of the OTLP one.
std::pair<platform::ShutdownFunc, std::shared_ptr<Handler>> initOTLPLogHandlerWith(
    const std::function<LogExporterResult()>& makeExporter);

// The bridge from records to exported log records: every level, scope "basquin" (the exporter's), the trace
// and span IDs of the record's context, bound attributes and groups flattened to dotted keys.
class otlpHandler : public Handler {
 public:
  explicit otlpHandler(std::shared_ptr<platform::telemetry::LoggerProvider> provider)
      : provider(std::move(provider)) {}
  bool enabled(const platform::Context&, Level) const override { return true; }
  platform::Error handle(const platform::Context& ctx, const platform::log::Record& r) override;
  std::shared_ptr<Handler> withAttrs(std::vector<platform::log::Attr> attrs) const override;
  std::shared_ptr<Handler> withGroup(std::string name) const override;

  std::shared_ptr<platform::telemetry::LoggerProvider> provider;
  platform::telemetry::Attributes bound;  // already flattened
  std::string prefix;                     // the open groups, each followed by "."
};

// The directory of all.log and error.log (BASQUIN_LOG_DIR, by default /var/log/basquin).
std::string logDirectory();

// Offers each record to every handler that is enabled for its level; a failing handler does not stop
// the others, and their errors are joined.
class fanoutHandler : public Handler {
 public:
  explicit fanoutHandler(std::vector<std::shared_ptr<Handler>> handlers) : handlers(std::move(handlers)) {}
  bool enabled(const platform::Context& ctx, Level level) const override;
  platform::Error handle(const platform::Context& ctx, const platform::log::Record& r) override;
  std::shared_ptr<Handler> withAttrs(std::vector<platform::log::Attr> attrs) const override;
  std::shared_ptr<Handler> withGroup(std::string name) const override;

  std::vector<std::shared_ptr<Handler>> handlers;
};

// Adds "trace_id" and "span_id" to records whose context carries a trace, unless the record already names
// its trace among its attributes.
class traceHandler : public Handler {
 public:
  explicit traceHandler(std::shared_ptr<Handler> inner) : inner(std::move(inner)) {}
  bool enabled(const platform::Context& ctx, Level level) const override {
    return inner->enabled(ctx, level);
  }
  platform::Error handle(const platform::Context& ctx, const platform::log::Record& r) override;
  std::shared_ptr<Handler> withAttrs(std::vector<platform::log::Attr> attrs) const override;
  std::shared_ptr<Handler> withGroup(std::string name) const override;

  std::shared_ptr<Handler> inner;
};

// Lets through only records at or above its level.
class minLevelHandler : public Handler {
 public:
  minLevelHandler(Level level, std::shared_ptr<Handler> inner) : level(level), inner(std::move(inner)) {}
  bool enabled(const platform::Context& ctx, Level l) const override {
    return l >= level && inner->enabled(ctx, l);
  }
  platform::Error handle(const platform::Context& ctx, const platform::log::Record& r) override {
    return inner->handle(ctx, r);
  }
  std::shared_ptr<Handler> withAttrs(std::vector<platform::log::Attr> attrs) const override;
  std::shared_ptr<Handler> withGroup(std::string name) const override;

  Level level;
  std::shared_ptr<Handler> inner;
};

}  // namespace foodbankLogging
