/*
 * Converts collected metrics to protobuf messages and exports them over gRPC. Unlike spans and
 * logs, a batch is built as a full request object and sent through the generated stub. One export
 * makes one resource group with one scope group, adds each metric through toProto, then blocks on
 * the call and maps its outcome to an Error.
 */
#include <grpcpp/grpcpp.h>

#include "otlp_metrics_service.grpc.pb.h"
#include "platform/telemetry/otlp_convert.hpp"
#include "platform/telemetry/otlp_exporter.hpp"

namespace platform::telemetry::otlp {
namespace pb = opentelemetry::proto;

// A histogram instrument becomes an OTLP histogram, and every other kind becomes a sum.
void toProto(const MetricData& m, pb::metrics::v1::Metric& out) {
  out.set_name(m.name);
  out.set_description(m.description);
  out.set_unit(m.unit);
  if (m.kind == InstrumentKind::Histogram) {
    auto* h = out.mutable_histogram();
    h->set_aggregation_temporality(pb::metrics::v1::AGGREGATION_TEMPORALITY_CUMULATIVE);
    for (const auto& p : m.points) {
      auto* dp = h->add_data_points();
      toProto(p.attributes, *dp->mutable_attributes());
      // The time range belongs to the metric, so its points all get the same start and end.
      dp->set_start_time_unix_nano(m.startUnixNano);
      dp->set_time_unix_nano(m.timeUnixNano);
      dp->set_count(p.count);
      dp->set_sum(p.sum);
      dp->set_min(p.min);
      dp->set_max(p.max);
      for (uint64_t c : p.bucketCounts) dp->add_bucket_counts(c);
      // The bounds are shared by the whole metric but repeated in each point, as OTLP keeps them
      // there. It expects one more count than bounds: bounds 10 and 20 go with three counts.
      for (double b : m.bounds) dp->add_explicit_bounds(b);
    }
    // Histogram and sum are members of one oneof, so going on to mutable_sum would discard the
    // histogram just filled.
    return;
  }
  auto* s = out.mutable_sum();
  s->set_aggregation_temporality(pb::metrics::v1::AGGREGATION_TEMPORALITY_CUMULATIVE);
  // Only a Counter is declared never to fall; other kinds reaching this point may go down.
  s->set_is_monotonic(m.kind == InstrumentKind::Counter);
  for (const auto& p : m.points) {
    auto* dp = s->add_data_points();
    toProto(p.attributes, *dp->mutable_attributes());
    dp->set_start_time_unix_nano(m.startUnixNano);
    dp->set_time_unix_nano(m.timeUnixNano);
    dp->set_as_int(p.value);
  }
}

namespace {

class MetricsExporter : public MetricExporter {
 public:
  explicit MetricsExporter(ExporterConfig config)
      : config_(std::move(config)),
        stub_(pb::collector::metrics::v1::MetricsService::NewStub(makeChannel(config_))) {}

  Error exportMetrics(const MetricBatch& batch, std::chrono::steady_clock::time_point deadline) override {
    if (shutdown_.load()) return Error::fromText("metrics export: exporter is shut down");
    pb::collector::metrics::v1::ExportMetricsServiceRequest req;
    auto* rm = req.add_resource_metrics();
    // The resource may be null, in which case the message is left without one.
    if (batch.resource) toProto(*batch.resource, *rm->mutable_resource());
    auto* sm = rm->add_scope_metrics();
    sm->mutable_scope()->set_name(batch.scope);
    for (const auto& m : batch.metrics) toProto(m, *sm->add_metrics());
    grpc::ClientContext ctx;
    prepare(ctx, config_, deadline);
    pb::collector::metrics::v1::ExportMetricsServiceResponse resp;
    grpc::Status status = stub_->Export(&ctx, req, &resp);
    if (!status.ok()) return statusError("metrics", status);
    // The collector counts rejected data points, not metrics, and one metric can hold several
    // points.
    if (resp.has_partial_success() && resp.partial_success().rejected_data_points() > 0)
      return Error::fromText(
          "metrics export: " + std::to_string(resp.partial_success().rejected_data_points()) +
          " data points rejected: " + resp.partial_success().error_message());
    return {};
  }

  Error shutdown(std::chrono::steady_clock::time_point) override {
    shutdown_ = true;
    return {};
  }

 private:
  // Declared before stub_, whose channel is made from it during construction.
  const ExporterConfig config_;
  std::unique_ptr<pb::collector::metrics::v1::MetricsService::Stub> stub_;
  std::atomic<bool> shutdown_{false};
};

}  // namespace

std::shared_ptr<MetricExporter> newMetricExporter(const ExporterConfig& config) {
  return std::make_shared<MetricsExporter>(config);
}

Result<std::shared_ptr<MetricExporter>> newMetricExporter() {
  auto [config, err] = configFromEnv("METRICS");
  // Returns before a channel is made from unusable settings.
  if (err) return {nullptr, err};
  return {newMetricExporter(config), {}};
}

}  // namespace platform::telemetry::otlp
