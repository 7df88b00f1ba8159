/*
 * Builds the OpenTelemetry metrics pipeline when an OTLP endpoint is configured, and publishes the
 * HTTP instruments through two atomic pointers that request code loads without a lock. InitWith
 * creates the provider, then the instruments, then the reader, and returns the function that
 * withdraws the pointers and shuts the reader down. Without an endpoint or an exporter it sets no
 * pointers and returns a function that does nothing.
 */
#include <atomic>
#include <mutex>
#include <vector>

#include "observability/instanceid/instanceid.hpp"
#include "observability/metrics/metrics.hpp"
#include "observability/tracing/tracing.hpp"
#include "platform/core/env.hpp"
#include "platform/log/log.hpp"
#include "platform/telemetry/otlp_exporter.hpp"

namespace observability::metrics {
namespace log = platform::log;
namespace telemetry = platform::telemetry;

namespace {

std::shared_ptr<telemetry::MeterProvider> meterProvider;
std::shared_ptr<telemetry::PeriodicReader> reader;

std::atomic<const HttpServerInstruments*> serverInstruments{nullptr};
std::atomic<const HttpClientInstruments*> clientInstruments{nullptr};

// Every set of instruments ever installed stays alive: a request that loaded a pointer just before a new
// Init (tests make several) may still record into it.
struct Installed {
  // Owns the instruments that server and client point to without owning them.
  std::vector<std::shared_ptr<telemetry::Instrument>> instruments;
  HttpServerInstruments server;
  HttpClientInstruments client;
};
// Guards the list only; code that loads the two atomic pointers does not take it.
std::mutex installedMu;
std::vector<std::unique_ptr<Installed>> installed;

void installHttpInstruments(telemetry::MeterProvider& provider) {
  auto set = std::make_unique<Installed>();
  auto duration = provider.histogram("http.server.request.duration", "Duration of HTTP server requests.", "s",
                                     telemetry::httpDurationBuckets());
  auto requestSize =
      provider.histogram("http.server.request.body.size", "Size of HTTP server request bodies.", "By",
                         telemetry::defaultBuckets());
  auto responseSize =
      provider.histogram("http.server.response.body.size", "Size of HTTP server response bodies.", "By",
                         telemetry::defaultBuckets());
  auto clientDuration =
      provider.histogram("http.client.request.duration", "Duration of HTTP client requests.", "s",
                         telemetry::httpDurationBuckets());
  auto clientRequestSize =
      provider.histogram("http.client.request.body.size", "Size of HTTP client request bodies.", "By",
                         telemetry::defaultBuckets());
  auto clientResponseSize =
      provider.histogram("http.client.response.body.size", "Size of HTTP client response bodies.", "By",
                         telemetry::defaultBuckets());
  set->server = {duration.get(), requestSize.get(), responseSize.get()};
  set->client = {clientDuration.get(), clientRequestSize.get(), clientResponseSize.get()};
  set->instruments = {duration,       requestSize,       responseSize,
                      clientDuration, clientRequestSize, clientResponseSize};
  // Published only once the set is filled: the release store pairs with the acquire load in
  // httpServer, so a thread that sees the pointer also sees the fields behind it.
  serverInstruments.store(&set->server, std::memory_order_release);
  clientInstruments.store(&set->client, std::memory_order_release);
  std::lock_guard lock(installedMu);
  // Moving the unique_ptr leaves the Installed object at its address, so the pointers published
  // above stay valid, also when the vector grows.
  installed.push_back(std::move(set));
}

std::string envOr(const char* name, const char* fallback) {
  std::string v = platform::getenv(name);
  return v.empty() ? std::string(fallback) : v;
}

}  // namespace

const HttpServerInstruments* httpServer() {
  return serverInstruments.load(std::memory_order_acquire);
}

const HttpClientInstruments* httpClient() {
  return clientInstruments.load(std::memory_order_acquire);
}

// Assigns meterProvider and reader without a lock, so calls must not overlap. makeExporter runs
// only when the endpoint is set, and its failure is logged rather than returned: the service goes
// on without metrics.
platform::ShutdownFunc InitWith(const ExporterFactory& makeExporter) {
  std::string endpoint = platform::getenv("OTEL_EXPORTER_OTLP_ENDPOINT");
  auto nothing = [](const platform::Context&) { return platform::Error{}; };
  if (endpoint.empty()) {
    log::info("OpenTelemetry metrics disabled (OTEL_EXPORTER_OTLP_ENDPOINT not set)");
    return nothing;
  }
  auto [exporter, err] = makeExporter();
  if (err) {
    log::error("OpenTelemetry metrics disabled: failed to create OTLP exporter",
               {{"endpoint", endpoint}, {"error", err}});
    return nothing;
  }
  auto resource =
      tracing::serviceResource("OpenTelemetry metrics: skipped a malformed OTEL_RESOURCE_ATTRIBUTES entry");
  meterProvider = std::make_shared<telemetry::MeterProvider>(std::move(resource), "basquin");
  installHttpInstruments(*meterProvider);
  reader = std::make_shared<telemetry::PeriodicReader>(meterProvider, exporter,
                                                       telemetry::ReaderConfig::fromEnv());
  telemetry::setMeterProvider(meterProvider);
  log::info("OpenTelemetry metrics active", {{"endpoint", endpoint},
                                             {"service", envOr("OTEL_SERVICE_NAME", "basquin")},
                                             {"instance_id", instanceid::Get()}});
  // The copied shared_ptr ties this function to the reader made in this call, even if a later call
  // replaces the global one.
  return [r = reader](const platform::Context& ctx) {
    if (!r) return platform::Error{};
    // Withdrawn before the reader stops, so requests that load the pointers from here on find them
    // null; one that already holds a pointer can still use it, as installed keeps the set alive.
    serverInstruments.store(nullptr, std::memory_order_release);
    clientInstruments.store(nullptr, std::memory_order_release);
    return r->shutdown(tracing::shutdownDeadline(ctx));
  };
}

platform::ShutdownFunc Init() {
  return InitWith([] { return telemetry::otlp::newMetricExporter(); });
}

}  // namespace observability::metrics
