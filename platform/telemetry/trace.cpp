/*
 * Records spans and carries them to an exporter on a background thread. A provider's startSpan
 * fills a SpanData and wraps it in a Span; ending the span moves that data out once and gives it
 * to the processor, which queues it in a BatchWorker. The worker's thread takes batches off the
 * queue and calls the exporter, and the same template serves log records. Export failures and drop
 * counts go to the process-wide error handler. The resource attached to spans is the provider's;
 * defaultResource builds one from fixed defaults with the environment's attributes over them.
 */
#include "platform/telemetry/trace.hpp"

#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include <boost/url/decode_view.hpp>

#include "platform/core/env.hpp"
#include "platform/telemetry/logs.hpp"

namespace platform::telemetry {

// Wall-clock time, for timestamps that leave the process; timers and deadlines below use
// steady_clock, which clock adjustments do not move.
uint64_t nowUnixNano() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

namespace {

// xoshiro256**: IDs need to be unique and unpredictable enough, not secret; the seed is secure.
struct IdGenerator {
  uint64_t s[4];
  IdGenerator() {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(s), sizeof s) != 1) {
      std::random_device rd;
      for (auto& v : s) v = (uint64_t(rd()) << 32) ^ rd();
    }
    // An all-zero state would yield 0 forever, and newSpanId would never leave its loop.
    if ((s[0] | s[1] | s[2] | s[3]) == 0) s[0] = 1;
  }
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t next() {
    uint64_t result = rotl(s[1] * 5, 7) * 9;
    uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
  }
};

// One generator per thread, seeded on that thread's first use, so drawing an ID needs no lock.
IdGenerator& generator() {
  thread_local IdGenerator g;
  return g;
}

// Most significant byte first: 0x0102 puts 1 in out[6] and 2 in out[7].
void putBig(uint8_t* out, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<uint8_t>(v);
}

}  // namespace

std::array<uint8_t, 16> newTraceId() {
  std::array<uint8_t, 16> id{};
  // An all-zero ID means "no trace" in W3C Trace Context, so it is drawn again.
  do {
    putBig(id.data(), generator().next());
    putBig(id.data() + 8, generator().next());
  } while (std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; }));
  return id;
}

std::array<uint8_t, 8> newSpanId() {
  std::array<uint8_t, 8> id{};
  uint64_t v;
  do v = generator().next();
  while (v == 0);
  putBig(id.data(), v);
  return id;
}

// --- Span

Span::Span(SpanData data, std::shared_ptr<SpanProcessor> processor)
    : context_(data.context), kind_(data.kind), data_(std::move(data)), processor_(std::move(processor)) {}

Span::~Span() {
  end();
}

bool Span::isRecording() const {
  std::lock_guard lock(mu_);
  return !ended_;
}

void Span::setName(std::string name) {
  std::lock_guard lock(mu_);
  if (!ended_) data_.name = std::move(name);
}

// Keys stay unique: a repeated key replaces its value in place. After the end the call is ignored,
// since data_ has been moved away.
void Span::setAttribute(std::string key, AttrValue value) {
  std::lock_guard lock(mu_);
  if (ended_) return;
  for (auto& kv : data_.attributes) {
    if (kv.key == key) {
      kv.value = std::move(value);
      return;
    }
  }
  data_.attributes.push_back({std::move(key), std::move(value)});
}

// Error "timeout" followed by Error without text keeps "timeout", while Error "a" then Error "b"
// keeps "b". A later Ok clears the message and then blocks every further change.
void Span::setStatus(StatusCode code, std::string description) {
  std::lock_guard lock(mu_);
  if (ended_) return;
  // Ok is final; an error description is kept only with the error status, and a later error without a
  // description (the server's 5xx) does not erase the cause noted first (a recovered fault).
  if (data_.status == StatusCode::Ok) return;
  if (code == StatusCode::Error && data_.status == StatusCode::Error && description.empty()) return;
  data_.status = code;
  data_.statusMessage = code == StatusCode::Error ? std::move(description) : std::string{};
}

// Only adds an event stamped with the current time; the span's status is left to setStatus.
void Span::recordError(std::string_view text, std::string_view stack) {
  std::lock_guard lock(mu_);
  if (ended_) return;
  SpanEvent ev{"exception", nowUnixNano(), {{"exception.message", std::string(text)}}};
  if (!stack.empty()) ev.attributes.push_back({"exception.stacktrace", std::string(stack)});
  data_.events.push_back(std::move(ev));
}

