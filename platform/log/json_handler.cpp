/*
 * Builds a log line as text and hands it to the sink in one write. handle puts the fixed members
 * first, then the text that withAttrs and withGroup prepared, then the record's own attributes,
 * and last the braces of the groups still open. withAttrs and withGroup return changed copies, so
 * a handler that other threads are using stays as it is. The comma state in groupEmpty_ carries
 * over from the prepared text to the record's attributes, so the two must be changed together.
 */
#include "platform/log/json_handler.hpp"

#include <charconv>
#include <ctime>
#include <source_location>

#include "platform/json/writer.hpp"

namespace platform::log {
namespace {

// The last second formatted on this thread. Records in the same second reuse its text and zone and
// skip the local time conversion; one cache per thread needs no lock.
struct SecondCache {
  std::time_t second = -1;
  std::string text;  // "2006-01-02T15:04:05"
  std::string zone;  // "Z" or "+01:00"
};

}  // namespace

void appendTime(std::string& out, std::chrono::system_clock::time_point t) {
  thread_local SecondCache cache;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1.5 s
  // gives secs -1 and frac -500000000, which become -2 and 500000000 here.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  if (secs != cache.second) {
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    cache.text = buf;
    long off = tm.tm_gmtoff;
    if (off == 0) {
      cache.zone = "Z";
    } else {
      // The sign is taken off first so that the divisions see a positive offset: -12600 gives 3
      // hours and 30 minutes, written "-03:30".
      char sign = off < 0 ? '-' : '+';
      off = off < 0 ? -off : off;
      cache.zone = fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
    }
    cache.second = secs;
  }
  out += cache.text;
  if (frac != 0) {
    char digits[10];
    // The leading zeros hold the place value: 5000 ns becomes "000005000" and, with its trailing
    // zeros cut, ".000005".
    fmt::format_to(digits, "{:09}", frac);
    int len = 9;
    while (len > 0 && digits[len - 1] == '0') --len;
    out += '.';
    out.append(digits, static_cast<size_t>(len));
  }
  out += cache.zone;
}

namespace {

void appendValue(std::string& out, const Value& v) {
  struct Visitor {
    std::string& out;
    void operator()(const std::string& s) const { json::appendString(out, s); }
    void operator()(int64_t i) const { fmt::format_to(std::back_inserter(out), "{}", i); }
    void operator()(uint64_t i) const { fmt::format_to(std::back_inserter(out), "{}", i); }
    void operator()(double d) const { json::appendReal(out, d); }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(std::chrono::nanoseconds d) const {
      fmt::format_to(std::back_inserter(out), "{}", d.count());
    }
    // Recurses through appendAttr back into appendValue, so groups nest to any depth; an empty
    // group is written as {}.
    void operator()(const Group& g) const {
      out += '{';
      bool first = true;
      for (const auto& a : g) {
        appendAttr(out, a, first);
        first = false;
      }
      out += '}';
    }
  };
  std::visit(Visitor{out}, v);
}

}  // namespace

void appendAttr(std::string& out, const Attr& attr, bool first) {
  if (!first) out += ',';
  json::appendString(out, attr.key);
  out += ':';
  appendValue(out, attr.value);
}

JsonHandler::JsonHandler(std::shared_ptr<Sink> out, JsonHandlerOptions options)
    : out_(std::move(out)), options_(options) {}

bool JsonHandler::enabled(const Context&, Level level) const {
  return level >= options_.minLevel;
}

platform::Error JsonHandler::handle(const Context&, const Record& r) {
  // Reused per thread to keep its capacity. A nested handle call on the same thread would clear it
  // while the sink is still reading it.
  thread_local std::string line;
  line.clear();
  line += "{\"time\":\"";
  appendTime(line, r.time);
  line += "\",\"level\":\"";
  line += levelName(r.level);
  line += '"';
  if (options_.addSource && r.source) {
    line += ",\"source\":{\"function\":";
    json::appendString(line, r.source->function);
    line += ",\"file\":";
    json::appendString(line, r.source->file);
    fmt::format_to(std::back_inserter(line), ",\"line\":{}}}", r.source->line);
  }
  line += ",\"msg\":";
  json::appendString(line, r.message);
  line += preformatted_;
  // False at the top level, where msg already stands before the attributes, so they start with a
  // comma; true right after a group's opening brace, where a comma would break the JSON.
  bool first = groupEmpty_;
  for (const auto& a : r.attrs) {
    appendAttr(line, a, first);
    first = false;
  }
  line.append(static_cast<size_t>(openGroups_), '}');
  line += "}\n";
  return out_->write(line);
}

std::shared_ptr<Handler> JsonHandler::withAttrs(std::vector<Attr> attrs) const {
  auto h = std::make_shared<JsonHandler>(*this);
  for (const auto& a : attrs) {
    appendAttr(h->preformatted_, a, h->groupEmpty_);
    h->groupEmpty_ = false;
  }
  return h;
}

// The group stays open in the prepared text and handle closes it: withGroup("a") and then an
// attribute k=1 leave ,"a":{"k":1 with openGroups_ at 1. An empty name opens nothing and gives a
// plain copy.
std::shared_ptr<Handler> JsonHandler::withGroup(std::string name) const {
  auto h = std::make_shared<JsonHandler>(*this);
  if (name.empty()) return h;
  if (!h->groupEmpty_) h->preformatted_ += ',';
  json::appendString(h->preformatted_, name);
  h->preformatted_ += ":{";
  h->groupEmpty_ = true;
  ++h->openGroups_;
  return h;
}

DropNoticeRenderer jsonDropNotice() {
  return [](const DropNotice& n) {
    const auto where = std::source_location::current();
    std::string line = "{\"time\":\"";
    appendTime(line, std::chrono::system_clock::now());
    line += "\",\"level\":\"";
    line += levelName(Level::Error);
    line += "\",\"source\":{\"function\":\"platform::log::jsonDropNotice\",\"file\":";
    json::appendString(line, where.file_name());
    fmt::format_to(std::back_inserter(line), ",\"line\":{}}},\"msg\":", where.line());
    if (n.resumed) {
      json::appendString(line, "Log output resumed after dropping records");
      appendAttr(line, {"dropped_records", n.records}, false);
      appendAttr(line, {"dropped_bytes", n.bytes}, false);
    } else {
      json::appendString(line, "Log output stalled: dropping records until it catches up");
      appendAttr(line, {"queued_bytes", n.bytes}, false);
    }
    line += "}\n";
    return line;
  };
}

}  // namespace platform::log
