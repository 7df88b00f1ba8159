/*
 * Carries finished log lines to their outputs. BufferedSink::write only appends to a queue under a
 * mutex; its worker thread swaps the queue out and writes it to the inner sink with the mutex
 * released, so callers do not wait for the output. RotatingFile splits a batch at line ends, and
 * opens, renames and prunes files as the size limit demands, all under its own mutex. Its private
 * methods rely on write holding that mutex, and on fd_ being -1 whenever no file is open.
 */
#include "platform/log/sink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

#include <fmt/format.h>

namespace platform::log {
namespace fs = std::filesystem;

namespace {

// Reads errno, so it must be called straight after the failed system call, before anything else
// can change it.
platform::Error errnoError(std::string_view what) {
  return platform::Error(boost::system::error_code(errno, boost::system::system_category())).wrap(what);
}

platform::Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError("write");
    }
    // write may take only part of the data: if 60 of 100 bytes go out, the loop comes round with
    // the other 40. A call interrupted by a signal is simply repeated.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Used both to name backups and to read their names back; a change here makes existing backups
// unrecognisable to removeOldBackups.
constexpr std::string_view kBackupTimeFormat = "%Y-%m-%dT%H-%M-%S";

std::string backupTimestamp(std::chrono::system_clock::time_point now) {
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, std::string(kBackupTimeFormat).c_str(), &tm);
  // Padded to three digits below, because backupTime accepts a name only with a dot and three
  // characters after the seconds.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return fmt::format("{}.{:03}", buf, ms);
}

// Reads the time out of "name-2025-03-01T14-05-09.123.ext"; nothing when the name is not a backup.
std::optional<std::chrono::system_clock::time_point> backupTime(const std::string& file,
                                                                const std::string& prefix,
                                                                const std::string& ext) {
  // The length test keeps prefix and extension from overlapping and leaves at least one character
  // for the stamp, so the subtraction below cannot wrap.
  if (file.size() <= prefix.size() + ext.size() || !file.starts_with(prefix) || !file.ends_with(ext))
    return std::nullopt;
  std::string stamp = file.substr(prefix.size(), file.size() - prefix.size() - ext.size());
  std::tm tm{};
  const char* rest = strptime(stamp.c_str(), std::string(kBackupTimeFormat).c_str(), &tm);
  if (rest == nullptr || rest[0] != '.' || std::strlen(rest) != 4) return std::nullopt;
  int ms = std::atoi(rest + 1);
  // timegm reads the fields as UTC, matching the gmtime_r that wrote them; mktime would shift the
  // age by the local offset.
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
}

}  // namespace

platform::Error FdSink::write(std::string_view lines) {
  return writeAll(fd_, lines);
}

platform::Error TeeSink::write(std::string_view lines) {
  platform::Error first;
  for (auto& s : sinks_) {
    auto err = s->write(lines);
    if (err && !first) first = std::move(err);
  }
  return first;
}

RotatingFile::RotatingFile(fs::path path, uint64_t maxBytes, size_t maxBackups, std::chrono::hours maxAge)
    : path_(std::move(path)), maxBytes_(maxBytes), maxBackups_(maxBackups), maxAge_(maxAge) {}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

platform::Error RotatingFile::write(std::string_view lines) {
  std::lock_guard lock(mutex_);
  // Rotation happens between lines: split the batch where the next line would not fit.
  while (!lines.empty()) {
    size_t take = 0;
    // Guards the unsigned subtraction from wrapping. With a limit of 100, size_ at 70 and three
    // lines of 20 bytes, room is 30: the first line goes alone, the second exceeds the 10 left and
    // rotates, and the third then fits the new file.
    uint64_t room = maxBytes_ > size_ ? maxBytes_ - size_ : 0;
    while (take < lines.size()) {
      size_t nl = lines.find('\n', take);
      size_t end = nl == std::string_view::npos ? lines.size() : nl + 1;
      if (take > 0 && end > room) break;
      take = end;
      if (end > room) break;  // a first line that does not fit goes alone (and rotates first)
    }
    if (auto err = writeChunk(lines.substr(0, take))) return err;
    lines.remove_prefix(take);
  }
  return {};
}

