// Byte sinks for log lines: a file descriptor, a size-rotating file, a tee, and a buffered sink that moves
// the writing off the caller's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/core/error.hpp"

namespace platform::log {

class Sink {
 public:
  virtual ~Sink() = default;
  // Writes whole lines; a batch may hold several.
  virtual platform::Error write(std::string_view lines) = 0;
};

class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  platform::Error write(std::string_view lines) override;

 private:
  int fd_;
};

// Writes to each sink in order. A sink that fails does not keep the batch from the others (a log folder
// that cannot be written must not silence standard output); the first failure is given back.
class TeeSink : public Sink {
 public:
  explicit TeeSink(std::vector<std::shared_ptr<Sink>> sinks) : sinks_(std::move(sinks)) {}
  platform::Error write(std::string_view lines) override;

 private:
  std::vector<std::shared_ptr<Sink>> sinks_;
};

// A log file that is rotated before a write would take it past maxBytes: the current file is renamed to
// name-<UTC time>.ext (2025-03-01T14-05-09.123) and a new one opened; rotated copies beyond maxBackups or
// older than maxAge are deleted. The directory is made on the first write.
class RotatingFile : public Sink {
 public:
  RotatingFile(std::filesystem::path path, uint64_t maxBytes, size_t maxBackups, std::chrono::hours maxAge);
  ~RotatingFile() override;
  platform::Error write(std::string_view lines) override;

  const std::filesystem::path& path() const { return path_; }

 private:
  platform::Error writeChunk(std::string_view chunk);
  platform::Error openExistingOrNew(size_t incoming);
  platform::Error openNew();
  platform::Error rotate();
  void removeOldBackups();

  std::filesystem::path path_;
  uint64_t maxBytes_;
  size_t maxBackups_;
  std::chrono::hours maxAge_;
  std::mutex mutex_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// What a BufferedSink says about lines it had to drop: once when it starts dropping (resumed false, the
// bytes still queued), and once more when it takes lines again (resumed true, what was dropped).
struct DropNotice {
  bool resumed = false;
  uint64_t records = 0;  // lines dropped
  uint64_t bytes = 0;    // bytes dropped, or queued when the dropping starts
};
// Renders a notice as whole lines in the format of the lines around it.
using DropNoticeRenderer = std::function<std::string(const DropNotice&)>;

// Hands lines to a background thread that writes them in batches to the inner sink, so a request never
// waits on a disk or on a slow reader of a pipe. When more than maxPending bytes are queued the inner sink
// is not keeping up: new lines are dropped and counted rather than making the writer wait, and the loss is
// told in the stream itself through the renderer. flush() waits until everything queued is written, so
// nothing accepted is lost at exit, but no longer than its limit: an output nobody reads must not hold up
// the exit for ever.
class BufferedSink : public Sink {
 public:
  explicit BufferedSink(std::shared_ptr<Sink> inner, size_t maxPending = 8u << 20,
                        DropNoticeRenderer renderNotice = {});
  ~BufferedSink() override;
  platform::Error write(std::string_view lines) override;
  // False when the limit passed with lines still unwritten.
  bool flush(std::chrono::steady_clock::duration limit = std::chrono::seconds(2));
  // Lines dropped since the sink was made.
  uint64_t droppedRecords() const;

 private:
  void run();

  std::shared_ptr<Sink> inner_;
  size_t maxPending_;
  DropNoticeRenderer renderNotice_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::string pending_;
  bool writing_ = false;
  bool workerWaiting_ = false;
  bool stop_ = false;
  DropNotice dropping_;  // the loss not yet reported as over; records == 0 while nothing is dropped
  uint64_t droppedTotal_ = 0;
  std::thread worker_;
};

}  // namespace platform::log
