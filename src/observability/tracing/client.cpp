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

// http.client.request.duration of one call; nothing is allocated unless the combination is new.
void recordClientMetrics(const observability::metrics::HttpClientInstruments& m,
                         const httpclient::Request& request, unsigned status, const platform::Error& err,
                         std::chrono::nanoseconds elapsed) {
  using platform::telemetry::AttrRef;
  AttrRef attrs[5];
  size_t n = 0;
  attrs[n++] = {"http.request.method", std::string_view(request.method)};
  auto url = boost::urls::parse_absolute_uri(request.url);
  if (url) {
    attrs[n++] = {"server.address", std::string_view(url->encoded_host())};
    int64_t port = url->has_port() ? url->port_number() : (url->scheme() == "https" ? 443 : 80);
    attrs[n++] = {"server.port", port};
  }
  if (status > 0) attrs[n++] = {"http.response.status_code", static_cast<int64_t>(status)};
  char code[8];
  if (err) {
    attrs[n++] = {"error.type", std::string_view("_OTHER")};
  } else if (status >= 400) {
    auto [end, ec] = std::to_chars(code, code + sizeof code, status);
    if (ec == std::errc()) attrs[n++] = {"error.type", std::string_view(code, end - code)};
  }
  m.duration->record(std::chrono::duration<double>(elapsed).count(), platform::telemetry::AttrRefs(attrs, n));
}

// Opens a client span around each call; the request headers then carry that span's trace context.
class ClientSpans : public httpclient::Observer {
 public:
  explicit ClientSpans(std::string prefix) : prefix_(std::move(prefix)) {}

  platform::Context started(const platform::Context& ctx, const httpclient::Request& request) override {
    auto provider = telemetry::tracerProvider();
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
    out.span = span->context();
    out.activeSpan = std::move(span);
    return out;
  }

  void finished(const platform::Context& callCtx, const httpclient::Request& request, unsigned status,
                const platform::Error& err, std::chrono::nanoseconds elapsed) override {
    if (const auto* meters = observability::metrics::httpClient())
      recordClientMetrics(*meters, request, status, err, elapsed);
    const auto& span = callCtx.activeSpan;
    if (!span || span->kind() != telemetry::SpanKind::Client) return;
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
  const std::string prefix_;
};

}  // namespace

std::shared_ptr<httpclient::Observer> ClientObserver(std::string spanPrefix) {
  return std::make_shared<ClientSpans>(std::move(spanPrefix));
}

}  // namespace observability::tracing
