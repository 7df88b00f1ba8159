#include <grpcpp/grpcpp.h>

#include <algorithm>

#include "otlp_logs_service.grpc.pb.h"
#include "platform/telemetry/otlp_convert.hpp"
#include "platform/telemetry/otlp_exporter.hpp"

namespace platform::telemetry::otlp {
namespace pb = opentelemetry::proto;

void toProto(const LogData& r, pb::logs::v1::LogRecord& out) {
  out.set_time_unix_nano(r.timeUnixNano);
  out.set_observed_time_unix_nano(r.observedUnixNano);
  out.set_severity_number(static_cast<pb::logs::v1::SeverityNumber>(r.severityNumber));
  out.set_severity_text(r.severityText);
  out.mutable_body()->set_string_value(r.body);
  toProto(r.attributes, *out.mutable_attributes());
  auto nonZero = [](uint8_t b) { return b != 0; };
  if (std::any_of(r.traceId.begin(), r.traceId.end(), nonZero)) {
    out.set_trace_id(r.traceId.data(), r.traceId.size());
    out.set_span_id(r.spanId.data(), r.spanId.size());
    out.set_flags(r.flags);
  }
}

namespace {

class LogsExporter : public LogExporter {
 public:
  LogsExporter(ExporterConfig config, std::string scope)
      : config_(std::move(config)),
        stub_(pb::collector::logs::v1::LogsService::NewStub(makeChannel(config_))),
        scope_(std::move(scope)) {}

  Error exportLogs(std::vector<LogData>& records, std::chrono::steady_clock::time_point deadline) override {
    if (shutdown_.load()) return Error::fromText("logs export: exporter is shut down");
    pb::collector::logs::v1::ExportLogsServiceRequest req;
    const Resource* lastResource = nullptr;
    pb::logs::v1::ScopeLogs* sl = nullptr;
    for (const auto& r : records) {
      if (!sl || r.resource.get() != lastResource) {
        auto* rl = req.add_resource_logs();
        if (r.resource) toProto(*r.resource, *rl->mutable_resource());
        sl = rl->add_scope_logs();
        sl->mutable_scope()->set_name(scope_);
        lastResource = r.resource.get();
      }
      toProto(r, *sl->add_log_records());
    }
    grpc::ClientContext ctx;
    prepare(ctx, config_, deadline);
    pb::collector::logs::v1::ExportLogsServiceResponse resp;
    grpc::Status status = stub_->Export(&ctx, req, &resp);
    if (!status.ok()) return statusError("logs", status);
    if (resp.has_partial_success() && resp.partial_success().rejected_log_records() > 0)
      return Error::fromText("logs export: " + std::to_string(resp.partial_success().rejected_log_records()) +
                             " records rejected: " + resp.partial_success().error_message());
    return {};
  }

  Error shutdown(std::chrono::steady_clock::time_point) override {
    shutdown_ = true;
    return {};
  }

 private:
  const ExporterConfig config_;
  std::unique_ptr<pb::collector::logs::v1::LogsService::Stub> stub_;
  const std::string scope_;
  std::atomic<bool> shutdown_{false};
};

}  // namespace

std::shared_ptr<LogExporter> newLogExporter(const ExporterConfig& config, std::string scopeName) {
  return std::make_shared<LogsExporter>(config, std::move(scopeName));
}

Result<std::shared_ptr<LogExporter>> newLogExporter(std::string scopeName) {
  auto [config, err] = configFromEnv("LOGS");
  if (err) return {nullptr, err};
  return {newLogExporter(config, std::move(scopeName)), {}};
}

}  // namespace platform::telemetry::otlp
