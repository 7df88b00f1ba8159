/*
 * Encodes commands as RESP2 requests and decodes replies from data that arrives in arbitrary
 * pieces. Arguments are appended to one buffer already encoded, and the argument count goes in
 * front only when the command is written out. On the way back, step() collects a header line or a
 * bulk payload, onLine() interprets the line, and finish() puts a completed value into the
 * innermost open array or hands it out as the reply. What is half read stays in the parser between
 * calls, so a reply may be split at any byte, while account() bounds its size.
 */
#include "platform/redis/resp.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "platform/redis/error.hpp"

namespace platform::redis {

namespace {

// Memory one parsed value takes besides its text.
constexpr size_t kNodeBytes = sizeof(Reply);
// Declared sizes are untrusted: reserve no more than this ahead of the data.
constexpr size_t kReserveCap = 64 * 1024;

platform::Error protocolError(std::string_view what) {
  return platform::Error(Errc::protocol, fmt::format("redis: protocol error: {}", what));
}

// The whole text must be a number that fits: "12x", an empty string or a value beyond int64_t
// fails, so a damaged length is never half accepted.
bool parseInteger(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

char upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

const boost::system::error_category& category() {
  struct Category : boost::system::error_category {
    const char* name() const noexcept override { return "redis"; }
    std::string message(int ev) const override {
      switch (static_cast<Errc>(ev)) {
        case Errc::nil:
          return "redis: nil";
        case Errc::server:
          return "redis: error reply";
        case Errc::network:
          return "redis: network error";
        case Errc::protocol:
          return "redis: protocol error";
        case Errc::overloaded:
          return "redis: too many commands waiting";
        case Errc::redirects:
          return "redis: too many cluster redirections";
        case Errc::timeout:
          return "redis: context deadline exceeded";
        case Errc::cancelled:
          return "redis: operation cancelled";
        case Errc::closed:
          return "redis: client is closed";
      }
      return "redis: unknown error";
    }
  };
  // One shared instance, because Boost tells categories without an id apart by their address.
  static const Category instance;
  return instance;
}

platform::Error nilError() {
  return platform::Error(Errc::nil);
}

platform::Error Reply::asError() const {
  if (type != Type::Error) return {};
  // An error reply may carry no text ("-\r\n"); "ERR" then stands in for it.
  return platform::Error(Errc::server, str.empty() ? std::string("ERR") : str);
}

Command& Command::arg(std::string_view a) {
  char length[24];
  auto end = std::to_chars(length, length + sizeof length, a.size()).ptr;
  // Room for a few more arguments: a reserve of the exact size would reallocate for every one.
  size_t needed = body_.size() + static_cast<size_t>(end - length) + a.size() + 5;
  if (needed > body_.capacity()) body_.reserve(std::max<size_t>(needed + 48, 2 * body_.capacity()));
  body_ += '$';
  body_.append(length, end);
  body_ += "\r\n";
  // Records where the raw argument starts and its length, (4, 3) for that "GET". Offsets, unlike
  // pointers, survive a reallocation of body_.
  spans_.emplace_back(static_cast<uint32_t>(body_.size()), static_cast<uint32_t>(a.size()));
  body_.append(a);
  body_ += "\r\n";
  return *this;
}

Command& Command::arg(int64_t v) {
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  return arg(std::string_view(buf, static_cast<size_t>(p - buf)));
}

// Compares the whole first argument, ignoring ASCII case: "get" matches "GET", but "GETEX" does
// not. A command without arguments matches nothing.
bool Command::is(std::string_view name) const {
  if (spans_.empty()) return false;
  std::string_view n = (*this)[0];
  if (n.size() != name.size()) return false;
  for (size_t i = 0; i < n.size(); ++i)
    if (upper(n[i]) != upper(name[i])) return false;
  return true;
}

void Command::appendTo(std::string& out) const {
  char count[24];
  auto end = std::to_chars(count, count + sizeof count, spans_.size()).ptr;
  out += '*';
  out.append(count, end);
  out += "\r\n";
  out += body_;
}

std::string wireOf(const std::vector<Command>& cmds) {
  size_t size = 0;
  for (const auto& c : cmds) size += c.wireSize();
  std::string out;
  out.reserve(size);
  for (const auto& c : cmds) c.appendTo(out);
  return out;
}

void Parser::reset() {
  line_.clear();
  inBulk_ = false;
  bulk_ = Reply{};
  bulkLen_ = 0;
  crlfSeen_ = 0;
  stack_.clear();
  replyBytes_ = 0;
}

// Adds to the running total of the current top-level reply. Nested values count towards the same
// total, which finish() sets back to zero only when the outermost value is complete.
platform::Error Parser::account(size_t bytes) {
  replyBytes_ += bytes;
  if (replyBytes_ > limits_.maxReplyBytes) return protocolError("reply larger than the limit");
  return {};
}

// Closing one value can close several arrays, hence the loop. For "*2\r\n*1\r\n:1\r\n:2\r\n", the
// 1 fills the inner array, which moves into the outer one with one element still owed; the 2 then
// fills the outer array and completes the reply.
void Parser::finish(Reply&& r, Reply& done, bool& complete) {
  for (;;) {
    if (stack_.empty()) {
      done = std::move(r);
      complete = true;
      replyBytes_ = 0;
      return;
    }
    Frame& top = stack_.back();
    top.reply.elements.push_back(std::move(r));
    if (--top.remaining > 0) return;
    // The array must be moved out before the pop, which destroys the frame that top refers to.
    r = std::move(top.reply);
    stack_.pop_back();
  }
}

// Handles one piece per call and removes it from the front of data, so data may still hold bytes
// on return, including the start of the next reply once complete is set.
platform::Error Parser::step(std::string_view& data, Reply& done, bool& complete) {
  if (inBulk_) {
    if (bulk_.str.size() < bulkLen_) {
      size_t take = std::min(bulkLen_ - bulk_.str.size(), data.size());
      bulk_.str.append(data.substr(0, take));
      data.remove_prefix(take);
      return {};
    }
    // The payload is complete; its CR LF follows.
    while (crlfSeen_ < 2 && !data.empty()) {
      char want = crlfSeen_ == 0 ? '\r' : '\n';
      if (data.front() != want) return protocolError("bulk string not terminated by CRLF");
      ++crlfSeen_;
      data.remove_prefix(1);
    }
    if (crlfSeen_ < 2) return {};
    inBulk_ = false;
    finish(std::move(bulk_), done, complete);
    bulk_ = Reply{};
    return {};
  }

  size_t nl = data.find('\n');
  std::string_view part = data.substr(0, nl == std::string_view::npos ? data.size() : nl + 1);
  // Charged before the line is known to end, so a line that never ends runs into the limit instead
  // of growing line_ without bound.
  if (auto err = account(part.size())) return err;
  line_.append(part);
  data.remove_prefix(part.size());
  if (nl == std::string_view::npos) return {};
  return onLine(done, complete);
}

platform::Error Parser::onLine(Reply& done, bool& complete) {
  if (line_.size() < 3 || line_[line_.size() - 2] != '\r')
    return protocolError("line not terminated by CRLF");
  char type = line_[0];
  // body points into line_, so each case below must parse or copy it before clearing line_.
  std::string_view body(line_.data() + 1, line_.size() - 3);
  if (auto err = account(kNodeBytes)) return err;

  switch (type) {
    case '+':
    case '-': {
      Reply r = type == '+' ? Reply::status(std::string(body)) : Reply::error(std::string(body));
      line_.clear();
      finish(std::move(r), done, complete);
      return {};
    }
    case ':': {
      int64_t v = 0;
      if (!parseInteger(body, v)) return protocolError("invalid integer");
      line_.clear();
      finish(Reply::number(v), done, complete);
      return {};
    }
    case '$': {
      int64_t len = 0;
      if (!parseInteger(body, len) || len < -1) return protocolError("invalid bulk length");
      line_.clear();
      if (len == -1) {
        finish(Reply::nil(), done, complete);
        return {};
      }
      // The declared length is charged up front, so an oversized bulk string is refused before its
      // payload is read.
      if (auto err = account(static_cast<size_t>(len))) return err;
      inBulk_ = true;
      bulk_ = Reply::bulk({});
      bulkLen_ = static_cast<size_t>(len);
      bulk_.str.reserve(std::min(bulkLen_, kReserveCap));
      crlfSeen_ = 0;
      return {};
    }
    case '*': {
      int64_t count = 0;
      if (!parseInteger(body, count) || count < -1) return protocolError("invalid array length");
      line_.clear();
      if (count == -1) {
        finish(Reply::nil(), done, complete);
        return {};
      }
      // An empty array is finished here because a frame owed no elements would swallow the next
      // value as its own.
      if (count == 0) {
        finish(Reply::array({}), done, complete);
        return {};
      }
      // Every element takes at least its node: a count the limit cannot hold is refused at once.
      if (static_cast<uint64_t>(count) > limits_.maxReplyBytes / kNodeBytes)
        return protocolError("reply larger than the limit");
      if (stack_.size() >= limits_.maxDepth) return protocolError("arrays nested too deeply");
      Frame f{Reply::array({}), count};
      f.reply.elements.reserve(std::min(static_cast<size_t>(count), kReserveCap / kNodeBytes));
      stack_.push_back(std::move(f));
      return {};
    }
    default:
      return protocolError(fmt::format("unexpected type byte {:?}", type));
  }
}

}  // namespace platform::redis
