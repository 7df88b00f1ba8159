/*
 * Wraps the handling of a request in a server span and records its HTTP metrics. The handler first
 * puts the incoming trace context into the exchange, then opens the span from it, runs the rest of
 * the chain with next(), and reads the final status to complete the span and the metrics. With
 * neither a tracer nor meters it just passes the request on. The two work separately: without a
 * span the metrics are still recorded.
 */
#include <array>
#include <charconv>
#include <chrono>

#include "observability/logged_path.hpp"
#include "observability/metrics/metrics.hpp"
#include "observability/tracing/tracing.hpp"
#include "platform/telemetry/propagation.hpp"
#include "platform/telemetry/trace.hpp"

namespace observability::tracing {
namespace telemetry = platform::telemetry;

namespace {

// Matching is exact and case-sensitive, so "get" is not standard. The method is client input, and
// callers fold the rest into one name to keep the number of different metric attributes small.
bool standardMethod(std::string_view m) {
  static constexpr std::array<std::string_view, 9> kMethods{"GET",    "HEAD",    "POST",    "PUT",  "PATCH",
                                                            "DELETE", "CONNECT", "OPTIONS", "TRACE"};
  for (auto k : kMethods)
    if (k == m) return true;
  return false;
}

// Host and port of the Host header; the port is absent when the header names none.
std::pair<std::string, int64_t> hostAndPort(std::string_view host) {
  if (host.empty()) return {"", 0};
  size_t colon = host.rfind(':');
  size_t bracket = host.rfind(']');
  // A colon inside brackets belongs to an IPv6 address. "[::1]" is returned whole, while in
  // "[::1]:8080" the last colon follows the bracket and splits off 8080.
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket))
    return {std::string(host), 0};
  int64_t port = 0;
  // A character that is not a digit gives up the port and keeps the host: "shop:http" yields
  // "shop" and 0.
  for (char c : host.substr(colon + 1)) {
    if (c < '0' || c > '9' || port > 65535) return {std::string(host.substr(0, colon)), 0};
    port = port * 10 + (c - '0');
  }
  return {std::string(host.substr(0, colon)), port};
}

// The three standard HTTP server metrics of one request. The attributes point into the exchange and the
// stack: nothing is allocated unless this combination of method, route and status is new.
void recordServerMetrics(const observability::metrics::HttpServerInstruments& m, platform::http::Exchange& x,
                         unsigned status, std::chrono::steady_clock::duration elapsed) {
  using platform::telemetry::AttrRef;
  std::string_view method = x.method();
  if (!standardMethod(method)) method = "_OTHER";
  // Beast writes HTTP/1.0 as 10 and HTTP/1.1 as 11; whatever is not 10 is reported as 1.1.
  std::string_view version = x.request().version() == 10 ? "1.0" : "1.1";
  char code[8];
  auto [end, ec] = std::to_chars(code, code + sizeof code, status);
  // Here 503 gives the error type "503", while 404 leaves it empty and the attribute out. The view
  // points into code, which must live until the last record call.
  std::string_view errorType = status >= 500 && ec == std::errc() ? std::string_view(code, end - code) : "";
  // Room for four fixed attributes plus the optional route and error type.
  AttrRef attrs[6];
  size_t n = 0;
  attrs[n++] = {"http.request.method", method};
  attrs[n++] = {"url.scheme", std::string_view("http")};
  attrs[n++] = {"network.protocol.version", version};
  attrs[n++] = {"http.response.status_code", static_cast<int64_t>(status)};
  if (!x.route().empty()) attrs[n++] = {"http.route", std::string_view(x.route())};
  if (!errorType.empty()) attrs[n++] = {"error.type", errorType};
  platform::telemetry::AttrSet refs(platform::telemetry::AttrRefs(attrs, n));
  m.duration->record(std::chrono::duration<double>(elapsed).count(), refs);
  m.requestSize->record(static_cast<double>(x.body().size()), refs);
  m.responseSize->record(static_cast<double>(x.response().body().size()), refs);
}

}  // namespace

std::string serverSpanName(std::string_view method, std::string_view route) {
  std::string name = standardMethod(method) ? std::string(method) : std::string("HTTP");
  if (!route.empty()) name += " " + std::string(route);
  return name;
}

platform::http::HandlerFunc Middleware(std::string serviceName) {
  // serviceName lives in the handler object, not in the coroutine's frame, so the handler must
  // still exist while a request runs through it.
  return [serviceName](platform::http::Exchange& x) -> boost::asio::awaitable<void> {
    x.ctx = telemetry::extract(x.request().base());
    auto provider = telemetry::tracerProvider();
    const auto* meters = observability::metrics::httpServer();
    if (!provider && !meters) {
      co_await x.next();
      co_return;
    }
    const auto started = std::chrono::steady_clock::now();
    std::shared_ptr<telemetry::Span> span;
    if (provider)
      span = provider->startSpan(serverSpanName(x.method(), x.route()), telemetry::SpanKind::Server, x.ctx);
    if (!span) {
      co_await x.next();
      if (meters) recordServerMetrics(*meters, x, x.statusCode(), std::chrono::steady_clock::now() - started);
      co_return;
    }
    // Replaces the caller's span context only after startSpan has used it. Calls made further down
    // the chain then become children of this span.
    x.ctx.span = span->context();
    x.ctx.activeSpan = span;

    std::string_view method = x.method();
    span->setAttribute("http.request.method", std::string(standardMethod(method) ? method : "_OTHER"));
    if (!standardMethod(method)) span->setAttribute("http.request.method_original", std::string(method));
    span->setAttribute("url.path", loggedPath(x.path(), x.route()));
    span->setAttribute("url.scheme", std::string("http"));
    // The server is known by the service name it was given; the port is the one the client addressed.
    auto [host, port] = hostAndPort(x.header("Host"));
    if (!serviceName.empty()) host = serviceName;
    if (!host.empty()) span->setAttribute("server.address", host);
    if (port > 0) span->setAttribute("server.port", port);
    span->setAttribute("client.address", x.clientIP());
    if (auto ua = x.header("User-Agent"); !ua.empty())
      span->setAttribute("user_agent.original", std::string(ua));
    unsigned version = x.request().version();
    span->setAttribute("network.protocol.version", version == 10 ? std::string("1.0") : std::string("1.1"));
    if (!x.route().empty()) span->setAttribute("http.route", x.route());

    try {
      co_await x.next();
    } catch (...) {
      // A fault the recovery did not catch: the connection answers it; the span still ends as a failure.
      span->setStatus(telemetry::StatusCode::Error, "unhandled fault");
      span->end();
      // Rethrown so that the caller still sees the fault; the lines below are reached only when
      // next() returns.
      throw;
    }
    unsigned status = x.statusCode();
    span->setAttribute("http.response.status_code", static_cast<int64_t>(status));
    // Noted errors are recorded whatever the status, but they do not mark the span as failed: a
    // 404 with an error leaves the span status unset.
    for (const auto& e : x.errors) span->recordError(e.message);
    if (status >= 500) span->setStatus(telemetry::StatusCode::Error);
    span->end();
    if (meters) recordServerMetrics(*meters, x, status, std::chrono::steady_clock::now() - started);
  };
}

}  // namespace observability::tracing
