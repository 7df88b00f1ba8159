#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "observability/tracing/tracing.hpp"
#include "platform/httpclient/url.hpp"

namespace observability::tracing {
namespace telemetry = platform::telemetry;
namespace httpclient = platform::httpclient;

namespace {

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

  void finished(const platform::Context& callCtx, const httpclient::Request&, unsigned status,
                const platform::Error& err, std::chrono::nanoseconds) override {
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