// Setting ended_ and moving data_ out under one lock lets exactly one caller deliver the span. The
// processor is called after the lock is released, so its work does not hold up other users of the
// span.
void Span::end() {
  SpanData done;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    data_.endUnixNano = nowUnixNano();
    done = std::move(data_);
  }
  if (processor_) processor_->onEnd(std::move(done));
}

// --- batching

namespace {

// A non-negative integer setting; the default when unset or unusable.
int64_t envInt(const char* name, int64_t fallback) {
  std::string v = getenv(name);
  if (v.empty()) return fallback;
  char* end = nullptr;
  long long n = std::strtoll(v.c_str(), &end, 10);
  // The whole text must be a number: "5000" gives 5000, while "5s" and "-5" give the fallback.
  // Zero passes and is dealt with by batchFromEnv.
  if (end == v.c_str() || *end != '\0' || n < 0) return fallback;
  return n;
}

BatchConfig batchFromEnv(const char* prefix, BatchConfig c) {
  std::string p = prefix;
  c.maxQueueSize = static_cast<size_t>(envInt((p + "MAX_QUEUE_SIZE").c_str(), c.maxQueueSize));
  c.scheduleDelay =
      std::chrono::milliseconds(envInt((p + "SCHEDULE_DELAY").c_str(), c.scheduleDelay.count()));
  c.maxExportBatchSize =
      static_cast<size_t>(envInt((p + "MAX_EXPORT_BATCH_SIZE").c_str(), c.maxExportBatchSize));
  c.exportTimeout =
      std::chrono::milliseconds(envInt((p + "EXPORT_TIMEOUT").c_str(), c.exportTimeout.count()));
  // The queue size is settled first because it caps the batch size: a queue of 100 with a batch of
  // 512 gives batches of 100. A larger batch could never fill, and a batch size of 0 would keep
  // the worker looping without taking anything off the queue.
  if (c.maxQueueSize == 0) c.maxQueueSize = 2048;
  if (c.maxExportBatchSize == 0 || c.maxExportBatchSize > c.maxQueueSize)
    c.maxExportBatchSize = c.maxQueueSize;
  // With no delay the timer would be due at every pass and the thread would spin.
  if (c.scheduleDelay.count() == 0) c.scheduleDelay = std::chrono::milliseconds(1);
  return c;
}

}  // namespace

BatchConfig BatchConfig::spansFromEnv() {
  return batchFromEnv("OTEL_BSP_", BatchConfig{});
}

BatchConfig BatchConfig::logsFromEnv() {
  return batchFromEnv("OTEL_BLRP_", BatchConfig{2048, std::chrono::milliseconds(1000), 512,
                                                std::chrono::milliseconds(30000)});
}

template <class T>
BatchWorker<T>::BatchWorker(BatchConfig config, ExportFn exportFn, std::string what)
    : config_(config), export_(std::move(exportFn)), what_(std::move(what)) {
  // Started in the body, once every other member is initialized, because run uses them at once.
  thread_ = std::thread([this] { run(); });
}

