/*
 * Appends compact JSON to a string as the calls come in, without building a tree. Keys and values
 * pass through separate(), which places commas from first_, a stack with one flag per open array
 * or object, and afterKey_, set between a key and its value. The caller must pair each begin with
 * its end and, inside an object, call key() before each value. value() walks a Boost.JSON tree
 * through these same calls.
 */
#include "platform/json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include <boost/json.hpp>

#include "platform/text/utf8.hpp"

namespace platform::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xf];
  out += kHex[(code >> 8) & 0xf];
  out += kHex[(code >> 4) & 0xf];
  out += kHex[code & 0xf];
}

// The bytes a string cannot hold as they are: controls, the quote and backslash, the characters escaped so
// that JSON can sit inside HTML, and every byte of a multi-byte sequence (checked for validity).
constexpr auto kNeedsEscape = [] {
  // plainWord() tests for the same set of bytes; one added only here would slip through unescaped
  // whenever its whole word is skipped.
  std::array<bool, 256> t{};
  for (unsigned c = 0; c < 256; ++c)
    t[c] = c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
  return t;
}();

bool needsEscape(unsigned char c) {
  return kNeedsEscape[c];
}

// Whether none of the eight bytes at p needs escaping, tested a word at a time: most texts are plain ASCII.
bool plainWord(const char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
  uint64_t w;
  // memcpy because p may be unaligned; byte order does not matter, as only the presence of a
  // special byte is asked.
  std::memcpy(&w, p, sizeof w);
  // A byte of v is zero: (v - 1) borrows into its high bit where v's own high bit is clear.
  auto zeroByte = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  // A newline, 0x0a - 0x20, wraps to 0xea and shows its high bit; 'A', 0x41 - 0x20, gives 0x21 and
  // does not. A borrow may also mark the byte above a special one, which cannot change the answer.
  uint64_t special = (w & kHighs)                          // 0x80 and up
                     | ((w - kOnes * 0x20) & ~w & kHighs)  // below 0x20
                     | zeroByte(w ^ (kOnes * '"')) | zeroByte(w ^ (kOnes * '\\')) |
                     zeroByte(w ^ (kOnes * '<')) | zeroByte(w ^ (kOnes * '>')) | zeroByte(w ^ (kOnes * '&'));
  return special == 0;
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  // Bytes from start up to i are waiting to be copied unchanged, and are flushed before each
  // replacement. For a"b the quote at 1 flushes a, the escape follows, start becomes 2, and the
  // last append adds b.
  size_t start = 0, i = 0;
  while (i < s.size()) {
    // The bound keeps the eight-byte load inside s; a shorter tail goes byte by byte.
    if (i + 8 <= s.size() && plainWord(s.data() + i)) {
      i += 8;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!needsEscape(c)) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t len = text::utf8SequenceLength(s, i);
      // U+2028 and U+2029 are legal in JSON but end a line in older JavaScript. Testing len first
      // keeps the reads of the next two bytes in range.
      if (len == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) == 0xa8 || static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
        out.append(s.data() + start, i - start);
        appendUnicodeEscape(out, static_cast<unsigned char>(s[i + 2]) == 0xa8 ? 0x2028 : 0x2029);
        i += 3;
        start = i;
        continue;
      }
      if (len > 0) {
        // A valid sequence joins the waiting run, so start stays.
        i += len;
        continue;
      }
      out.append(s.data() + start, i - start);
      out += "\xef\xbf\xbd";  // U+FFFD for each invalid byte
      // Moves one byte only, so a good character after a bad byte survives: ff 41 gives U+FFFD and
      // A.
      ++i;
      start = i;
      continue;
    }
    out.append(s.data() + start, i - start);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        appendUnicodeEscape(out, c);
    }
    ++i;
    start = i;
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

void appendReal(std::string& out, double v) {
  // JSON has no NaN or infinity.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  // Zero is kept out so that it prints as 0, not 0e+00. Within these bounds the fixed form needs
  // about 25 characters at most, so buf cannot overflow.
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(res.ptr - buf);
  // e-07 becomes e-7, the way readers of this format expect
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // to_chars writes at least two exponent digits: 1e-07 is shortened to 1e-7, while 1e-10 and
    // 1e-100 do not match.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

void Writer::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  // At the top level the stack is empty and no comma is written. In [1,2] the 1 finds the flag
  // true and clears it, so the 2 gets a comma.
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

Writer& Writer::beginObject() {
  // Must run before the push, so that the comma follows the enclosing container's flag and not the
  // new one.
  separate();
  out_ += '{';
  first_.push_back(true);
  return *this;
}
Writer& Writer::endObject() {
  out_ += '}';
  first_.pop_back();
  return *this;
}
Writer& Writer::beginArray() {
  separate();
  out_ += '[';
  first_.push_back(true);
  return *this;
}
Writer& Writer::endArray() {
  out_ += ']';
  first_.pop_back();
  return *this;
}
Writer& Writer::key(std::string_view k) {
  separate();
  appendString(out_, k);
  out_ += ':';
  afterKey_ = true;
  return *this;
}
Writer& Writer::string(std::string_view s) {
  separate();
  appendString(out_, s);
  return *this;
}
Writer& Writer::integer(int64_t v) {
  separate();
  // The longest int64, -9223372036854775808, takes 20 characters.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}
Writer& Writer::unsignedInteger(uint64_t v) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}
Writer& Writer::real(double v) {
  separate();
  appendReal(out_, v);
  return *this;
}
Writer& Writer::boolean(bool v) {
  separate();
  out_ += v ? "true" : "false";
  return *this;
}
Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}
// The text goes in unescaped and unchecked, so it must be one complete JSON value.
Writer& Writer::raw(std::string_view json) {
  separate();
  out_ += json;
  return *this;
}

// Recurses once per level of nesting, so stack use grows with the depth of v.
Writer& Writer::value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return null();
    case boost::json::kind::bool_:
      return boolean(v.get_bool());
    case boost::json::kind::int64:
      return integer(v.get_int64());
    case boost::json::kind::uint64:
      return unsignedInteger(v.get_uint64());
    case boost::json::kind::double_:
      return real(v.get_double());
    case boost::json::kind::string:
      return string(v.get_string());
    case boost::json::kind::array:
      beginArray();
      for (const auto& e : v.get_array()) value(e);
      return endArray();
    case boost::json::kind::object:
      beginObject();
      for (const auto& m : v.get_object()) {
        key(m.key());
        value(m.value());
      }
      return endObject();
  }
  return *this;
}

// Follows this writer's rules, not those of Boost.JSON's own serializer: a double 1.0 comes out as
// 1.
std::string serialize(const boost::json::value& v) {
  std::string out;
  Writer(out).value(v);
  return out;
}

}  // namespace platform::json
