// The one JSON writer of the service: answers, Redis values and log lines all go through it, so every
// text is escaped the same way (<, >, & and U+2028/U+2029 as \u escapes, invalid UTF-8 as U+FFFD) and every
// real number is written in its shortest form that reads back to the same value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/json/value.hpp>

namespace platform::json {

// Appends s as a quoted JSON string.
void appendString(std::string& out, std::string_view s);
// Appends a real number: fixed notation from 1e-6 up to 1e21, exponent form outside; NaN and infinities,
// which JSON cannot hold, as null.
void appendReal(std::string& out, double v);

// Streaming writer; commas and colons are placed for the caller.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  Writer& integer(int64_t v);
  Writer& unsignedInteger(uint64_t v);
  Writer& real(double v);
  Writer& boolean(bool v);
  Writer& null();
  // A value that is already valid JSON, written as it stands.
  Writer& raw(std::string_view json);
  // A parsed value, written with the rules above (object members keep their order).
  Writer& value(const boost::json::value& v);

  Writer& field(std::string_view k, const auto& v) {
    key(k);
    return put(v);
  }

 private:
  Writer& put(std::string_view s) { return string(s); }
  Writer& put(const std::string& s) { return string(s); }
  Writer& put(const char* s) { return string(s); }
  Writer& put(bool b) { return boolean(b); }
  Writer& put(double d) { return real(d); }
  Writer& put(int v) { return integer(v); }
  Writer& put(long v) { return integer(v); }
  Writer& put(long long v) { return integer(v); }
  Writer& put(unsigned v) { return unsignedInteger(v); }
  Writer& put(unsigned long v) { return unsignedInteger(v); }
  Writer& put(unsigned long long v) { return unsignedInteger(v); }
  Writer& put(const boost::json::value& v) { return value(v); }
  void separate();

  std::string& out_;
  boost::container::small_vector<bool, 16> first_;  // per open container: nothing written yet
  bool afterKey_ = false;
};

// Serialises a parsed value with the rules above.
std::string serialize(const boost::json::value& v);

}  // namespace platform::json