template <class T>
BatchWorker<T>::~BatchWorker() {
  {
    // Unlike shutdown, this discards what is queued. The join still waits for an export in
    // progress to return.
    std::lock_guard lock(mu_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

template <class T>
void BatchWorker<T>::push(T item) {
  bool full;
  {
    std::lock_guard lock(mu_);
    if (stopping_ || queue_.size() >= config_.maxQueueSize) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    queue_.push_back(std::move(item));
    // Equality wakes the worker once as the batch fills, not on each push after it. Nothing is
    // missed, since the worker checks the size itself before sleeping.
    full = queue_.size() == config_.maxExportBatchSize;
  }
  if (full) wake_.notify_one();
}

// Holds mu_ throughout except while exporting or reporting an error, so producers can keep pushing
// during a slow export.
template <class T>
void BatchWorker<T>::run() {
  std::unique_lock lock(mu_);
  auto nextTimer = std::chrono::steady_clock::now() + config_.scheduleDelay;
  while (true) {
    // The condition is tested before sleeping, so a flush or a full batch that arrived during an
    // export is handled without another notification.
    wake_.wait_until(lock, nextTimer, [&] {
      return stopping_ || flushRequested_ != flushDone_ || queue_.size() >= config_.maxExportBatchSize;
    });
    bool timer = std::chrono::steady_clock::now() >= nextTimer;
    // A snapshot: with 3 requested and 2 done this round completes 3. A fourth request made during
    // an export leaves the counters unequal and starts another round.
    uint64_t flushTarget = flushRequested_;
    bool drainAll = stopping_ || flushTarget != flushDone_;
    // A full batch, the timer, a flush or the stop: export until the reason is used up.
    while (!queue_.empty() && (drainAll || timer || queue_.size() >= config_.maxExportBatchSize)) {
      auto deadline = std::chrono::steady_clock::now() + config_.exportTimeout;
      if (stopping_) {
        // Checked before each batch; once the time is up the rest is discarded and stopCutShort_
        // makes shutdown report it.
        if (std::chrono::steady_clock::now() >= stopDeadline_) {
          queue_.clear();
          stopCutShort_ = true;
          break;
        }
        // With a 30 s export timeout and the stop deadline 5 s away, the export gets 5 s.
        deadline = std::min(deadline, stopDeadline_);
      }
      size_t n = std::min(queue_.size(), config_.maxExportBatchSize);
      std::vector<T> batch;
      batch.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      // With 700 items at a tick and batches of 512, 512 are exported and 188 wait.
      timer = false;  // one batch per tick unless more full batches are waiting
      lock.unlock();
      Error err = export_(batch, deadline);
      if (err) reportError(err);
      lock.lock();
    }
    uint64_t dropped = dropped_.load();
    if (dropped != droppedReported_) {
      // Only the losses since the last report: 10 reported and 14 counted gives 4.
      uint64_t lost = dropped - droppedReported_;
      droppedReported_ = dropped;
      lock.unlock();
      reportError(Error::fromText(std::to_string(lost) + " " + what_ + " dropped: queue full"));
      lock.lock();
    }
    // Marked done only after the exports above, whether or not they succeeded; their errors went
    // to reportError.
    if (flushTarget != flushDone_) {
      flushDone_ = flushTarget;
      flushed_.notify_all();
    }
    if (stopping_ || stopped_) {
      stopped_ = true;
      flushed_.notify_all();
      return;
    }
    // Counted from now, not from the missed tick, so a long export is not followed by a burst of
    // overdue ticks.
    if (std::chrono::steady_clock::now() >= nextTimer)
      nextTimer = std::chrono::steady_clock::now() + config_.scheduleDelay;
  }
}

template <class T>
Error BatchWorker<T>::forceFlush(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  if (stopped_) return {};
  // Each caller waits for its own number, so one round can satisfy several callers. After a
  // timeout the request still stands and the worker goes on to serve it.
  uint64_t target = ++flushRequested_;
  wake_.notify_one();
  if (!flushed_.wait_until(lock, deadline, [&] { return flushDone_ >= target || stopped_; }))
    return Error::fromText("flush of " + what_ + " timed out");
  return {};
}

template <class T>
Error BatchWorker<T>::shutdown(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // The first call fixes the deadline for the exports; a later call only waits, up to its own
  // deadline.
  if (!stopping_) {
    stopping_ = true;
    stopDeadline_ = deadline;
    wake_.notify_one();
  }
  bool done = flushed_.wait_until(lock, deadline, [&] { return stopped_; });
  if (!done || stopCutShort_) {
    // The exporter is past the deadline: its own export timeout ends it; the caller does not wait for it.
    queue_.clear();
    // The thread is not joined on this path; the destructor does that.
    return Error::fromText("shutdown of " + what_ + " timed out");
  }
  lock.unlock();
  if (thread_.joinable()) thread_.join();
  return {};
}

// The member definitions live in this source file, so each item type needs an instantiation here
// to link.
template class BatchWorker<SpanData>;
template class BatchWorker<LogData>;

BatchSpanProcessor::BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchConfig config)
    : exporter_(std::move(exporter)),
      worker_(
          config,
          [exp = exporter_.get()](std::vector<SpanData>& batch,
                                  std::chrono::steady_clock::time_point deadline) {
            // The raw pointer stays valid because exporter_ is declared before worker_: the worker
            // is destroyed, and its thread joined, first.
            return exp->exportSpans(batch, deadline);
          },
          "spans") {}

// The worker stops first, while the exporter can still take batches. The exporter is shut down
// even if that fails, and the worker's error takes precedence.
Error BatchSpanProcessor::shutdown(std::chrono::steady_clock::time_point deadline) {
  Error err = worker_.shutdown(deadline);
  Error exportErr = exporter_->shutdown(deadline);
  return err ? err : exportErr;
}

// --- Resource

void Resource::set(std::string key, AttrValue value) {
  for (auto& kv : attributes) {
    if (kv.key == key) {
      kv.value = std::move(value);
      return;
    }
  }
  attributes.push_back({std::move(key), std::move(value)});
}

// The pointer refers into the attributes and may dangle once they are changed.
const AttrValue* Resource::find(std::string_view key) const {
  for (const auto& kv : attributes)
    if (kv.key == key) return &kv.value;
  return nullptr;
}

Resource Resource::merged(const Resource& other) const {
  Resource out = *this;
  for (const auto& kv : other.attributes) out.set(kv.key, kv.value);
  return out;
}

namespace {

std::string executableName() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  // readlink writes no terminating zero, so the length comes from its result.
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// For "a=1, b=x%20y,c" this sets a to "1" and b to "x y", and lists c as skipped. Only values are
// percent-decoded, and a later duplicate key replaces the earlier one.
EnvironmentResource environmentResource() {
  EnvironmentResource out;
  // Owns the text that the views in the loop point into.
  const std::string holder = getenv("OTEL_RESOURCE_ATTRIBUTES");
  std::string_view list = holder;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view pair = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (trimSpace(pair).empty()) continue;
    // Splits at the first '=', so "k=a=b" gives the value "a=b".
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      out.skipped.push_back({std::string(trimSpace(pair)), "no '=' between key and value"});
      continue;
    }
    std::string_view key = trimSpace(pair.substr(0, eq));
    if (key.empty()) {
      out.skipped.push_back({std::string(trimSpace(pair)), "no key before '='"});
      continue;
    }
    std::string_view raw = trimSpace(pair.substr(eq + 1));
    auto decoded = boost::urls::make_pct_string_view(raw);
    if (!decoded) {
      out.skipped.push_back({std::string(key), "the value is not valid percent-encoding"});
      continue;
    }
    std::string value;
    decoded->decode({}, boost::urls::string_token::assign_to(value));
    out.resource.set(std::string(key), value);
  }
  // Applied last, so it wins over a service.name in the list.
  std::string name = getenv("OTEL_SERVICE_NAME");
  if (!name.empty()) out.resource.set("service.name", name);
  return out;
}

Resource defaultResource() {
  Resource r;
  r.set("service.name", "unknown_service:" + executableName());
  r.set("telemetry.sdk.language", "cpp");
  r.set("telemetry.sdk.name", "basquin-telemetry");
  r.set("telemetry.sdk.version", "1.0.0");
  // The environment goes over the defaults and can replace any of them.
  return r.merged(environmentResource().resource);
}

// --- TracerProvider

TracerProvider::TracerProvider(std::shared_ptr<SpanProcessor> processor, Resource resource)
    : processor_(std::move(processor)), resource_(std::make_shared<const Resource>(std::move(resource))) {}

// Returns null after shutdown, so callers must check. A child keeps its parent's trace ID and
// tracestate but gets its own span ID.
std::shared_ptr<Span> TracerProvider::startSpan(std::string name, SpanKind kind, const Context& parent) {
  if (shutdown_.load(std::memory_order_relaxed)) return nullptr;
  SpanData d;
  d.resource = resource_;
  if (parent.span.valid()) {
    d.context.traceId = parent.span.traceId;
    d.context.traceState = parent.span.traceState;
    d.parentSpanId = parent.span.spanId;
  } else {
    d.context.traceId = newTraceId();
  }
  d.context.spanId = newSpanId();
  d.context.flags = 0x01;  // every span is recorded and sampled; the exporter thins them
  d.name = std::move(name);
  d.kind = kind;
  d.startUnixNano = nowUnixNano();
  d.attributes.reserve(16);  // a server span's attributes, without growing the list as they are set
  return std::make_shared<Span>(std::move(d), processor_);
}

Error TracerProvider::shutdown(std::chrono::steady_clock::time_point deadline) {
  // Only the first call reaches the processor; later ones return success without waiting for it.
  if (shutdown_.exchange(true)) return {};
  return processor_->shutdown(deadline);
}

// --- process-wide state

namespace {
// Guards the error handler only; the provider pointer is read and replaced with the atomic
// shared_ptr functions.
std::mutex globalsMu;
std::shared_ptr<TracerProvider> globalProvider;
std::function<void(const Error&)> globalErrorHandler;
}  // namespace

void setTracerProvider(std::shared_ptr<TracerProvider> provider) {
  std::atomic_store(&globalProvider, std::move(provider));
}

std::shared_ptr<TracerProvider> tracerProvider() {
  return std::atomic_load(&globalProvider);
}

void setErrorHandler(std::function<void(const Error&)> handler) {
  std::lock_guard lock(globalsMu);
  globalErrorHandler = std::move(handler);
}

void reportError(const Error& err) {
  std::function<void(const Error&)> handler;
  {
    std::lock_guard lock(globalsMu);
    // Copied so the handler runs without the lock and may itself call setErrorHandler or
    // reportError.
    handler = globalErrorHandler;
  }
  if (handler) handler(err);
}

}  // namespace platform::telemetry
