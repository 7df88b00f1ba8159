/*
 * Reports outgoing HTTP calls as client spans and metrics, through an observer with three hooks.
 * started opens the span and hands back a context holding it; answered and finished find the span
 * again in that context, so the observer keeps no state per call. answered records the response
 * size, while finished records duration and request size, sets the outcome and ends the span.
 * Metrics and spans are independent: either can be off while the other works.
 */
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <charconv>

#include "observability/metrics/metrics.hpp"
#include "observability/tracing/tracing.hpp"
#include "platform/httpclient/url.hpp"

namespace observability::tracing {
namespace telemetry = platform::telemetry;
namespace httpclient = platform::httpclient;

namespace {

// The attributes of the client metrics of one call. They point into the request and this object: nothing
// is allocated unless the combination is new to an instrument.
class CallAttrs {
 public:
  // At most five attributes result, which is the size of attrs_. A URL that does not parse as
  // absolute leaves out the server address and port, and the rest is still reported.
  CallAttrs(const httpclient::Request& request, unsigned status, const platform::Error& err) {
    attrs_[n_++] = {"http.request.method", std::string_view(request.method)};
    auto url = boost::urls::parse_absolute_uri(request.url);
    if (url) {
      // encoded_host is a view into request.url, so it outlives the local url. The decoded host
      // would be a temporary string and leave a dangling view.
      attrs_[n_++] = {"server.address", std::string_view(url->encoded_host())};
      int64_t port = url->has_port() ? url->port_number() : (url->scheme() == "https" ? 443 : 80);
      attrs_[n_++] = {"server.port", port};
    }
    if (status > 0) attrs_[n_++] = {"http.response.status_code", static_cast<int64_t>(status)};
    // An error outranks the status: a call that failed after a 503 arrived counts as _OTHER, while
    // a plain 503 gives the error type "503".
    if (err) {
      attrs_[n_++] = {"error.type", std::string_view("_OTHER")};
    } else if (status >= 400) {
      auto [end, ec] = std::to_chars(code_, code_ + sizeof code_, status);
      if (ec == std::errc()) attrs_[n_++] = {"error.type", std::string_view(code_, end - code_)};
    }
  }
  // Copying is off because error.type may point into this object's code_; a copy would still view
  // the original's buffer.
  CallAttrs(const CallAttrs&) = delete;
  CallAttrs& operator=(const CallAttrs&) = delete;
  platform::telemetry::AttrRefs refs() const { return {attrs_, n_}; }

 private:
  platform::telemetry::AttrRef attrs_[5];
  size_t n_ = 0;
  char code_[8];
};

uint64_t requestBodySize(const httpclient::Request& request) {
  return request.body ? request.body->size() : 0;
}

// What the server sent: its Content-Length when it gave one (the caller may have read less, or nothing, of
// an error body), else the bytes read.
uint64_t responseBodySize(const httpclient::Response& response) {
  auto it = response.headers.find(boost::beast::http::field::content_length);
  if (it != response.headers.end()) {
    std::string_view text = it->value();
    uint64_t n = 0;
    // The whole value must be digits that fit 64 bits. "1024" gives 1024; "12, 12" stops at the
    // comma and falls back to the bytes read.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size()) return n;
  }
  return response.body.size();
}

// Opens a client span around each call; the request headers then carry that span's trace context.
class ClientSpans : public httpclient::Observer {
 public:
  explicit ClientSpans(std::string prefix) : prefix_(std::move(prefix)) {}

  platform::Context started(const platform::Context& ctx, const httpclient::Request& request) override {
    auto provider = telemetry::tracerProvider();
    // Returning ctx as it came means the call has no span of its own, which clientSpan has to
    // detect later.
    if (!provider) return ctx;
    auto span = provider->startSpan(prefix_ + " " + request.method, telemetry::SpanKind::Client, ctx);
    if (!span) return ctx;
    span->setAttribute("http.request.method", request.method);
    if (auto url = boost::urls::parse_absolute_uri(request.url)) {
      boost::urls::url full(*url);
      // Query values and user information can hold secrets: neither leaves the process.
      full.remove_query();
      full.remove_fragment();
      full.remove_userinfo();
      span->setAttribute("url.full", std::string(full.buffer()));
      span->setAttribute("server.address", std::string(url->host()));
      int64_t port = url->has_port() ? url->port_number() : (url->scheme() == "https" ? 443 : 80);
      span->setAttribute("server.port", port);
    }
    platform::Context out = ctx;
    // Read from the span before the pointer is moved away on the next line; in the other order
    // span would be null here.
    out.span = span->context();
    out.activeSpan = std::move(span);
    return out;
  }

  void answered(const platform::Context& callCtx, const httpclient::Request& request,
                const httpclient::Response& response) override {
    uint64_t size = responseBodySize(response);
    if (const auto* meters = observability::metrics::httpClient()) {
      CallAttrs attrs(request, response.status, {});
      meters->responseSize->record(static_cast<double>(size), attrs.refs());
    }
    if (const auto& span = clientSpan(callCtx))
      span->setAttribute("http.response.body.size", static_cast<int64_t>(size));
  }

  void finished(const platform::Context& callCtx, const httpclient::Request& request, unsigned status,
                const platform::Error& err, std::chrono::nanoseconds elapsed) override {
    // A missing body counts as 0 bytes in the metric, but the span then gets no size attribute.
    uint64_t requestSize = requestBodySize(request);
    if (const auto* meters = observability::metrics::httpClient()) {
      CallAttrs attrs(request, status, err);
      platform::telemetry::AttrSet set(attrs.refs());
      meters->duration->record(std::chrono::duration<double>(elapsed).count(), set);
      meters->requestSize->record(static_cast<double>(requestSize), set);
    }
    const auto& span = clientSpan(callCtx);
    if (!span) return;
    if (request.body) span->setAttribute("http.request.body.size", static_cast<int64_t>(requestSize));
    if (status > 0) span->setAttribute("http.response.status_code", static_cast<int64_t>(status));
    if (err) {
      span->recordError(err.message());
      span->setStatus(telemetry::StatusCode::Error, err.message());
    } else if (status >= 400) {
      span->setStatus(telemetry::StatusCode::Error);
    }
    span->end();
  }

 private:
  // The call's own span; none when tracing is off.
  static const std::shared_ptr<telemetry::Span>& clientSpan(const platform::Context& callCtx) {
    // Static, because the function returns a reference that must outlive the call.
    static const std::shared_ptr<telemetry::Span> none;
    const auto& span = callCtx.activeSpan;
    // When started opened no span, the active one may be the caller's, such as the server span of
    // the request being handled. The kind check keeps finished from ending that one.
    return span && span->kind() == telemetry::SpanKind::Client ? span : none;
  }

  const std::string prefix_;
};

}  // namespace

std::shared_ptr<httpclient::Observer> ClientObserver(std::string spanPrefix) {
  return std::make_shared<ClientSpans>(std::move(spanPrefix));
}

}  // namespace observability::tracing
