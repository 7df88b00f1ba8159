// Durations written the way operators read them in logs: "12ms", "1.234s", "1m30s", "0s".
#pragma once

#include <chrono>
#include <string>

#include <fmt/format.h>

namespace platform {

std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace platform

template <class Rep, class Period>
struct fmt::formatter<std::chrono::duration<Rep, Period>> : fmt::formatter<std::string_view> {
  auto format(std::chrono::duration<Rep, Period> d, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(
        platform::formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d)), ctx);
  }
};
