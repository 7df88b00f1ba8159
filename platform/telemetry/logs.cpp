/*
 * Passes log records from callers to an exporter. LoggerProvider::emit() attaches the shared
 * resource and hands the record to BatchLogProcessor, whose worker calls the exporter with
 * batches. Shutdown takes the same path, worker before exporter.
 */
#include "platform/telemetry/logs.hpp"

namespace platform::telemetry {

// The worker's callback holds a plain pointer; exporter_ is declared before worker_, so it is
// destroyed after it.
BatchLogProcessor::BatchLogProcessor(std::shared_ptr<LogExporter> exporter, BatchConfig config)
    : exporter_(std::move(exporter)),
      worker_(
          config,
          [exp = exporter_.get()](std::vector<LogData>& batch,
                                  std::chrono::steady_clock::time_point deadline) {
            return exp->exportLogs(batch, deadline);
          },
          "log records") {}

Error BatchLogProcessor::shutdown(std::chrono::steady_clock::time_point deadline) {
  Error err = worker_.shutdown(deadline);
  // Runs even if the worker failed; the worker's error wins.
  Error exportErr = exporter_->shutdown(deadline);
  return err ? err : exportErr;
}

LoggerProvider::LoggerProvider(std::shared_ptr<BatchLogProcessor> processor, Resource resource)
    : processor_(std::move(processor)), resource_(std::make_shared<const Resource>(std::move(resource))) {}

void LoggerProvider::emit(LogData record) {
  if (shutdown_.load(std::memory_order_relaxed)) return;
  record.resource = resource_;
  processor_->onEmit(std::move(record));
}

Error LoggerProvider::shutdown(std::chrono::steady_clock::time_point deadline) {
  // Only the first call shuts down; later ones return success without waiting for it.
  if (shutdown_.exchange(true)) return {};
  return processor_->shutdown(deadline);
}

namespace {
std::shared_ptr<LoggerProvider> globalLoggerProvider;
}

void setLoggerProvider(std::shared_ptr<LoggerProvider> provider) {
  std::atomic_store(&globalLoggerProvider, std::move(provider));
}

std::shared_ptr<LoggerProvider> loggerProvider() {
  return std::atomic_load(&globalLoggerProvider);
}

}  // namespace platform::telemetry
