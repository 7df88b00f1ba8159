// Log records for export: the record, the exporter interface, the batch processor that queues them without
// ever blocking the caller, and the logger provider that stamps them with the resource.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/error.hpp"
#include "platform/telemetry/trace.hpp"

namespace platform::telemetry {

struct LogData {
  std::shared_ptr<const Resource> resource;  // of the provider that emitted it
  uint64_t timeUnixNano = 0;
  uint64_t observedUnixNano = 0;
  int severityNumber = 0;  // as on the wire: 5 DEBUG, 9 INFO, 13 WARN, 17 ERROR
  std::string severityText;
  std::string body;
  Attributes attributes;
  std::array<uint8_t, 16> traceId{};  // all zero outside a trace
  std::array<uint8_t, 8> spanId{};
  uint8_t flags = 0;
};

class LogExporter {
 public:
  virtual ~LogExporter() = default;
  // Blocking; returns by the deadline.
  virtual Error exportLogs(std::vector<LogData>& records, std::chrono::steady_clock::time_point deadline) = 0;
  virtual Error shutdown(std::chrono::steady_clock::time_point deadline) = 0;
};

class BatchLogProcessor {
 public:
  BatchLogProcessor(std::shared_ptr<LogExporter> exporter, BatchConfig config);
  void onEmit(LogData record) { worker_.push(std::move(record)); }
  Error forceFlush(std::chrono::steady_clock::time_point deadline) { return worker_.forceFlush(deadline); }
  Error shutdown(std::chrono::steady_clock::time_point deadline);
  uint64_t dropped() const { return worker_.dropped(); }

 private:
  std::shared_ptr<LogExporter> exporter_;
  BatchWorker<LogData> worker_;
};

class LoggerProvider {
 public:
  LoggerProvider(std::shared_ptr<BatchLogProcessor> processor, Resource resource);
  const Resource& resource() const { return *resource_; }
  // Stamps the record with the resource and queues it; after shutdown the record is discarded.
  void emit(LogData record);
  Error forceFlush(std::chrono::steady_clock::time_point deadline) {
    return processor_->forceFlush(deadline);
  }
  Error shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  std::shared_ptr<BatchLogProcessor> processor_;
  std::shared_ptr<const Resource> resource_;
  std::atomic<bool> shutdown_{false};
};

// The process-wide logger provider; none while log export is off.
void setLoggerProvider(std::shared_ptr<LoggerProvider> provider);
std::shared_ptr<LoggerProvider> loggerProvider();

}  // namespace platform::telemetry
