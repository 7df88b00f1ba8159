// For a line that can repeat on every request: let it through at most once per interval, and count the
// occurrences in between so the line that does go out can say how many there were.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace platform::log {

class Throttle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Throttle(Clock::duration interval) : interval_(interval) {}

  // Counts one occurrence. When a line is due (the first occurrence, or the interval has passed since the
  // last line) gives the number of occurrences since the last line, this one included; otherwise nothing.
  std::optional<uint64_t> note(Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mu_);
    ++count_;
    if (last_ && now - *last_ < interval_) return std::nullopt;
    last_ = now;
    return std::exchange(count_, 0);
  }

  // Forgets the last line and the count.
  void reset() {
    std::lock_guard lock(mu_);
    last_.reset();
    count_ = 0;
  }

 private:
  const Clock::duration interval_;
  std::mutex mu_;
  std::optional<Clock::time_point> last_;
  uint64_t count_ = 0;
};

}  // namespace platform::log
