// Structured logging: records with a level, a message, the call site and typed attributes, offered to a
// handler; and the process's standard printf-style logger. Until a handler is installed with setDefault,
// records and standard lines go to standard error as plain text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"

namespace platform::log {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };
std::string_view levelName(Level level);

struct Attr;
using Group = std::vector<Attr>;

// Durations are written as whole nanoseconds.
using Value = std::variant<std::string, int64_t, uint64_t, double, bool, std::chrono::nanoseconds, Group>;

struct Attr {
  std::string key;
  Value value;

  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attr(std::string k, double v) : key(std::move(k)), value(v) {}
  Attr(std::string k, std::integral auto v)
      : key(std::move(k)),
        value(std::is_signed_v<decltype(v)> ? Value(static_cast<int64_t>(v))
                                            : Value(static_cast<uint64_t>(v))) {}
  template <class Rep, class Period>
  Attr(std::string k, std::chrono::duration<Rep, Period> d)
      : key(std::move(k)), value(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  Attr(std::string k, const platform::Error& e) : key(std::move(k)), value(e.message()) {}
  Attr(std::string k, Group g) : key(std::move(k)), value(std::move(g)) {}
};

// Views of the texts of a std::source_location, which live as long as the program.
struct Source {
  std::string_view function;
  std::string_view file;
  unsigned line = 0;
};

struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::Info;
  std::string message;
  std::optional<Source> source;  // absent for standard-logger lines
  std::vector<Attr> attrs;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool enabled(const Context& ctx, Level level) const = 0;
  virtual platform::Error handle(const Context& ctx, const Record& record) = 0;
  virtual std::shared_ptr<Handler> withAttrs(std::vector<Attr> attrs) const = 0;
  virtual std::shared_ptr<Handler> withGroup(std::string name) const = 0;
};

// A message and the place in the code that logs it.
struct Msg {
  std::string_view text;
  std::source_location where;
  template <class T>
  requires std::convertible_to<const T&, std::string_view> Msg(
      const T& t, std::source_location w = std::source_location::current())  // NOLINT
      : text(t), where(w) {}
};

// Installs the process-wide handler; records made before go to standard error as plain text.
void setDefault(std::shared_ptr<Handler> handler);
std::shared_ptr<Handler> defaultHandler();

void write(const Context& ctx, Level level, const Msg& msg, std::initializer_list<Attr> attrs);
// The same with attributes gathered at run time.
void writeAttrs(const Context& ctx, Level level, const Msg& msg, std::vector<Attr> attrs);

inline void debug(const Msg& m, std::initializer_list<Attr> a = {}) {
  write(Context::background(), Level::Debug, m, a);
}
inline void info(const Msg& m, std::initializer_list<Attr> a = {}) {
  write(Context::background(), Level::Info, m, a);
}
inline void warn(const Msg& m, std::initializer_list<Attr> a = {}) {
  write(Context::background(), Level::Warn, m, a);
}
inline void error(const Msg& m, std::initializer_list<Attr> a = {}) {
  write(Context::background(), Level::Error, m, a);
}
inline void debug(const Context& c, const Msg& m, std::initializer_list<Attr> a = {}) {
  write(c, Level::Debug, m, a);
}
inline void info(const Context& c, const Msg& m, std::initializer_list<Attr> a = {}) {
  write(c, Level::Info, m, a);
}
inline void warn(const Context& c, const Msg& m, std::initializer_list<Attr> a = {}) {
  write(c, Level::Warn, m, a);
}
inline void error(const Context& c, const Msg& m, std::initializer_list<Attr> a = {}) {
  write(c, Level::Error, m, a);
}

// The standard logger: one printf-style line, its trailing newline dropped. Once a handler is installed
// each line becomes an Info record without attributes, source or trace.
void printLine(std::string_view line);
template <class... Args>
void printf(fmt::format_string<Args...> format, Args&&... args) {
  printLine(fmt::format(format, std::forward<Args>(args)...));
}

// Waits until every handler's buffered output has been written (at exit).
void flush();
// Registers a flush hook run by flush(); used by buffered writers.
void registerFlush(std::function<void()> hook);

}  // namespace platform::log
