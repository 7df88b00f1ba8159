/*
 * Converts between nanosecond counts and text with units. Formatting stays in integer arithmetic
 * so no digit is lost, while parsing adds up number-and-unit pairs as doubles and rounds once at
 * the end. A negative duration can be written but not read back, because the parser takes no sign.
 */
#include "platform/core/duration.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace platform {
namespace {

// Writes v / 10^prec with trailing fractional zeros (and a bare point) removed.
std::string fixedPoint(uint64_t v, int prec) {
  std::string digits = std::to_string(v);
  if (prec == 0) return digits;
  // Zeros are added until one digit is left for the whole part: v = 5 with prec = 3 becomes 0005,
  // then 0.005.
  if (static_cast<int>(digits.size()) <= prec) digits.insert(0, prec - digits.size() + 1, '0');
  std::string whole = digits.substr(0, digits.size() - prec);
  std::string frac = digits.substr(digits.size() - prec);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return frac.empty() ? whole : whole + "." + frac;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  std::string sign = ns < 0 ? "-" : "";
  // Negating the lowest int64_t would overflow, so one is added before the negation and again
  // after the cast to unsigned.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (u == 0) return "0s";
  if (u < 1'000) return sign + std::to_string(u) + "ns";
  if (u < 1'000'000) return sign + fixedPoint(u, 3) + "µs";
  if (u < 1'000'000'000) return sign + fixedPoint(u, 6) + "ms";
  std::string out = sign;
  uint64_t hours = u / 3'600'000'000'000ULL;
  u %= 3'600'000'000'000ULL;
  uint64_t minutes = u / 60'000'000'000ULL;
  u %= 60'000'000'000ULL;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Once there are hours, minutes are written even when zero: 3600 seconds gives 1h0m0s.
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  return out + fixedPoint(u, 9) + "s";
}

Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  auto bad = [&] {
    return Result<std::chrono::nanoseconds>{{},
                                            Error::fromText(fmt::format("invalid duration \"{}\"", text))};
  };
  if (text == "0") return {std::chrono::nanoseconds(0), {}};
  if (text.empty()) return bad();
  std::string_view s = text;
  double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    if (i == 0) return bad();
    double number = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + i, number);
    // from_chars stops at a second point, so 1.2.3s is refused here instead of being read as 1.2.
    if (ec != std::errc() || end != s.data() + i) return bad();
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && !(std::isdigit(static_cast<unsigned char>(s[u])) || s[u] == '.')) ++u;
    // A number with nothing after it leaves the unit empty and is refused below; only the exact
    // text 0 may go without one.
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    double scale = 0;
    if (unit == "ns")
      scale = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      scale = 1e3;
    else if (unit == "ms")
      scale = 1e6;
    else if (unit == "s")
      scale = 1e9;
    else if (unit == "m")
      scale = 60e9;
    else if (unit == "h")
      scale = 3600e9;
    else
      return bad();
    // Pairs may come in any order and may repeat; 1m30s adds 60e9 and 30e9.
    total += number * scale;
  }
  // Checked before the conversion, since llround has no defined result for a value outside its
  // range.
  if (!std::isfinite(total) || total > 1e18) return bad();
  return {std::chrono::nanoseconds(static_cast<int64_t>(std::llround(total))), {}};
}

}  // namespace platform
