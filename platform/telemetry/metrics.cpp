/*
 * Aggregates measurements in memory and exports them periodically. add() and record() find the
 * Series of an attribute set in an open-addressed table and update its atomics; a set not yet
 * known goes through insert(), which takes a lock. MeterProvider::collect() takes a snapshot of
 * its instruments, and PeriodicReader's thread passes that to the exporter on each interval, on a
 * flush and once more at shutdown. Totals are cumulative: collecting resets nothing. The reader's
 * flags and flush counters are guarded by its mutex, which is released during exports.
 */
#include "platform/telemetry/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/core/env.hpp"

namespace platform::telemetry {

// The running totals of one attribute set. hash and attributes are written before the series is
// published in the table and stay unchanged afterwards, so they are read without a lock. buckets
// stays null except in histograms.
struct Instrument::Series {
  uint64_t hash = 0;
  Attributes attributes;
  std::atomic<int64_t> value{0};
  std::atomic<double> sum{0};
  // Starts at infinity, and max at minus infinity, so the first finite value replaces both.
  std::atomic<double> min{std::numeric_limits<double>::infinity()};
  std::atomic<double> max{-std::numeric_limits<double>::infinity()};
  std::unique_ptr<std::atomic<uint64_t>[]> buckets;
  std::atomic<bool> used{false};  // the overflow series only
};

namespace {

constexpr uint64_t kHashSeed = 1469598103934665603ULL;
constexpr uint64_t kHashMultiplier = 0x9e3779b97f4a7c15ULL;

// Eight bytes at a time, the length folded into the last word so "ab","c" and "a","bc" differ; a match is
// always confirmed by comparing the attributes.
void mix(uint64_t& h, const void* data, size_t n) {
  auto* p = static_cast<const unsigned char*>(data);
  auto step = [&h](uint64_t w) {
    h = (h ^ w) * kHashMultiplier;
    h ^= h >> 29;
  };
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    step(w);
  }
  // The 0 to 7 bytes left over are zero-padded, with their count in the top byte. This step runs
  // even when nothing is left, so an empty string changes the hash too.
  uint64_t last = 0;
  std::memcpy(&last, p, n);
  step(last ^ (static_cast<uint64_t>(n) << 56));
}

uint64_t hashOf(AttrRefs attrs) {
  uint64_t h = kHashSeed;
  for (const auto& a : attrs) {
    mix(h, a.key.data(), a.key.size());
    // The type goes into the hash ahead of the value, so the integer 1 and the boolean true are
    // told apart, as same() does.
    unsigned char tag = static_cast<unsigned char>(a.value.index());
    mix(h, &tag, 1);
    if (auto* s = std::get_if<std::string_view>(&a.value)) {
      mix(h, s->data(), s->size());
    } else if (auto* i = std::get_if<int64_t>(&a.value)) {
      mix(h, i, sizeof *i);
    } else {
      unsigned char b = std::get<bool>(a.value) ? 1 : 0;
      mix(h, &b, 1);
    }
  }
  return h;
}

// The same attributes in the same order: each call site names its attributes in a fixed order.
bool same(const Attributes& owned, AttrRefs attrs) {
  if (owned.size() != attrs.size()) return false;
  for (size_t i = 0; i < attrs.size(); ++i) {
    if (owned[i].key != attrs[i].key) return false;
    const AttrValue& v = owned[i].value;
    if (auto* s = std::get_if<std::string_view>(&attrs[i].value)) {
      auto* o = std::get_if<std::string>(&v);
      if (!o || *o != *s) return false;
    } else if (auto* n = std::get_if<int64_t>(&attrs[i].value)) {
      auto* o = std::get_if<int64_t>(&v);
      if (!o || *o != *n) return false;
    } else {
      auto* o = std::get_if<bool>(&v);
      if (!o || *o != std::get<bool>(attrs[i].value)) return false;
    }
  }
  return true;
}

// Makes the copy that a new series keeps: the views in attrs are borrowed for the call, while the
// series lives as long as the instrument.
Attributes own(AttrRefs attrs) {
  Attributes out;
  out.reserve(attrs.size());
  for (const auto& a : attrs) {
    AttrValue v;
    if (auto* s = std::get_if<std::string_view>(&a.value)) {
      v = std::string(*s);
    } else if (auto* n = std::get_if<int64_t>(&a.value)) {
      v = *n;
    } else {
      v = std::get<bool>(a.value);
    }
    out.push_back({std::string(a.key), std::move(v)});
  }
  return out;
}

void lower(std::atomic<double>& target, double v) {
  double cur = target.load(std::memory_order_relaxed);
  // A failed exchange reloads cur, so the test is repeated against the newest value. With cur 5
  // and v 3, if another thread stores 2 first, the loop ends and 2 stays.
  while (v < cur && !target.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

void raise(std::atomic<double>& target, double v) {
  double cur = target.load(std::memory_order_relaxed);
  while (v > cur && !target.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

}  // namespace

Instrument::Instrument(InstrumentKind kind, std::string name, std::string description, std::string unit,
                       std::vector<double> bounds)
    : kind_(kind),
      name_(std::move(name)),
      description_(std::move(description)),
      unit_(std::move(unit)),
      bounds_(std::move(bounds)),
      slots_(new std::atomic<Series*>[kSlots]) {
  // A null slot is what ends a probe, so the whole table must be null before the first lookup.
  for (size_t i = 0; i < kSlots; ++i) slots_[i].store(nullptr, std::memory_order_relaxed);
  overflow_ = std::make_unique<Series>();
  overflow_->attributes = {{"otel.metric.overflow", true}};
  if (kind_ == InstrumentKind::Histogram) {
    overflow_->buckets.reset(new std::atomic<uint64_t>[bounds_.size() + 1]);
    for (size_t i = 0; i <= bounds_.size(); ++i) overflow_->buckets[i].store(0, std::memory_order_relaxed);
  }
}

// Defined here because Series is incomplete in the header and the unique_ptr members need its full
// type to delete it.
Instrument::~Instrument() = default;

AttrSet::AttrSet(AttrRefs r) : refs(r), hash(hashOf(r)) {}

// Lock-free lookup by linear probing from the hash's slot. Series are never removed, so the first
// empty slot proves that the set was absent at that moment; insert() then checks again under the
// lock. The acquire load pairs with the release store in insert(), so a series that is seen is
// fully built.
Instrument::Series* Instrument::series(const AttrSet& set) {
  const AttrRefs attrs = set.refs;
  const uint64_t h = set.hash;
  constexpr size_t mask = kSlots - 1;
  for (size_t n = 0, i = h & mask; n < kSlots; ++n, i = (i + 1) & mask) {
    Series* s = slots_[i].load(std::memory_order_acquire);
    if (!s) return insert(attrs, h);
    if (s->hash == h && same(s->attributes, attrs)) return s;
  }
  return overflow_.get();
}

Instrument::Series* Instrument::insert(AttrRefs attrs, uint64_t h) {
  std::lock_guard lock(insertMu_);
  constexpr size_t mask = kSlots - 1;
  size_t i = h & mask;
  for (size_t n = 0; n < kSlots; ++n, i = (i + 1) & mask) {
    Series* s = slots_[i].load(std::memory_order_acquire);
    if (!s) break;
    if (s->hash == h && same(s->attributes, attrs)) return s;  // another thread got here first
  }
  // Past the limit, new sets share the overflow series while known ones keep their own. The limit
  // of 2000 in 4096 slots also keeps free slots in the table, which the probes rely on to stop
  // early. The second test covers a probe that went all the way round without finding one.
  if (owned_.size() >= kMaxSeries || slots_[i].load(std::memory_order_relaxed) != nullptr) {
    overflow_->used.store(true, std::memory_order_relaxed);
    return overflow_.get();
  }
  auto s = std::make_unique<Series>();
  s->hash = h;
  s->attributes = own(attrs);
  if (kind_ == InstrumentKind::Histogram) {
    s->buckets.reset(new std::atomic<uint64_t>[bounds_.size() + 1]);
    for (size_t b = 0; b <= bounds_.size(); ++b) s->buckets[b].store(0, std::memory_order_relaxed);
  }
  Series* raw = s.get();
  // Ownership is taken before the pointer is published, so if push_back throws, the table holds no
  // pointer to a freed series.
  owned_.push_back(std::move(s));
  slots_[i].store(raw, std::memory_order_release);
  return raw;
}

void Instrument::add(int64_t value, AttrRefs attrs) {
  // A call that does not suit the instrument's kind is ignored without an error, as in record().
  if (kind_ == InstrumentKind::Histogram || !enabled_.load(std::memory_order_relaxed)) return;
  if (kind_ == InstrumentKind::Counter && value < 0) return;
  series(AttrSet(attrs))->value.fetch_add(value, std::memory_order_relaxed);
}

void Instrument::record(double value, const AttrSet& attrs) {
  if (kind_ != InstrumentKind::Histogram || std::isnan(value) || !enabled_.load(std::memory_order_relaxed))
    return;
  Series* s = series(attrs);
  // A bucket holds the values above the bound before it, up to and including its own bound.
  size_t b = static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin());
  // The index runs from 0 to bounds_.size(), the last bucket taking everything above the highest
  // bound. With httpDurationBuckets(), 0.005 goes to bucket 0, 0.006 to bucket 1 and 11 to bucket
  // 14.
  s->buckets[b].fetch_add(1, std::memory_order_relaxed);
  s->sum.fetch_add(value, std::memory_order_relaxed);
  lower(s->min, value);
  raise(s->max, value);
}

MetricData Instrument::collect(uint64_t startUnixNano, uint64_t nowUnixNano) const {
  MetricData d;
  d.name = name_;
  d.description = description_;
  d.unit = unit_;
  d.kind = kind_;
  d.bounds = bounds_;
  d.startUnixNano = startUnixNano;
  d.timeUnixNano = nowUnixNano;
  std::vector<const Series*> list;
  {
    // The lock covers only the copying of pointers, so new series can be added while the values
    // are read. The pointers stay valid because a series is freed only with its instrument.
    std::lock_guard lock(insertMu_);
    list.reserve(owned_.size() + 1);
    for (const auto& s : owned_) list.push_back(s.get());
  }
  if (overflow_->used.load(std::memory_order_relaxed)) list.push_back(overflow_.get());
  d.points.reserve(list.size());
  for (const Series* s : list) {
    MetricPoint p;
    p.attributes = s->attributes;
    if (kind_ == InstrumentKind::Histogram) {
      // The count is the buckets' sum, so the two agree even while measurements arrive.
      p.bucketCounts.resize(bounds_.size() + 1);
      for (size_t b = 0; b <= bounds_.size(); ++b) {
        p.bucketCounts[b] = s->buckets[b].load(std::memory_order_relaxed);
        p.count += p.bucketCounts[b];
      }
      // A series can be listed before its first measurement is counted; its min and max would
      // still be infinite, so it is left out. Counters have no such test and report a zero.
      if (p.count == 0) continue;
      p.sum = s->sum.load(std::memory_order_relaxed);
      p.min = s->min.load(std::memory_order_relaxed);
      p.max = s->max.load(std::memory_order_relaxed);
    } else {
      p.value = s->value.load(std::memory_order_relaxed);
    }
    d.points.push_back(std::move(p));
  }
  return d;
}

const std::vector<double>& httpDurationBuckets() {
  static const std::vector<double> b{0.005, 0.01, 0.025, 0.05, 0.075, 0.1, 0.25,
                                     0.5,   0.75, 1,     2.5,  5,     7.5, 10};
  return b;
}

const std::vector<double>& defaultBuckets() {
  // The first bound is 0, so bucket 0 takes zero and negative values; 1 and 5 both go to bucket 1,
  // and 10001 to bucket 15.
  static const std::vector<double> b{0, 5, 10, 25, 50, 75, 100, 250, 500, 750, 1000, 2500, 5000, 7500, 10000};
  return b;
}

// --- MeterProvider

MeterProvider::MeterProvider(Resource resource, std::string scope)
    : resource_(std::make_shared<const Resource>(std::move(resource))),
      scope_(std::move(scope)),
      startUnixNano_(nowUnixNano()) {}

// Name and kind together identify an instrument. When a match exists, the description, unit and
// bounds passed in are ignored and the first ones stay in force; the same name with another kind
// makes a separate instrument. The search and the insertion share one lock, so two threads asking
// at once get the same object.
std::shared_ptr<Instrument> MeterProvider::make(InstrumentKind kind, std::string name,
                                                std::string description, std::string unit,
                                                std::vector<double> bounds) {
  std::lock_guard lock(mu_);
  for (const auto& i : instruments_)
    if (i->name() == name && i->kind() == kind) return i;
  auto i = std::make_shared<Instrument>(kind, std::move(name), std::move(description), std::move(unit),
                                        std::move(bounds));
  instruments_.push_back(i);
  return i;
}

std::shared_ptr<Instrument> MeterProvider::counter(std::string name, std::string description,
                                                   std::string unit) {
  return make(InstrumentKind::Counter, std::move(name), std::move(description), std::move(unit), {});
}

std::shared_ptr<Instrument> MeterProvider::upDownCounter(std::string name, std::string description,
                                                         std::string unit) {
  return make(InstrumentKind::UpDownCounter, std::move(name), std::move(description), std::move(unit), {});
}

std::shared_ptr<Instrument> MeterProvider::histogram(std::string name, std::string description,
                                                     std::string unit, std::vector<double> bounds) {
  // The binary search in record() needs ascending bounds, and a repeated bound would add a bucket
  // that can never fill. {5, 1, 5} becomes {1, 5}, which gives three buckets.
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  return make(InstrumentKind::Histogram, std::move(name), std::move(description), std::move(unit),
              std::move(bounds));
}

MetricBatch MeterProvider::collect() const {
  MetricBatch batch;
  batch.resource = resource_;
  batch.scope = scope_;
  std::vector<std::shared_ptr<Instrument>> list;
  {
    std::lock_guard lock(mu_);
    // Copied so that mu_ is free during the slower collection; the shared pointers keep the
    // instruments alive.
    list = instruments_;
  }
  // One timestamp for the whole batch, paired with the provider's fixed start time because the
  // totals run from there.
  uint64_t now = nowUnixNano();
  for (const auto& i : list) {
    MetricData d = i->collect(startUnixNano_, now);
    if (!d.points.empty()) batch.metrics.push_back(std::move(d));
  }
  return batch;
}

void MeterProvider::disable() {
  std::lock_guard lock(mu_);
  for (const auto& i : instruments_) i->disable();
}

// --- PeriodicReader

namespace {

std::chrono::milliseconds envMillis(const char* name, std::chrono::milliseconds fallback) {
  std::string v = getenv(name);
  if (v.empty()) return fallback;
  char* end = nullptr;
  long long n = std::strtoll(v.c_str(), &end, 10);
  // The number must take up the rest of the string and be positive: "250" is accepted, while
  // "250ms", "0" and "-5" give the fallback.
  if (end == v.c_str() || *end != '\0' || n <= 0) return fallback;
  return std::chrono::milliseconds(n);
}

}  // namespace

ReaderConfig ReaderConfig::fromEnv() {
  ReaderConfig c;
  c.interval = envMillis("OTEL_METRIC_EXPORT_INTERVAL", c.interval);
  c.timeout = envMillis("OTEL_METRIC_EXPORT_TIMEOUT", c.timeout);
  return c;
}

PeriodicReader::PeriodicReader(std::shared_ptr<MeterProvider> provider,
                               std::shared_ptr<MetricExporter> exporter, ReaderConfig config)
    : provider_(std::move(provider)), exporter_(std::move(exporter)), config_(config) {
  // Started in the constructor's body, when all the members that run() uses are initialised.
  thread_ = std::thread([this] { run(); });
}

// Joins the thread, so it can block until a running export returns. That includes an export left
// behind by a shutdown() that timed out.
PeriodicReader::~PeriodicReader() {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      // Dropped without a shutdown: stop without a last export.
      stopping_ = true;
      // A deadline in the past makes run() skip the final export.
      stopDeadline_ = std::chrono::steady_clock::time_point::min();
    }
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Error PeriodicReader::exportOnce(std::chrono::steady_clock::time_point deadline) {
  MetricBatch batch = provider_->collect();
  // With no points to send, the exporter is not called and the result is success.
  if (batch.metrics.empty()) return {};
  return exporter_->exportMetrics(batch, deadline);
}

// The thread's loop. mu_ is held except around exports, so callers can request a flush or a stop
// meanwhile; both are seen at the next wait, whose predicate is tested before sleeping.
void PeriodicReader::run() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(mu_);
  auto next = Clock::now() + config_.interval;
  while (true) {
    wake_.wait_until(lock, next, [&] { return stopping_ || flushRequested_ != flushDone_; });
    if (stopping_) {
      Error err;
      if (stopDeadline_ > Clock::now()) {
        // The last export is bounded by both the caller's deadline and the configured timeout,
        // whichever comes first.
        auto deadline = std::min(stopDeadline_, Clock::now() + config_.timeout);
        lock.unlock();
        err = exportOnce(deadline);
        lock.lock();
      }
      stopError_ = err;
      stopped_ = true;
      done_.notify_all();
      return;
    }
    // Read before collecting, so a flush requested during the export gets a higher number and
    // another round. Requests 1 and 2 that are both pending here are served by one export, which
    // sets flushDone_ to 2.
    uint64_t target = flushRequested_;
    lock.unlock();
    Error err = exportOnce(Clock::now() + config_.timeout);
    if (err) reportError(err);
    lock.lock();
    // Equal on a plain interval tick, which therefore leaves the result of the last flush
    // untouched.
    if (target != flushDone_) {
      flushDone_ = target;
      lastFlushError_ = err;
      done_.notify_all();
    }
    // An early flush does not move the schedule. Once the tick has passed, the next is counted
    // from the end of the export, so slow exports do not pile up missed ticks.
    if (Clock::now() >= next) next = Clock::now() + config_.interval;
  }
}

// Takes a number and waits until run() has completed a round that covers it, or has stopped. A
// timeout does not withdraw the request; the thread still serves it. Once a stop has begun, this
// returns success at once.
Error PeriodicReader::forceFlush(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  if (stopping_) return {};
  uint64_t target = ++flushRequested_;
  wake_.notify_all();
  if (!done_.wait_until(lock, deadline, [&] { return flushDone_ >= target || stopped_; }))
    return Error::fromText("flush of metrics timed out");
  return lastFlushError_;
}

Error PeriodicReader::shutdown(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // Only the first stop sets the deadline; a later call waits for the same stop.
  if (!stopping_) {
    stopping_ = true;
    stopDeadline_ = deadline;
    wake_.notify_all();
  }
  bool done = done_.wait_until(lock, deadline, [&] { return stopped_; });
  // Done after the wait, so measurements are still accepted while the last collection is pending.
  // It also happens when the wait timed out.
  provider_->disable();
  if (!done) {
    // The export is past the deadline: its own bound ends it; the caller does not wait for it.
    return Error::fromText("shutdown of metrics timed out");
  }
  Error err = stopError_;
  lock.unlock();
  // The exporter is shut down only after the thread has ended, so this reader has no export
  // running in it by then.
  if (thread_.joinable()) thread_.join();
  Error exportErr = exporter_->shutdown(deadline);
  return err ? err : exportErr;
}

// --- the process-wide provider

namespace {
std::shared_ptr<MeterProvider> globalMeterProvider;
}

// Atomic, so the provider can be replaced while other threads call meterProvider(); a caller that
// already holds the old one keeps it alive.
void setMeterProvider(std::shared_ptr<MeterProvider> provider) {
  std::atomic_store(&globalMeterProvider, std::move(provider));
}

std::shared_ptr<MeterProvider> meterProvider() {
  return std::atomic_load(&globalMeterProvider);
}

}  // namespace platform::telemetry
