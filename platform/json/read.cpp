/*
 * Parses JSON text and hands the members of an object to the setters registered in a Fields, in
 * document order, stopping at the first failure. Errors made here carry their place as a
 * ReadError, and inMember() and inElement() put a key or an index in front of it as the error
 * passes outwards. Fields set before a failure keep their new values.
 */
#include "platform/json/read.hpp"

#include <cctype>
#include <limits>

#include <boost/json/parse.hpp>

namespace platform::json {

namespace {

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

Error located(std::string where, std::string what) {
  std::string text = "json: " + (where.empty() ? what : where + ": " + what);
  ReadError at;
  // The moves come last because the text above is built from both strings.
  at.where = std::move(where);
  at.what = std::move(what);
  return Error::withDetail(boost::system::error_code{}, std::move(text), std::move(at));
}

// `outer` in front of the place the inner failure names.
Error within(std::string outer, const Error& inner) {
  // Rebuilds the text from the stored parts, so "json: " stands once however deep the nesting.
  if (const auto* at = inner.detail<ReadError>()) {
    // An index takes no dot: "items" around "[1].qty" gives "items[1].qty", while "[1]" around
    // "qty" gives "[1].qty".
    if (!at->where.empty()) outer += at->where.front() == '[' ? at->where : "." + at->where;
    return located(std::move(outer), at->what);
  }
  return located(std::move(outer), inner.message());
}

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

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

Result<boost::json::value> parse(std::string_view text) {
  if (trimSpace(text).empty()) return {{}, readError("empty body")};
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return {{}, Error(ec, "json: " + ec.message())};
  return {std::move(v), {}};
}

Error readError(std::string what) {
  return located({}, std::move(what));
}

Error typeError(const boost::json::value& v, std::string_view want) {
  return readError("cannot read " + std::string(kindName(v)) + " as " + std::string(want));
}

Error inMember(std::string_view key, const Error& inner) {
  return within(std::string(key), inner);
}

Error inElement(size_t index, const Error& inner) {
  return within("[" + std::to_string(index) + "]", inner);
}

Error read(const boost::json::value& v, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError(v, "a string");
  out = std::string(v.get_string());
  return {};
}

Error read(const boost::json::value& v, int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_int64()) {
    out = v.get_int64();
    return {};
  }
  // The comparison is made unsigned, before the cast, so a value over the int64 maximum cannot
  // turn negative.
  if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v.get_uint64());
    return {};
  }
  return typeError(v, "an integer");
}

Error read(const boost::json::value& v, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return typeError(v, "a boolean");
  out = v.get_bool();
  return {};
}

Error read(const boost::json::value& v, double& out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return typeError(v, "a number");
  // Integers are accepted too, but beyond 2^53 they may be rounded: 9007199254740993 reads as
  // 9007199254740992.
  out = v.to_number<double>();
  return {};
}

Fields& Fields::field(std::string_view key, Setter set) {
  // The key is kept as a view, so its characters must outlive the Fields, as a literal's do.
  fields_.push_back({key, std::move(set)});
  return *this;
}

// The exact pass covers the whole list first: with fields "id" and "ID" under anyCase, the key
// "ID" reaches the second and "Id" the first registered.
const Fields::Field* Fields::match(std::string_view key) const {
  for (const auto& f : fields_)
    if (f.key == key) return &f;
  if (keys_ == KeyMatch::anyCase)
    for (const auto& f : fields_)
      if (sameIgnoringCase(f.key, key)) return &f;
  return nullptr;
}

Error Fields::readMember(std::string_view key, const boost::json::value& v) const {
  const Field* f = match(key);
  if (f == nullptr) return {};
  // Names the field's own spelling, so a member "EMAIL" read into "email" is reported as "email".
  if (Error err = f->set(v)) return inMember(f->key, err);
  return {};
}

Error Fields::read(const boost::json::value& v) const {
  if (v.is_null()) return {};
  if (!v.is_object()) return typeError(v, "an object");
  for (const auto& member : v.get_object()) {
    if (Error err = readMember(std::string_view(member.key().data(), member.key().size()), member.value()))
      return err;
  }
  return {};
}

Error readBody(std::string_view body, const Fields& fields) {
  auto [v, err] = parse(body);
  if (err) return err;
  // The parsed value dies on return, so setters must copy what they keep.
  return fields.read(v);
}

}  // namespace platform::json
