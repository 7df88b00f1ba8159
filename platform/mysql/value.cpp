/*
 * Turns one stored column value into the C++ type a caller asked for, or into an errc::conversion
 * error that names the column. Row's get and scan arrive here through the read overloads; each
 * visits the value's variant and decides, per stored kind, whether the conversion is allowed. NULL
 * is an error in each overload, because Row deals with optional destinations before it calls them.
 * Narrower integers and float are read through the wide overloads, and Row then narrows the result
 * itself.
 */
#include "platform/mysql/value.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace platform::mysql::detail {
namespace {

// The column name is looked up without a bounds check, so i must be a valid index. Row::readInto
// tests it before it calls a read overload.
Error fail(const Row& row, size_t i, std::string_view type, std::string_view why) {
  return Error(errc::conversion,
               fmt::format("cannot read column {} (\"{}\") as {}: {}", i, row.column(i).name, type, why));
}

// The whole text has to be the number: "12" passes, while "12ab", an empty string and a value too
// large for T fail. from_chars refuses a leading plus sign, so it is taken off first for unsigned
// targets. The value in out has a meaning only when this returns true.
template <class T>
bool parseNumber(std::string_view s, T& out) {
  if (s.empty()) return false;
  if constexpr (std::is_unsigned_v<T>) {
    if (s.front() == '+') s.remove_prefix(1);
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

std::string quoted(const std::string& s) {
  return s.size() <= 40 ? fmt::format("\"{}\"", s) : fmt::format("\"{}...\"", s.substr(0, 40));
}

}  // namespace

Error outOfRange(const Row& row, size_t i, std::string_view type) {
  return fail(row, i, type, "value out of range");
}

Error countMismatch(size_t wanted, size_t have) {
  return Error(errc::arguments, fmt::format("scan: {} destinations for {} columns", wanted, have));
}

Error read(const Row& row, size_t i, int64_t& out) {
  constexpr std::string_view type = "a signed integer";
  return std::visit(
      [&](const auto& v) -> Error {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return fail(row, i, type, "value is NULL");
        } else if constexpr (std::is_same_v<V, int64_t>) {
          out = v;
          return {};
        } else if constexpr (std::is_same_v<V, uint64_t>) {
          // Tested before the cast, since a value of 2^63 or more would come out negative.
          if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return outOfRange(row, i, type);
          out = static_cast<int64_t>(v);
          return {};
        } else if constexpr (std::is_same_v<V, double>) {
          // NaN fails the first comparison because it equals nothing, itself included. The bounds
          // lie just inside the int64_t range (about 9.22e18), so the cast cannot overflow. 3.0
          // gives 3, while 3.5 is an error.
          if (!(std::trunc(v) == v && v >= -9.2e18 && v <= 9.2e18))
            return fail(row, i, type, fmt::format("{} is not a whole number in range", v));
          out = static_cast<int64_t>(v);
          return {};
        } else {
          if (!parseNumber(v, out)) return fail(row, i, type, fmt::format("{} is not an integer", quoted(v)));
          return {};
        }
      },
      row[i]);
}

Error read(const Row& row, size_t i, uint64_t& out) {
  constexpr std::string_view type = "an unsigned integer";
  return std::visit(
      [&](const auto& v) -> Error {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return fail(row, i, type, "value is NULL");
        } else if constexpr (std::is_same_v<V, int64_t>) {
          if (v < 0) return outOfRange(row, i, type);
          out = static_cast<uint64_t>(v);
          return {};
        } else if constexpr (std::is_same_v<V, uint64_t>) {
          out = v;
          return {};
        } else if constexpr (std::is_same_v<V, double>) {
          // The upper bound lies just below 2^64 (about 1.84e19), again to keep the cast defined.
          // Negative zero passes and gives 0.
          if (!(std::trunc(v) == v && v >= 0 && v <= 1.8e19))
            return fail(row, i, type, fmt::format("{} is not a whole number in range", v));
          out = static_cast<uint64_t>(v);
          return {};
        } else {
          if (!parseNumber(v, out)) return fail(row, i, type, fmt::format("{} is not an integer", quoted(v)));
          return {};
        }
      },
      row[i]);
}

Error read(const Row& row, size_t i, double& out) {
  constexpr std::string_view type = "a real number";
  return std::visit(
      [&](const auto& v) -> Error {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return fail(row, i, type, "value is NULL");
        } else if constexpr (std::is_same_v<V, std::string>) {
          // Decimal columns are stored as text, so "12.50" is parsed here into 12.5.
          if (!parseNumber(v, out)) return fail(row, i, type, fmt::format("{} is not a number", quoted(v)));
          return {};
        } else {
          // An integer beyond 2^53 may be rounded to a nearby double, and no error reports it.
          out = static_cast<double>(v);
          return {};
        }
      },
      row[i]);
}

Error read(const Row& row, size_t i, bool& out) {
  constexpr std::string_view type = "a boolean";
  return std::visit(
      [&](const auto& v) -> Error {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return fail(row, i, type, "value is NULL");
        } else if constexpr (std::is_same_v<V, int64_t> || std::is_same_v<V, uint64_t>) {
          out = v != 0;
          return {};
        } else if constexpr (std::is_same_v<V, double>) {
          return fail(row, i, type, "value is a real number");
        } else {
          // BIT(1) columns arrive as one raw byte.
          if (v.size() == 1 && (v[0] == '\0' || v[0] == '\1')) {
            out = v[0] == '\1';
            return {};
          }
          // The digit "0" is byte 48, not a zero byte, so it misses the raw-byte test and is
          // parsed here. "2" and "-1" both read as true.
          int64_t n = 0;
          if (parseNumber(std::string_view(v), n)) {
            out = n != 0;
            return {};
          }
          // Just these two spellings of each word count; "True" or an empty string falls through
          // to the error.
          if (v == "true" || v == "TRUE") {
            out = true;
            return {};
          }
          if (v == "false" || v == "FALSE") {
            out = false;
            return {};
          }
          return fail(row, i, type, fmt::format("{} is not a boolean", quoted(v)));
        }
      },
      row[i]);
}

Error read(const Row& row, size_t i, std::string& out) {
  return std::visit(
      [&](const auto& v) -> Error {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return fail(row, i, "text", "value is NULL");
        } else if constexpr (std::is_same_v<V, std::string>) {
          out = v;
          return {};
        } else {
          // Only the three number kinds reach this branch, so NULL is the one failure when reading
          // text.
          out = fmt::format("{}", v);
          return {};
        }
      },
      row[i]);
}

}  // namespace platform::mysql::detail
