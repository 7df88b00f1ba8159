/*
 * Builds the process's logging chain and installs it as the default logger. InitLogs works from
 * the inside out: buffered outputs, JSON handlers that write to them, wrappers that add trace IDs
 * or hold back lower levels, and one fan-out over all branches. A record travels the other way,
 * from the fan-out into each branch enabled for its level. Binding attributes or a group builds a
 * new chain of handlers and leaves the existing one as it was.
 */
#include "foodbankLogging/logger.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "platform/core/env.hpp"
#include "platform/log/json_handler.hpp"
#include "platform/log/sink.hpp"

namespace foodbankLogging {
namespace log = platform::log;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kMB = 1024 * 1024;
// The limit is per output, 8 * 1024 * 1024 = 8388608 bytes, since each call of buffered makes its
// own queue.
constexpr size_t kMaxQueuedBytes = 8 * kMB;

// Each output gets its own queue and writer thread: a stalled output (a full disk, a pipe nobody reads)
// loses its own lines and never holds up the others or the requests that log.
std::shared_ptr<log::BufferedSink> buffered(std::shared_ptr<log::Sink> inner) {
  auto sink = std::make_shared<log::BufferedSink>(std::move(inner), kMaxQueuedBytes, log::jsonDropNotice());
  // The callback holds its own reference, so the sink stays alive for as long as the flush is
  // registered.
  log::registerFlush([sink] { sink->flush(); });
  return sink;
}

}  // namespace

Level getLogLevel() {
  std::string v = platform::getenv("LOG_LEVEL");
  // The lambda takes an unsigned char because std::toupper is undefined for negative values, which
  // a plain char can hold.
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::toupper(c); });
  if (v == "DEBUG") return Level::Debug;
  if (v == "WARN" || v == "WARNING") return Level::Warn;
  if (v == "ERROR") return Level::Error;
  return Level::Info;
}

std::string logDirectory() {
  std::string dir = platform::getenv("BASQUIN_LOG_DIR");
  return dir.empty() ? "/var/log/basquin" : dir;
}

platform::ShutdownFunc InitLogs() {
  Level level = getLogLevel();
  std::string dir = logDirectory();
  // In console-only mode neither file is handed to a handler.
  auto allLog = std::make_shared<log::RotatingFile>(dir + "/all.log", 500 * kMB, 2, 31 * 24h);
  auto errorLog = std::make_shared<log::RotatingFile>(dir + "/error.log", 20 * kMB, 5, 365 * 24h);
  auto stdoutSink = std::make_shared<log::FdSink>(STDOUT_FILENO);

  std::string consoleOnlyValue = platform::getenv("LOG_TO_CONSOLE_ONLY");
  // The match is exact: "TRUE" or "yes" leaves the files on.
  bool consoleOnly = consoleOnlyValue == "true" || consoleOnlyValue == "1";
  // The file comes first, standard output second; a record the file cannot take (folder not writable,
  // disk full) still reaches standard output.
  std::shared_ptr<log::Sink> mainOutput =
      consoleOnly ? std::shared_ptr<log::Sink>(buffered(stdoutSink))
                  : std::make_shared<log::TeeSink>(
                        std::vector<std::shared_ptr<log::Sink>>{buffered(allLog), buffered(stdoutSink)});

  log::JsonHandlerOptions options{level, true};
  std::vector<std::shared_ptr<Handler>> handlers;
  handlers.push_back(std::make_shared<traceHandler>(std::make_shared<log::JsonHandler>(mainOutput, options)));
  // Errors go here as well as to the main output, so an error is found in both all.log and
  // error.log. This branch has its own trace wrapper because it does not pass through the first
  // one.
  if (!consoleOnly) {
    handlers.push_back(std::make_shared<minLevelHandler>(
        Level::Error,
        std::make_shared<traceHandler>(std::make_shared<log::JsonHandler>(buffered(errorLog), options))));
  }
  // The handler is null when export is off. It is added without a trace wrapper, as the export
  // takes the IDs from the context itself.
  auto [shutdown, otlpHandler] = initOTLPLogHandler();
  if (otlpHandler) handlers.push_back(otlpHandler);

  // Installed before the first message, so that message already goes through the new chain.
  log::setDefault(std::make_shared<fanoutHandler>(std::move(handlers)));
  log::info("Structured logging initialized", {{"level", std::string(log::levelName(level))},
                                               {"console_only", consoleOnly},
                                               {"otlp_logs_enabled", otlpHandler != nullptr}});
  return shutdown;
}

