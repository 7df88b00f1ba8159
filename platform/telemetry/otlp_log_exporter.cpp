/*
 * Exports batches of log records over gRPC. A batch is encoded straight to request bytes, sent
 * through a blocking call under the prepared deadline and headers, and the reply is reduced to one
 * Error, empty on success. The factory without a configuration reads the LOGS settings first, then
 * uses the other factory.
 */
#include <grpcpp/grpcpp.h>

#include "otlp_logs_service.pb.h"
#include "platform/telemetry/otlp_convert.hpp"
#include "platform/telemetry/otlp_exporter.hpp"
#include "platform/telemetry/otlp_wire.hpp"

namespace platform::telemetry::otlp {
namespace pb = opentelemetry::proto;

namespace {

class LogsExporter : public LogExporter {
 public:
  LogsExporter(ExporterConfig config, std::string scope)
      : config_(std::move(config)),
        export_(makeChannel(config_), "/opentelemetry.proto.collector.logs.v1.LogsService/Export"),
        scope_(std::move(scope)) {}

  Error exportLogs(std::vector<LogData>& records, std::chrono::steady_clock::time_point deadline) override {
    // Once the flag is set, later batches are refused before any encoding.
    if (shutdown_.load()) return Error::fromText("logs export: exporter is shut down");
    std::string request = wire::exportLogsRequest(records, scope_);
    grpc::ClientContext ctx;
    prepare(ctx, config_, deadline);
    pb::collector::logs::v1::ExportLogsServiceResponse resp;
    grpc::Status status = export_.call(ctx, request, resp);
    if (!status.ok()) return statusError("logs", status);
    // An OK status does not mean that all records were accepted, so the rejected count is checked
    // too.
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
  // The channel in export_ is built from this member, so it has to be declared first.
  const ExporterConfig config_;
  EncodedCall<pb::collector::logs::v1::ExportLogsServiceResponse> export_;
  const std::string scope_;
  std::atomic<bool> shutdown_{false};
};

}  // namespace

std::shared_ptr<LogExporter> newLogExporter(const ExporterConfig& config, std::string scopeName) {
  return std::make_shared<LogsExporter>(config, std::move(scopeName));
}

Result<std::shared_ptr<LogExporter>> newLogExporter(std::string scopeName) {
  auto [config, err] = configFromEnv("LOGS");
  // On a bad setting the caller gets the error and a null pointer.
  if (err) return {nullptr, err};
  return {newLogExporter(config, std::move(scopeName)), {}};
}

}  // namespace platform::telemetry::otlp
