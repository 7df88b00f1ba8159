// Reading a request body into a record: the body must be one JSON object; unknown keys are ignored, absent
// keys and null leave the field empty, and a value of the wrong JSON type makes the whole body unusable.
//
//   platform::json::Binder b(x.body());
//   b.field("email", obj.Email).field("code", obj.Code);
//   if (b.error()) ...   // "json: ..." saying what did not fit
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "platform/core/error.hpp"

namespace platform::json {

// A value's JSON type as error texts name it: "null", "bool", "number", "string", "array" or "object".
std::string_view kindName(const boost::json::value& v);

class Binder {
 public:
  explicit Binder(std::string_view body);

  Binder& field(std::string_view key, std::string& out);
  Binder& field(std::string_view key, int64_t& out);
  Binder& field(std::string_view key, bool& out);

  // The first failure: the body was no JSON object, or a field had the wrong type.
  const Error& error() const { return err_; }

 private:
  const boost::json::value* lookup(std::string_view key);
  void typeError(std::string_view key, std::string_view wanted, const boost::json::value& v);

  boost::json::object object_;
  Error err_;
};

}  // namespace platform::json
