// Reading JSON into records: request bodies and the back office's answers. One set of rules and one
// style of error text for every reader of the service:
//
//   - a body is one JSON value with white space around it and nothing after it; an empty body is an error;
//   - members whose key names no field are ignored, and a later member for a field wins;
//   - null leaves a field as it was (absent and null read alike);
//   - a value of the wrong JSON type is an error: a real or an out-of-range number is no integer, a
//     string is no number, and so on;
//   - keys name fields exactly, or (KeyMatch::anyCase) without regard to ASCII case when no field has
//     the key exactly.
//
// Every error text begins with "json: " and names the member it is about:
//   "json: syntax error", "json: cannot read array as an object",
//   "json: items[1].qty: cannot read bool as an integer".
//
//   std::string email, code;
//   platform::Error err = platform::json::readBody(x.body(), platform::json::Fields()
//                                                               .field("email", email)
//                                                               .field("code", code));
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "platform/core/error.hpp"

namespace platform::json {

// A value's JSON type as error texts name it: "null", "bool", "number", "string", "array" or "object".
std::string_view kindName(const boost::json::value& v);

// The whole text as one JSON value.
Result<boost::json::value> parse(std::string_view text);

// A reading failure and where it happened; the error's text is "json: <where>: <what>".
struct ReadError : ErrorDetail {
  std::string where;  // "items[1].qty"; empty for the value read itself
  std::string what;   // "cannot read bool as an integer"
};
// A failure of the value being read.
Error readError(std::string what);
// "cannot read <kind of v> as <want>".
Error typeError(const boost::json::value& v, std::string_view want);
// The same failure seen from the object holding it under `key`, or the list holding it at `index`.
Error inMember(std::string_view key, const Error& inner);
Error inElement(size_t index, const Error& inner);

// One value into a scalar field; null leaves `out` as it was.
Error read(const boost::json::value& v, std::string& out);
Error read(const boost::json::value& v, int64_t& out);
Error read(const boost::json::value& v, bool& out);
Error read(const boost::json::value& v, double& out);

enum class KeyMatch { exact, anyCase };

// The fields of one record, each under its key: the members of an object are read into them in order.
class Fields {
 public:
  using Setter = std::function<Error(const boost::json::value&)>;

  explicit Fields(KeyMatch keys = KeyMatch::exact) : keys_(keys) {}

  // A scalar field (see read above); the reference must outlive the Fields.
  template <class T>
  Fields& field(std::string_view key, T& out) {
    return field(key, Setter([&out](const boost::json::value& v) { return json::read(v, out); }));
  }
  // A field read by its own setter (records, lists, checked texts).
  Fields& field(std::string_view key, Setter set);

  // Reads an object into the fields; null reads nothing, any other JSON type is an error.
  Error read(const boost::json::value& v) const;
  // Reads one member into the field its key names, if any.
  Error readMember(std::string_view key, const boost::json::value& v) const;
  // Whether some member with this key would be read.
  bool wants(std::string_view key) const { return match(key) != nullptr; }

 private:
  struct Field {
    std::string_view key;
    Setter set;
  };
  const Field* match(std::string_view key) const;

  KeyMatch keys_;
  std::vector<Field> fields_;
};

// A request body into the fields: parse, then Fields::read.
Error readBody(std::string_view body, const Fields& fields);

}  // namespace platform::json