platform::Error RotatingFile::writeChunk(std::string_view chunk) {
  // Refused before any file is touched, since even an empty file could not hold it and rotating
  // would not help.
  if (chunk.size() > maxBytes_)
    return platform::Error::fromText(
        fmt::format("write length {} exceeds maximum file size {}", chunk.size(), maxBytes_));
  // True on the first write, and again after a rotation that failed once the old file was closed,
  // so the next write tries to open the file anew.
  if (fd_ < 0) {
    if (auto err = openExistingOrNew(chunk.size())) return err;
  }
  if (size_ + chunk.size() > maxBytes_) {
    if (auto err = rotate()) return err;
  }
  auto err = writeAll(fd_, chunk);
  if (!err) size_ += chunk.size();
  return err;
}

platform::Error RotatingFile::openExistingOrNew(size_t incoming) {
  std::error_code ec;
  fs::create_directories(path_.parent_path(), ec);
  if (ec) return platform::Error(ec, fmt::format("can't make directories for new logfile: {}", ec.message()));
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return openNew();
  // The incoming bytes count too, so a file left nearly full by an earlier run is rotated at once
  // instead of being opened and then rotated.
  if (static_cast<uint64_t>(st.st_size) + incoming > maxBytes_) return rotate();
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return openNew();
  fd_ = fd;
  size_ = static_cast<uint64_t>(st.st_size);
  return {};
}

// Expects fd_ to be -1: a descriptor still open would be overwritten and never closed. O_TRUNC
// empties a file already at the path, which is why rotate renames the old one first.
platform::Error RotatingFile::openNew() {
  std::error_code ec;
  fs::create_directories(path_.parent_path(), ec);
  if (ec) return platform::Error(ec, fmt::format("can't make directories for new logfile: {}", ec.message()));
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return errnoError("can't open new logfile");
  fd_ = fd;
  size_ = 0;
  return {};
}

platform::Error RotatingFile::rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Reset at once, so that if a later step fails the destructor does not close the descriptor a
    // second time.
    fd_ = -1;
  }
  // The file may have been removed from outside while it was open; then there is nothing to rename
  // and a new one is simply made.
  if (fs::exists(path_)) {
    fs::path backup = path_.parent_path() /
                      (path_.stem().string() + "-" + backupTimestamp(std::chrono::system_clock::now()) +
                       path_.extension().string());
    std::error_code ec;
    fs::rename(path_, backup, ec);
    if (ec) return platform::Error(ec, fmt::format("can't rename log file: {}", ec.message()));
  }
  auto err = openNew();
  if (!err) removeOldBackups();
  return err;
}

void RotatingFile::removeOldBackups() {
  std::string prefix = path_.stem().string() + "-";
  std::string ext = path_.extension().string();
  std::vector<std::pair<std::chrono::system_clock::time_point, fs::path>> backups;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(path_.parent_path(), ec)) {
    if (auto t = backupTime(entry.path().filename().string(), prefix, ext))
      backups.emplace_back(*t, entry.path());
  }
  // Newest first, so an index equals the number of newer backups: with maxBackups_ at 3 and five
  // backups, indexes 3 and 4 are deleted. Either limit alone is enough to delete a copy.
  std::sort(backups.begin(), backups.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  auto cutoff = std::chrono::system_clock::now() - maxAge_;
  for (size_t i = 0; i < backups.size(); ++i) {
    if (i >= maxBackups_ || backups[i].first < cutoff) fs::remove(backups[i].second, ec);
  }
}

// The thread starts inside the initialiser list and uses the mutex, the conditions and the queue
// at once, so worker_ must stay the last member declared.
BufferedSink::BufferedSink(std::shared_ptr<Sink> inner, size_t maxPending, DropNoticeRenderer renderNotice)
    : inner_(std::move(inner)),
      maxPending_(maxPending),
      renderNotice_(std::move(renderNotice)),
      worker_([this] { run(); }) {}

