// The tracing core: spans, the tracer provider that records them, span exporters and the batch span
// processor that hands finished spans to an exporter from a background thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/core/span_context.hpp"

namespace platform::telemetry {

using AttrValue = std::variant<std::string, int64_t, double, bool>;
struct KeyValue {
  std::string key;
  AttrValue value;
};
using Attributes = std::vector<KeyValue>;

// Numbered as on the wire.
enum class SpanKind { Internal = 1, Server = 2, Client = 3, Producer = 4, Consumer = 5 };
enum class StatusCode { Unset = 0, Ok = 1, Error = 2 };

struct SpanEvent {
  std::string name;
  uint64_t timeUnixNano = 0;
  Attributes attributes;
};

struct Resource;

// A finished span as exporters see it.
struct SpanData {
  std::shared_ptr<const Resource> resource;  // of the provider that made it
  SpanContext context;
  std::array<uint8_t, 8> parentSpanId{};  // all zero for a root span
  std::string name;
  SpanKind kind = SpanKind::Internal;
  uint64_t startUnixNano = 0;
  uint64_t endUnixNano = 0;
  Attributes attributes;
  std::vector<SpanEvent> events;
  StatusCode status = StatusCode::Unset;
  std::string statusMessage;
};

uint64_t nowUnixNano();

// Random trace and span IDs: a fast per-thread generator seeded from the system's secure source.
std::array<uint8_t, 16> newTraceId();
std::array<uint8_t, 8> newSpanId();

class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  virtual void onEnd(SpanData span) = 0;
  virtual Error forceFlush(std::chrono::steady_clock::time_point deadline) = 0;
  virtual Error shutdown(std::chrono::steady_clock::time_point deadline) = 0;
};

// A span being recorded. Thread-safe; ending it a second time does nothing.
class Span {
 public:
  Span(SpanData data, std::shared_ptr<SpanProcessor> processor);
  ~Span();  // a span dropped without end() is ended then
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  const SpanContext& context() const { return context_; }
  SpanKind kind() const { return kind_; }
  bool isRecording() const;
  void setName(std::string name);
  void setAttribute(std::string key, AttrValue value);
  void setStatus(StatusCode code, std::string description = {});
  // An "exception" event with the error's text and, when given, a stack trace.
  void recordError(std::string_view text, std::string_view stack = {});
  void end();

 private:
  const SpanContext context_;
  const SpanKind kind_;
  mutable std::mutex mu_;
  SpanData data_;
  bool ended_ = false;
  std::shared_ptr<SpanProcessor> processor_;
};

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Blocking; returns by the deadline.
  virtual Error exportSpans(std::vector<SpanData>& spans, std::chrono::steady_clock::time_point deadline) = 0;
  virtual Error shutdown(std::chrono::steady_clock::time_point deadline) = 0;
};

// The batching limits; fromEnv reads OTEL_BSP_* (or OTEL_BLRP_* for log records) over the defaults.
struct BatchConfig {
  size_t maxQueueSize = 2048;
  std::chrono::milliseconds scheduleDelay{5000};
  size_t maxExportBatchSize = 512;
  std::chrono::milliseconds exportTimeout{30000};

  static BatchConfig spansFromEnv();
  static BatchConfig logsFromEnv();  // defaults: 2048, 1 s, 512, 30 s
};

// A bounded queue drained by one background thread, in batches, on a timer or when a batch is full.
// Enqueueing never blocks: a full queue drops the item and counts it.
template <class T>
class BatchWorker {
 public:
  using ExportFn = std::function<Error(std::vector<T>&, std::chrono::steady_clock::time_point deadline)>;
  BatchWorker(BatchConfig config, ExportFn exportFn, std::string what);
  ~BatchWorker();

  void push(T item);
  Error forceFlush(std::chrono::steady_clock::time_point deadline);
  // Exports what is queued, then stops the thread; by the deadline in any case.
  Error shutdown(std::chrono::steady_clock::time_point deadline);
  uint64_t dropped() const { return dropped_.load(); }
  const BatchConfig& config() const { return config_; }

 private:
  void run();

  const BatchConfig config_;
  const ExportFn export_;
  const std::string what_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable flushed_;
  std::deque<T> queue_;
  uint64_t flushRequested_ = 0;
  uint64_t flushDone_ = 0;
  bool stopping_ = false;
  bool stopped_ = false;
  // Exports after the stop end by the shutdown's deadline; what is still queued then is dropped.
  std::chrono::steady_clock::time_point stopDeadline_ = std::chrono::steady_clock::time_point::max();
  bool stopCutShort_ = false;
  std::atomic<uint64_t> dropped_{0};
  uint64_t droppedReported_ = 0;
  std::thread thread_;
};

class BatchSpanProcessor : public SpanProcessor {
 public:
  BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchConfig config);
  void onEnd(SpanData span) override { worker_.push(std::move(span)); }
  Error forceFlush(std::chrono::steady_clock::time_point deadline) override {
    return worker_.forceFlush(deadline);
  }
  Error shutdown(std::chrono::steady_clock::time_point deadline) override;
  uint64_t dropped() const { return worker_.dropped(); }

 private:
  std::shared_ptr<SpanExporter> exporter_;
  BatchWorker<SpanData> worker_;
};

// The attributes describing the process that makes the telemetry.
struct Resource {
  Attributes attributes;
  // Sets the key, replacing an attribute of the same name.
  void set(std::string key, AttrValue value);
  const AttrValue* find(std::string_view key) const;
  // This resource with other's attributes over it.
  Resource merged(const Resource& other) const;
};
// "service.name" from OTEL_SERVICE_NAME, else "unknown_service:" and the executable's name; this SDK's
// own "telemetry.sdk.*" attributes; and the readable OTEL_RESOURCE_ATTRIBUTES pairs.
Resource defaultResource();

// An OTEL_RESOURCE_ATTRIBUTES entry that cannot be read, left out of the resource.
struct SkippedEntry {
  std::string entry;  // its key, or the whole entry when it has none
  std::string reason;
};
struct EnvironmentResource {
  Resource resource;
  std::vector<SkippedEntry> skipped;
};
// Only the OTEL_RESOURCE_ATTRIBUTES pairs (and OTEL_SERVICE_NAME). A malformed entry costs only itself: the
// others are kept and it is named among the skipped.
EnvironmentResource environmentResource();

// Records every span it starts (the sampler always records and samples) and ends them into its processor.
class TracerProvider {
 public:
  TracerProvider(std::shared_ptr<SpanProcessor> processor, Resource resource);
  const Resource& resource() const { return *resource_; }
  // A span that is a child of the context's span, or a new trace when the context has none.
  std::shared_ptr<Span> startSpan(std::string name, SpanKind kind, const Context& parent);
  Error shutdown(std::chrono::steady_clock::time_point deadline);
  bool isShutdown() const { return shutdown_.load(); }

 private:
  std::shared_ptr<SpanProcessor> processor_;
  std::shared_ptr<const Resource> resource_;
  std::atomic<bool> shutdown_{false};
};

// The process-wide provider; none while tracing is off.
void setTracerProvider(std::shared_ptr<TracerProvider> provider);
std::shared_ptr<TracerProvider> tracerProvider();

// The process-wide error handler every telemetry component reports failures to (exports among them).
void setErrorHandler(std::function<void(const Error&)> handler);
void reportError(const Error& err);

}  // namespace platform::telemetry
