// The RESP2 wire protocol without any I/O: commands encoded as arrays of bulk strings, and an incremental
// reply parser that takes bytes in chunks of any size and hands out each reply once it is complete.
// Parser input is untrusted: sizes are checked before memory is taken for them.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "platform/core/error.hpp"

namespace platform::redis {

// One reply. A null bulk string and a null array both read as Nil.
struct Reply {
  enum class Type : uint8_t { Nil, Status, Error, Integer, Bulk, Array };

  Type type = Type::Nil;
  int64_t integer = 0;          // Integer
  std::string str;              // Status, Error and Bulk
  std::vector<Reply> elements;  // Array

  static Reply nil() { return {}; }
  static Reply status(std::string s) { return {Type::Status, 0, std::move(s), {}}; }
  static Reply error(std::string s) { return {Type::Error, 0, std::move(s), {}}; }
  static Reply number(int64_t v) { return {Type::Integer, v, {}, {}}; }
  static Reply bulk(std::string s) { return {Type::Bulk, 0, std::move(s), {}}; }
  static Reply array(std::vector<Reply> e) { return {Type::Array, 0, {}, std::move(e)}; }

  bool isNil() const { return type == Type::Nil; }
  bool isError() const { return type == Type::Error; }
  bool isText() const { return type == Type::Status || type == Type::Bulk; }
  // The error reply as an Error value (code Errc::server, the server's text); empty for other replies.
  platform::Error asError() const;

  friend bool operator==(const Reply&, const Reply&) = default;
};

// A command: its arguments, kept in their wire form so that sending costs one copy.
class Command {
 public:
  Command() = default;
  // Command{"SET", key, value}: texts and integers. (A variadic constructor rather than an initializer
  // list: the list's array would have to live in a coroutine frame across co_await.)
  template <class... A>
  requires(sizeof...(A) > 0 && ((std::convertible_to<const A&, std::string_view> || std::integral<A>)&&...))
      Command(const A&... a) {  // NOLINT(google-explicit-constructor)
    (arg(a), ...);
  }

  Command& arg(std::string_view a);
  Command& arg(int64_t v);
  template <std::integral I>
  requires(!std::same_as<I, int64_t>) Command& arg(I v) { return arg(static_cast<int64_t>(v)); }
  template <class... A>
  Command& args(const A&... a) {
    (arg(a), ...);
    return *this;
  }

  size_t size() const { return spans_.size(); }
  bool empty() const { return spans_.empty(); }
  std::string_view operator[](size_t i) const { return {body_.data() + spans_[i].first, spans_[i].second}; }
  // Case-insensitive test of the command name (the first argument).
  bool is(std::string_view name) const;
  // Appends the RESP encoding (an array of bulk strings).
  void appendTo(std::string& out) const;
  std::string wire() const {
    std::string out;
    out.reserve(wireSize());
    appendTo(out);
    return out;
  }
  size_t wireSize() const { return 24 + body_.size(); }  // at least the encoding's size

 private:
  std::string body_;  // "$len\r\narg\r\n" for each argument
  boost::container::small_vector<std::pair<uint32_t, uint32_t>, 4> spans_;  // each argument in body_
};

// The RESP encoding of a pipeline of commands, in one buffer.
std::string wireOf(const std::vector<Command>& cmds);

struct ParserLimits {
  size_t maxReplyBytes = 64 * 1024 * 1024;  // one top-level reply, counting per-element overhead
  size_t maxDepth = 16;                     // nested arrays
};

// Incremental reply parser. feed() consumes every byte given and calls onReply(Reply&&) for each reply
// completed; a malformed stream gives an error (code Errc::protocol) and the parser must not be fed again.
class Parser {
 public:
  explicit Parser(ParserLimits limits = {}) : limits_(limits) {}

  template <class OnReply>
  platform::Error feed(std::string_view data, OnReply&& onReply) {
    while (!data.empty()) {
      Reply done;
      bool complete = false;
      if (auto err = step(data, done, complete)) return err;
      if (complete) onReply(std::move(done));
    }
    return {};
  }
  // Whether a reply is partly read.
  bool midReply() const { return !line_.empty() || inBulk_ || !stack_.empty(); }
  void reset();

 private:
  struct Frame {
    Reply reply;
    int64_t remaining;
  };
  // Consumes a prefix of data; sets complete when a top-level reply is finished.
  platform::Error step(std::string_view& data, Reply& done, bool& complete);
  platform::Error onLine(Reply& done, bool& complete);
  // Adds a finished value to the array being built, or finishes the top-level reply.
  void finish(Reply&& r, Reply& done, bool& complete);
  platform::Error account(size_t bytes);

  ParserLimits limits_;
  std::string line_;  // header line read so far, CR LF included once seen
  bool inBulk_ = false;
  Reply bulk_;
  size_t bulkLen_ = 0;
  size_t crlfSeen_ = 0;
  std::vector<Frame> stack_;
  size_t replyBytes_ = 0;
};

}  // namespace platform::redis