BufferedSink::~BufferedSink() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so the worker cannot miss it between testing its condition and going to
    // sleep. The join then lasts until run has written what is still queued.
    stop_ = true;
  }
  wake_.notify_one();
  worker_.join();
}

platform::Error BufferedSink::write(std::string_view lines) {
  bool notify;
  {
    std::lock_guard lock(mutex_);
    if (pending_.size() >= maxPending_) {
      // The inner sink is stalled (a full disk, a pipe nobody reads): waiting here would stall every
      // request that logs, so the lines go, counted.
      bool first = dropping_.records == 0;
      // Records are counted by their newlines; a batch without one counts as a single record, so
      // records cannot stay 0 while lines are being dropped.
      auto n = static_cast<uint64_t>(std::count(lines.begin(), lines.end(), '\n'));
      dropping_.records += n == 0 ? 1 : n;
      dropping_.bytes += lines.size();
      droppedTotal_ += n == 0 ? 1 : n;
      // Said once, past the limit by one line, where the gap begins.
      if (first && renderNotice_) pending_ += renderNotice_(DropNotice{false, 0, pending_.size()});
      return {};
    }
    if (dropping_.records != 0) {
      // Queued ahead of the new lines, so the notice stands where the gap ends. The renderer runs
      // with mutex_ held and must not write to this sink, or it would deadlock.
      if (renderNotice_) pending_ += renderNotice_(DropNotice{true, dropping_.records, dropping_.bytes});
      dropping_ = DropNotice{};
    }
    // The limit is tested before appending, so one batch may pass it: with a limit of 100 and 99
    // bytes queued, 50 more are taken and the next write is dropped.
    pending_.append(lines);
    // A worker that is gathering or writing tests the queue again before it waits, so it needs no
    // wake; skipping the notify saves a system call under load.
    notify = workerWaiting_;
  }
  if (notify) wake_.notify_one();
  return {};
}

uint64_t BufferedSink::droppedRecords() const {
  std::lock_guard lock(mutex_);
  return droppedTotal_;
}

bool BufferedSink::flush(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mutex_);
  // An empty queue is not enough: the worker may have swapped the batch out and still be writing
  // it, which writing_ shows.
  return drained_.wait_for(lock, limit, [&] { return pending_.empty() && !writing_; });
}

namespace {
constexpr size_t kGatherBytes = 64 * 1024;
// Under load the writer wakes once per gathering, and each wake costs the process context switches: 10 ms
// holds that to about a hundred wakes a second whatever the request rate, and a line still reaches its
// output long before anyone reading it would notice the wait.
constexpr auto kGatherTime = std::chrono::milliseconds(10);
}  // namespace

void BufferedSink::run() {
  std::string batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    workerWaiting_ = true;
    wake_.wait(lock, [&] { return stop_ || !pending_.empty(); });
    workerWaiting_ = false;
    // Ends only once the queue is empty, so lines accepted before the stop are still written.
    if (pending_.empty() && stop_) return;
    // Let a batch gather for a moment: one write of many lines costs what one line costs.
    if (!stop_ && pending_.size() < kGatherBytes) {
      // Unlocked during the sleep, or no writer could add to the batch that is meant to gather.
      lock.unlock();
      std::this_thread::sleep_for(kGatherTime);
      lock.lock();
    }
    batch.clear();
    // Hands the cleared buffer of the last batch back to the writers, so both strings keep their
    // capacity and the lock is held only for a swap.
    batch.swap(pending_);
    // Set before the lock is released; otherwise flush could find the queue empty and report
    // success with this batch unwritten.
    writing_ = true;
    lock.unlock();
    (void)inner_->write(batch);  // failures have nowhere to be reported
    lock.lock();
    writing_ = false;
    drained_.notify_all();
  }
}

}  // namespace platform::log
