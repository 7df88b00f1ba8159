// Statement parameters and result rows. Parameters are copied when a statement is submitted, so the
// caller's buffers may go away at once. Rows own their values; columns read as optional values (NULL is
// nullopt) or through typed getters whose failures are errc::conversion errors naming the column.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/core/error.hpp"
#include "platform/mysql/errors.hpp"

namespace platform::mysql {

// A byte string, sent as binary data rather than text.
struct Bytes {
  std::string data;
  Bytes() = default;
  explicit Bytes(std::string d) : data(std::move(d)) {}
  explicit Bytes(std::span<const uint8_t> d) : data(reinterpret_cast<const char*>(d.data()), d.size()) {}
  explicit Bytes(std::span<const std::byte> d) : data(reinterpret_cast<const char*>(d.data()), d.size()) {}
};

// One bound parameter; built from the C++ value by param().
struct Param {
  enum class Kind { null, int64, uint64, real, boolean, text, bytes };
  Kind kind = Kind::null;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string s;
};

inline Param param(std::nullopt_t) {
  return {};
}
inline Param param(std::nullptr_t) {
  return {};
}
inline Param param(bool v) {
  Param p;
  p.kind = Param::Kind::boolean;
  p.i = v ? 1 : 0;
  return p;
}
template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) Param param(T v) {
  Param p;
  if constexpr (std::is_signed_v<T>) {
    p.kind = Param::Kind::int64;
    p.i = v;
  } else {
    p.kind = Param::Kind::uint64;
    p.u = v;
  }
  return p;
}
template <std::floating_point T>
Param param(T v) {
  Param p;
  p.kind = Param::Kind::real;
  p.d = static_cast<double>(v);
  return p;
}
inline Param param(std::string_view v) {
  Param p;
  p.kind = Param::Kind::text;
  p.s = std::string(v);
  return p;
}
inline Param param(const std::string& v) {
  return param(std::string_view(v));
}
inline Param param(const char* v) {
  return v ? param(std::string_view(v)) : Param{};
}
inline Param param(const Bytes& v) {
  Param p;
  p.kind = Param::Kind::bytes;
  p.s = v.data;
  return p;
}
inline Param param(const Param& p) {
  return p;
}
template <class T>
Param param(const std::optional<T>& v) {
  return v ? param(*v) : Param{};
}

// What the server says a column holds, as far as reading it goes.
enum class ColumnType { integer, real, decimal, text, bytes, temporal, null };

struct Column {
  std::string name;
  ColumnType type = ColumnType::text;
  bool isUnsigned = false;
  bool nullable = true;
};

// A column value: NULL, a signed or unsigned integer, a real, or text/bytes. Decimal and date/time
// columns arrive as their text ("12.50", "2024-05-01 10:00:00").
using Value = std::variant<std::monostate, int64_t, uint64_t, double, std::string>;

class Row;

namespace detail {
Error read(const Row& row, size_t i, int64_t& out);
Error read(const Row& row, size_t i, uint64_t& out);
Error read(const Row& row, size_t i, double& out);
Error read(const Row& row, size_t i, bool& out);
Error read(const Row& row, size_t i, std::string& out);
Error outOfRange(const Row& row, size_t i, std::string_view type);
Error countMismatch(size_t wanted, size_t have);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

class Row {
 public:
  Row() = default;
  Row(std::shared_ptr<const std::vector<Column>> columns, std::vector<Value> values)
      : columns_(std::move(columns)), values_(std::move(values)) {}

  size_t size() const { return values_.size(); }
  const Column& column(size_t i) const { return (*columns_)[i]; }
  const Value& operator[](size_t i) const { return values_[i]; }
  bool isNull(size_t i) const { return std::holds_alternative<std::monostate>(values_[i]); }

  // Column i as T: any integer type (range-checked), bool (an integer, true when not 0), double,
  // std::string (numbers are formatted), or std::optional of one of them (NULL gives nullopt).
  template <class T>
  Result<T> get(size_t i) const {
    Result<T> r;
    r.err = readInto(i, r.value);
    return r;
  }

  // Reads the columns in order into the given variables; their count must match the row's.
  template <class... T>
  Error scan(T&... out) const {
    if (sizeof...(T) != size()) return detail::countMismatch(sizeof...(T), size());
    Error err;
    size_t i = 0;
    ((err ? void() : void(err = readInto(i++, out))), ...);
    return err;
  }

 private:
  template <class T>
  Error readInto(size_t i, T& out) const {
    if (i >= size()) return detail::countMismatch(i + 1, size());
    if constexpr (detail::IsOptional<T>::value) {
      if (isNull(i)) {
        out.reset();
        return {};
      }
      typename T::value_type v{};
      Error err = readInto(i, v);
      if (!err) out = std::move(v);
      return err;
    } else if constexpr (std::same_as<T, bool> || std::same_as<T, double> || std::same_as<T, std::string> ||
                         std::same_as<T, int64_t> || std::same_as<T, uint64_t>) {
      return detail::read(*this, i, out);
    } else if constexpr (std::floating_point<T>) {
      double v = 0;
      Error err = detail::read(*this, i, v);
      if (!err) out = static_cast<T>(v);
      return err;
    } else if constexpr (std::integral<T> && std::is_signed_v<T>) {
      int64_t v = 0;
      if (Error err = detail::read(*this, i, v)) return err;
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
        return detail::outOfRange(*this, i, "a narrower integer");
      out = static_cast<T>(v);
      return {};
    } else if constexpr (std::integral<T>) {
      uint64_t v = 0;
      if (Error err = detail::read(*this, i, v)) return err;
      if (v > std::numeric_limits<T>::max()) return detail::outOfRange(*this, i, "a narrower integer");
      out = static_cast<T>(v);
      return {};
    } else {
      static_assert(sizeof(T) == 0, "unsupported column type");
    }
  }

  std::shared_ptr<const std::vector<Column>> columns_;
  std::vector<Value> values_;
};

// The rows of a result set, in the order the server sent them.
class Rows {
 public:
  Rows() = default;
  Rows(std::shared_ptr<const std::vector<Column>> columns, std::vector<Row> rows)
      : columns_(std::move(columns)), rows_(std::move(rows)) {}

  const std::vector<Column>& columns() const {
    static const std::vector<Column> none;
    return columns_ ? *columns_ : none;
  }
  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  const Row& operator[](size_t i) const { return rows_[i]; }
  Row& operator[](size_t i) { return rows_[i]; }  // a row can be moved out of a result the caller owns
  auto begin() const { return rows_.begin(); }
  auto end() const { return rows_.end(); }

 private:
  std::shared_ptr<const std::vector<Column>> columns_;
  std::vector<Row> rows_;
};

struct ExecResult {
  uint64_t rowsAffected = 0;
  uint64_t lastInsertId = 0;
};

}  // namespace platform::mysql