// One willing handler is enough. An otlpHandler accepts every level, so with one present even
// records below LOG_LEVEL get this far.
bool fanoutHandler::enabled(const platform::Context& ctx, Level level) const {
  return std::any_of(handlers.begin(), handlers.end(), [&](const auto& h) { return h->enabled(ctx, level); });
}

platform::Error fanoutHandler::handle(const platform::Context& ctx, const log::Record& r) {
  std::string joined;
  for (auto& h : handlers) {
    // Asked again for each handler, since the check above only says that some handler wants the
    // record. An INFO record, for instance, skips the error.log branch.
    if (!h->enabled(ctx, r.level)) continue;
    // handlers never change the record they are given, so they can share it
    if (auto err = h->handle(ctx, r)) joined += (joined.empty() ? "" : "\n") + err.message();
  }
  // The errors are kept as text only, one message after another on separate lines.
  return joined.empty() ? platform::Error{} : platform::Error::fromText(joined);
}

// Every handler gets its own copy of the attributes; moving them would leave nothing for the
// second one.
std::shared_ptr<Handler> fanoutHandler::withAttrs(std::vector<log::Attr> attrs) const {
  std::vector<std::shared_ptr<Handler>> out;
  for (const auto& h : handlers) out.push_back(h->withAttrs(attrs));
  return std::make_shared<fanoutHandler>(std::move(out));
}

std::shared_ptr<Handler> fanoutHandler::withGroup(std::string name) const {
  std::vector<std::shared_ptr<Handler>> out;
  for (const auto& h : handlers) out.push_back(h->withGroup(name));
  return std::make_shared<fanoutHandler>(std::move(out));
}

platform::Error traceHandler::handle(const platform::Context& ctx, const log::Record& r) {
  const auto& sc = ctx.span;
  // A trace ID of all zero bytes means that the context carries no trace.
  if (std::all_of(sc.traceId.begin(), sc.traceId.end(), [](uint8_t b) { return b == 0; }))
    return inner->handle(ctx, r);
  // A record that places the IDs among its attributes itself (the access record) keeps them there.
  if (std::any_of(r.attrs.begin(), r.attrs.end(), [](const log::Attr& a) { return a.key == "trace_id"; }))
    return inner->handle(ctx, r);
  // The record is shared with the other branches of the fan-out, so the IDs go into a copy.
  log::Record copy = r;
  copy.attrs.emplace_back("trace_id", sc.traceIdHex());
  copy.attrs.emplace_back("span_id", sc.spanIdHex());
  return inner->handle(ctx, copy);
}

// The new inner handler is wrapped again; returning it bare would lose the trace IDs on records
// logged through the derived logger.
std::shared_ptr<Handler> traceHandler::withAttrs(std::vector<log::Attr> attrs) const {
  return std::make_shared<traceHandler>(inner->withAttrs(std::move(attrs)));
}
std::shared_ptr<Handler> traceHandler::withGroup(std::string name) const {
  return std::make_shared<traceHandler>(inner->withGroup(std::move(name)));
}
// The level is carried over for the same reason: without the wrapper, a logger with bound
// attributes would let lower levels into error.log.
std::shared_ptr<Handler> minLevelHandler::withAttrs(std::vector<log::Attr> attrs) const {
  return std::make_shared<minLevelHandler>(level, inner->withAttrs(std::move(attrs)));
}
std::shared_ptr<Handler> minLevelHandler::withGroup(std::string name) const {
  return std::make_shared<minLevelHandler>(level, inner->withGroup(std::move(name)));
}

}  // namespace foodbankLogging
