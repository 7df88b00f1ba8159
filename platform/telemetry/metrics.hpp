// Metrics: instruments that aggregate measurements in place (cumulative, per attribute set), the meter
// provider that owns them, and the periodic reader that collects them and hands them to an exporter from a
// background thread.
//
// Recording is the hot path of every request: it finds the series of the attribute set in a lock-free table
// and adds to its atomics. Memory is allocated only the first time an attribute set is seen.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "platform/core/error.hpp"
#include "platform/telemetry/trace.hpp"

namespace platform::telemetry {

// An attribute of one measurement, borrowed for the duration of the call.
struct AttrRef {
  std::string_view key;
  std::variant<std::string_view, int64_t, bool> value;
};
using AttrRefs = std::span<const AttrRef>;

// An attribute set with its hash taken once, for recording one request's measurements on several
// instruments.
struct AttrSet {
  explicit AttrSet(AttrRefs refs);
  AttrRefs refs;
  uint64_t hash;
};

enum class InstrumentKind { Counter, UpDownCounter, Histogram };

// One series of a collected metric.
struct MetricPoint {
  Attributes attributes;
  int64_t value = 0;  // counters
  // histograms
  uint64_t count = 0;
  double sum = 0, min = 0, max = 0;
  std::vector<uint64_t> bucketCounts;  // one more than the bounds
};

struct MetricData {
  std::string name, description, unit;
  InstrumentKind kind = InstrumentKind::Counter;
  std::vector<double> bounds;
  uint64_t startUnixNano = 0;
  uint64_t timeUnixNano = 0;
  std::vector<MetricPoint> points;
};

struct MetricBatch {
  std::shared_ptr<const Resource> resource;
  std::string scope;
  std::vector<MetricData> metrics;
};

class MetricExporter {
 public:
  virtual ~MetricExporter() = default;
  // Blocking; returns by the deadline.
  virtual Error exportMetrics(const MetricBatch& batch, std::chrono::steady_clock::time_point deadline) = 0;
  virtual Error shutdown(std::chrono::steady_clock::time_point deadline) = 0;
};

class Instrument {
 public:
  // Attribute sets beyond this many share one overflow series ("otel.metric.overflow" = true), so a caller
  // that feeds unbounded values cannot grow the memory without limit.
  static constexpr size_t kMaxSeries = 2000;

  Instrument(InstrumentKind kind, std::string name, std::string description, std::string unit,
             std::vector<double> bounds = {});
  ~Instrument();
  Instrument(const Instrument&) = delete;
  Instrument& operator=(const Instrument&) = delete;

  const std::string& name() const { return name_; }
  InstrumentKind kind() const { return kind_; }
  // Counters and up-down counters; a counter ignores a negative value.
  void add(int64_t value, AttrRefs attrs = {});
  void add(int64_t value, std::initializer_list<AttrRef> attrs) {
    add(value, AttrRefs(attrs.begin(), attrs.size()));
  }
  // Histograms; NaN is ignored.
  void record(double value, AttrRefs attrs = {}) { record(value, AttrSet(attrs)); }
  void record(double value, const AttrSet& attrs);
  void record(double value, std::initializer_list<AttrRef> attrs) {
    record(value, AttrRefs(attrs.begin(), attrs.size()));
  }
  // Stops taking measurements (after the provider's shutdown).
  void disable() { enabled_.store(false, std::memory_order_relaxed); }

  MetricData collect(uint64_t startUnixNano, uint64_t nowUnixNano) const;

 private:
  struct Series;
  Series* series(const AttrSet& attrs);
  Series* insert(AttrRefs attrs, uint64_t hash);

  const InstrumentKind kind_;
  const std::string name_, description_, unit_;
  const std::vector<double> bounds_;
  std::atomic<bool> enabled_{true};
  static constexpr size_t kSlots = 4096;  // a power of two, about twice kMaxSeries
  std::unique_ptr<std::atomic<Series*>[]> slots_;
  mutable std::mutex insertMu_;  // inserting and listing series; never taken when a series is found
  std::vector<std::unique_ptr<Series>> owned_;
  std::unique_ptr<Series> overflow_;
};

// Histogram boundaries of the HTTP semantic conventions for durations in seconds.
const std::vector<double>& httpDurationBuckets();
// The SDK's default boundaries, used for sizes in bytes.
const std::vector<double>& defaultBuckets();

// Owns the instruments of the process; an instrument asked for twice by name is made once.
class MeterProvider {
 public:
  MeterProvider(Resource resource, std::string scope);
  std::shared_ptr<Instrument> counter(std::string name, std::string description, std::string unit);
  std::shared_ptr<Instrument> upDownCounter(std::string name, std::string description, std::string unit);
  std::shared_ptr<Instrument> histogram(std::string name, std::string description, std::string unit,
                                        std::vector<double> bounds);
  const Resource& resource() const { return *resource_; }
  MetricBatch collect() const;
  // Further measurements are discarded.
  void disable();

 private:
  std::shared_ptr<Instrument> make(InstrumentKind kind, std::string name, std::string description,
                                   std::string unit, std::vector<double> bounds);

  const std::shared_ptr<const Resource> resource_;
  const std::string scope_;
  const uint64_t startUnixNano_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Instrument>> instruments_;
};

struct ReaderConfig {
  std::chrono::milliseconds interval{60'000};
  std::chrono::milliseconds timeout{30'000};
  // OTEL_METRIC_EXPORT_INTERVAL and OTEL_METRIC_EXPORT_TIMEOUT (milliseconds) over the defaults.
  static ReaderConfig fromEnv();
};

// Collects the provider's instruments every interval and exports them, each export bounded by the timeout.
// Failures go to the process-wide error handler.
class PeriodicReader {
 public:
  PeriodicReader(std::shared_ptr<MeterProvider> provider, std::shared_ptr<MetricExporter> exporter,
                 ReaderConfig config);
  ~PeriodicReader();
  PeriodicReader(const PeriodicReader&) = delete;
  PeriodicReader& operator=(const PeriodicReader&) = delete;

  // Collects and exports now; by the deadline in any case.
  Error forceFlush(std::chrono::steady_clock::time_point deadline);
  // A last collection and export, then the thread stops and the provider takes no more measurements.
  Error shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  void run();
  Error exportOnce(std::chrono::steady_clock::time_point deadline);

  const std::shared_ptr<MeterProvider> provider_;
  const std::shared_ptr<MetricExporter> exporter_;
  const ReaderConfig config_;
  std::mutex mu_;
  std::condition_variable wake_, done_;
  uint64_t flushRequested_ = 0, flushDone_ = 0;
  Error lastFlushError_;
  std::chrono::steady_clock::time_point stopDeadline_;
  bool stopping_ = false, stopped_ = false;
  Error stopError_;
  std::thread thread_;
};

// The process-wide provider; none while metrics are off.
void setMeterProvider(std::shared_ptr<MeterProvider> provider);
std::shared_ptr<MeterProvider> meterProvider();

}  // namespace platform::telemetry
