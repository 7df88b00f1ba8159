/*
 * Writes a log record for a request after the rest of its handler chain has run, since status,
 * errors and latency are known only then. Optional attributes are added only when there is
 * something to show, and the level follows from the status.
 */
#include <algorithm>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "observability/logged_path.hpp"
#include "observability/middleware/middleware.hpp"
#include "platform/log/log.hpp"

namespace observability::middleware {
namespace log = platform::log;

// Names are taken as they stand, without percent-decoding, and pieces without a name are skipped.
// For b=2&a=1&b=3&=x the names found are b, a, b, and the result is "a,b".
std::string queryParamNames(std::string_view rawQuery) {
  std::vector<std::string_view> names;
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view piece = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
    std::string_view name = piece.substr(0, piece.find('='));
    if (!name.empty()) names.push_back(name);
  }
  // unique drops only adjacent repeats, so the sort must come first.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return fmt::format("{}", fmt::join(names, ","));
}

namespace {

std::string formatErrors(const std::vector<platform::http::RecordedError>& errors) {
  std::string out;
  for (size_t i = 0; i < errors.size(); ++i) {
    fmt::format_to(std::back_inserter(out), "Error #{:02}: {}\n", i + 1, errors[i].message);
    if (!errors[i].meta.empty()) fmt::format_to(std::back_inserter(out), "     Meta: {}\n", errors[i].meta);
  }
  return out;
}

log::Level levelFor(unsigned status) {
  if (status >= 500) return log::Level::Error;
  if (status >= 400) return log::Level::Warn;
  return log::Level::Info;
}

boost::asio::awaitable<void> accessLog(platform::http::Exchange& x) {
  // A steady clock keeps the latency right when the system time is changed during the request.
  auto start = std::chrono::steady_clock::now();
  std::string path = observability::loggedPath(x.path(), x.route());
  // An exception from the chain passes through here and skips the record, so whatever turns
  // exceptions into answers has to run inside this handler.
  co_await x.next();
  auto latency = std::chrono::steady_clock::now() - start;

  unsigned status = x.statusCode();
  std::string queryParams = queryParamNames(x.rawQuery());
  // Built in place: a braced list would copy every attribute once more.
  std::vector<log::Attr> attrs;
  // Seven attributes are always present; query_params, the two IDs and errors bring the most to
  // 11.
  attrs.reserve(11);
  attrs.emplace_back("status", status);
  attrs.emplace_back("method", x.method());
  attrs.emplace_back("path", std::move(path));
  attrs.emplace_back("route", x.route());
  attrs.emplace_back("ip", x.clientIP());
  attrs.emplace_back("latency", latency);
  attrs.emplace_back("user_agent", x.header("User-Agent"));
  if (!queryParams.empty()) attrs.emplace_back("query_params", queryParams);
  if (x.ctx.span.valid()) {
    attrs.emplace_back("trace_id", x.ctx.span.traceIdHex());
    attrs.emplace_back("span_id", x.ctx.span.spanIdHex());
  }
  if (!x.errors.empty()) attrs.emplace_back("errors", formatErrors(x.errors));
  // Written in the request's context, so the exported record carries the trace in its own fields; the
  // JSON line keeps the IDs where they are placed above.
  log::writeAttrs(x.ctx, levelFor(status), "HTTP request", std::move(attrs));
}

}  // namespace

platform::http::HandlerFunc StructuredAccessLog() {
  return accessLog;
}

}  // namespace observability::middleware
