// Durations written the way operators read them in logs: "12ms", "1.234s", "1m30s", "0s"; and read back
// from settings in the same form.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/core/error.hpp"

#include <fmt/format.h>

namespace platform {

std::string formatDuration(std::chrono::nanoseconds d);
// "1m30s", "500ms", "2.5s", "0" (units ns, us, µs, ms, s, m, h); no sign, at most about 31 years.
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

}  // namespace platform

template <class Rep, class Period>
struct fmt::formatter<std::chrono::duration<Rep, Period>> : fmt::formatter<std::string_view> {
  auto format(std::chrono::duration<Rep, Period> d, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(
        platform::formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d)), ctx);
  }
};
