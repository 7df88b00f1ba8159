/*
 * Routes log calls to the installed handler, or to standard error as plain text while there is
 * none. The handler is held twice: a shared pointer in handlerSlot owns it, and the atomic raw
 * pointer current lets logging threads reach it without a lock. write and writeAttrs build a
 * record only after the handler has accepted the level, and printLine does the same for standard
 * lines. Flush hooks are a separate list under their own mutex.
 */
#include "platform/log/log.hpp"

#include <unistd.h>
#include <atomic>
#include <ctime>
#include <mutex>

namespace platform::log {
namespace {

// A function-local static is built on first use, so a handler can be installed even while other
// static objects are still being initialised.
std::shared_ptr<Handler>& handlerSlot() {
  static std::shared_ptr<Handler> slot;
  return slot;
}
std::atomic<Handler*> current{nullptr};

std::mutex& flushMutex() {
  static std::mutex m;
  return m;
}
std::vector<std::function<void()>>& flushHooks() {
  static std::vector<std::function<void()>> hooks;
  return hooks;
}

// "void ns::f(int)" -> "ns::f"; keeps lambdas readable enough for a log line.
std::string_view functionName(std::string_view pretty) {
  // Cuts at the first parenthesis, then keeps what follows the last space before it. Without a
  // parenthesis find gives npos and substr keeps the whole text. The result is a view into the
  // argument, not a copy.
  size_t paren = pretty.find('(');
  std::string_view head = pretty.substr(0, paren);
  size_t space = head.rfind(' ');
  if (space != std::string_view::npos) head = head.substr(space + 1);
  return head;
}

// Before a handler is installed: "2006/01/02 15:04:05 LEVEL msg key=value" on standard error.
void writePlain(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  // The line is put together first and passed on in one call, so another thread's output cannot
  // land between the stamp and the text.
  std::string line = std::string(stamp) + std::string(text) + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

std::string plainValue(const Value& v) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::chrono::nanoseconds d) const { return fmt::format("{}", d.count()); }
    std::string operator()(const Group& g) const {
      std::string s = "[";
      // A size above 1 means something already follows the bracket, so a space is due: two members
      // give "[a=1 b=2]".
      for (const auto& a : g) s += (s.size() > 1 ? " " : "") + a.key + "=" + std::visit(*this, a.value);
      return s + "]";
    }
  };
  return std::visit(Visitor{}, v);
}

}  // namespace

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

void setDefault(std::shared_ptr<Handler> handler) {
  // The previous handler is kept alive: a record in flight on another thread may still use it.
  static std::mutex m;
  std::lock_guard lock(m);
  static std::vector<std::shared_ptr<Handler>> retired;
  // Retired handlers are never released, so logging threads can use the raw pointer without a
  // reference count; the list grows by one with each replacement. Installing null brings back the
  // plain text output.
  if (handlerSlot()) retired.push_back(handlerSlot());
  handlerSlot() = std::move(handler);
  // Stored last, with release order, so a thread that loads the pointer sees a fully built handler
  // that the slot already owns.
  current.store(handlerSlot().get(), std::memory_order_release);
}

std::shared_ptr<Handler> defaultHandler() {
  return handlerSlot();
}

void write(const Context& ctx, Level level, const Msg& msg, std::initializer_list<Attr> attrs) {
  Handler* h = current.load(std::memory_order_acquire);
  // Asked before the attributes are copied into a vector, so a disabled level costs no copy. With
  // no handler the call goes on, and writeAttrs applies the plain text rule.
  if (h != nullptr && !h->enabled(ctx, level)) return;
  writeAttrs(ctx, level, msg, std::vector<Attr>(attrs));
}

void writeAttrs(const Context& ctx, Level level, const Msg& msg, std::vector<Attr> attrs) {
  Handler* h = current.load(std::memory_order_acquire);
  if (h == nullptr) {
    if (level < Level::Info) return;
    std::string text = std::string(levelName(level)) + " " + std::string(msg.text);
    for (const auto& a : attrs) text += " " + a.key + "=" + plainValue(a.value);
    writePlain(text);
    return;
  }
  // Checked again because callers can come here directly, and because the handler may have been
  // replaced since write looked.
  if (!h->enabled(ctx, level)) return;
  Record r;
  r.time = std::chrono::system_clock::now();
  r.level = level;
  r.message = std::string(msg.text);
  r.source = Source{functionName(msg.where.function_name()), msg.where.file_name(), msg.where.line()};
  r.attrs = std::move(attrs);
  (void)h->handle(ctx, r);  // a failed write has nowhere to be reported
}

void printLine(std::string_view line) {
  // Both outputs end the line themselves. Just one newline is dropped, so "a\n\n" keeps one.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  Handler* h = current.load(std::memory_order_acquire);
  if (h == nullptr) {
    writePlain(line);
    return;
  }
  const Context& ctx = Context::background();
  if (!h->enabled(ctx, Level::Info)) return;
  Record r;
  r.time = std::chrono::system_clock::now();
  r.level = Level::Info;
  r.message = std::string(line);
  (void)h->handle(ctx, r);
}

void registerFlush(std::function<void()> hook) {
  std::lock_guard lock(flushMutex());
  flushHooks().push_back(std::move(hook));
}

void flush() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(flushMutex());
    // The hooks are copied and run without the lock, so a slow hook does not block registerFlush,
    // and a hook that registers another does not deadlock. Hooks are never removed, so whatever
    // they capture must stay valid until the last flush.
    hooks = flushHooks();
  }
  for (auto& h : hooks) h();
}

}  // namespace platform::log
