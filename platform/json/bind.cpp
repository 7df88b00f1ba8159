/*
 * Parses a body once in the constructor, then copies chosen members of the kept object into the
 * caller's variables through chained field() calls. Once err_ is set, lookup() gives null for
 * every key, so later field() calls change nothing and the first failure is the one reported.
 * Variables filled before the failure keep their new values, so check error() before using the
 * record.
 */
#include "platform/json/bind.hpp"

#include <boost/json/parse.hpp>

namespace platform::json {

std::string_view kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

Binder::Binder(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    err_ = Error::fromText("json: empty body");
    return;
  }
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec) {
    err_ = Error(ec, "json: " + ec.message());
    return;
  }
  // object_ stays empty here, so later lookups find nothing and no error is raised.
  if (v.is_null()) return;  // a null body binds nothing
  if (!v.is_object()) {
    err_ = Error::fromText("json: cannot read " + std::string(kindName(v)) + " as an object");
    return;
  }
  object_ = std::move(v.get_object());
}

const boost::json::value* Binder::lookup(std::string_view key) {
  if (err_) return nullptr;
  const boost::json::value* v = object_.if_contains(key);
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

// Sets err_ without testing it: field() gets here only after lookup() found a value, which
// requires that no error is held.
void Binder::typeError(std::string_view key, std::string_view wanted, const boost::json::value& v) {
  err_ = Error::fromText("json: cannot read " + std::string(kindName(v)) + " into field \"" +
                         std::string(key) + "\" of type " + std::string(wanted));
}

Binder& Binder::field(std::string_view key, std::string& out) {
  if (const auto* v = lookup(key)) {
    if (v->is_string())
      out = std::string(v->get_string());
    else
      typeError(key, "string", *v);
  }
  return *this;
}

Binder& Binder::field(std::string_view key, int64_t& out) {
  if (const auto* v = lookup(key)) {
    // 5.0 is held as a double and is refused; 9223372036854775808, one over INT64_MAX, is held as
    // uint64 and is refused instead of wrapping.
    if (v->is_int64())
      out = v->get_int64();
    else if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(INT64_MAX))
      out = static_cast<int64_t>(v->get_uint64());
    else
      typeError(key, "int64", *v);
  }
  return *this;
}

Binder& Binder::field(std::string_view key, bool& out) {
  if (const auto* v = lookup(key)) {
    if (v->is_bool())
      out = v->get_bool();
    else
      typeError(key, "bool", *v);
  }
  return *this;
}

}  // namespace platform::json
