/*
 * Turns a JSON object into a list of keys with their values as JSON text, and writes that list
 * back as one object. Parse runs a streaming parser whose handler fills the list without building
 * a document tree, so numbers keep their digits. Lookups and setters work on the list, and read
 * parses again only the values that the given fields want. Keys are held unescaped, values as
 * finished JSON.
 */
#include "monoclient/raw.hpp"

#include <algorithm>
#include <optional>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>

#include "platform/json/writer.hpp"

namespace monoclient {
namespace json = boost::json;
using platform::Error;

namespace {

// A top-level key as it is written out, invalid UTF-8 replaced by U+FFFD: keys that differ only in such
// bytes are one member (a key given twice), not two members written with the same name.
std::string writtenKey(std::string key) {
  // ASCII text cannot hold invalid UTF-8 and skips the round trip. Any other key is written as a
  // JSON string and parsed back: "a\xFF" and "a\xFE" both return as "a" plus U+FFFD and so compare
  // equal.
  if (std::all_of(key.begin(), key.end(), [](unsigned char c) { return c < 0x80; })) return key;
  std::string quoted;
  platform::json::appendString(quoted, key);
  json::error_code ec;
  json::value v = json::parse(quoted, ec);
  return !ec && v.is_string() ? std::string(v.get_string()) : key;
}

// Writes the document again member by member while the parser reads it: strings with the service's
// escaping, numbers as their own text. Only called for text that begins with "{".
class RewriteHandler {
 public:
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  std::vector<std::pair<std::string, std::string>> members;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    // The outermost brace is skipped: no key has been read yet, so writer_ is still empty and must
    // not be dereferenced. appendTo writes that brace later.
    if (depth_++ > 0) writer().beginObject();
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    if (--depth_ > 0) {
      writer().endObject();
      valueDone();
    }
    return true;
  }
  bool on_array_begin(json::error_code&) {
    ++depth_;
    writer().beginArray();
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    --depth_;
    writer().endArray();
    valueDone();
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    // The parser may deliver a key, string or number in pieces. part_ gathers them, and the
    // closing callback adds the last piece and must leave part_ empty for the next token.
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    part_.append(s.data(), s.size());
    // Depth 1 is a top-level key, which starts a fresh value_ and writer. Deeper keys go to the
    // current writer, so a key repeated inside a nested object is written twice.
    if (depth_ == 1) {
      key_ = writtenKey(std::move(part_));
      value_.clear();
      writer_.emplace(value_);
    } else {
      writer().key(part_);
    }
    part_.clear();
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    part_.append(s.data(), s.size());
    writer().string(part_);
    part_.clear();
    valueDone();
    return true;
  }

  bool on_number_part(json::string_view s, json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t, json::string_view s, json::error_code&) { return number(s); }
  bool on_uint64(uint64_t, json::string_view s, json::error_code&) { return number(s); }
  bool on_double(double, json::string_view s, json::error_code&) { return number(s); }

  bool on_bool(bool b, json::error_code&) {
    writer().boolean(b);
    valueDone();
    return true;
  }
  bool on_null(json::error_code&) {
    writer().null();
    valueDone();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  platform::json::Writer& writer() { return *writer_; }

  bool number(json::string_view s) {
    part_.append(s.data(), s.size());
    // The digits go out as read: 1.10 stays 1.10, where a double would lose the last zero.
    writer().raw(part_);
    part_.clear();
    valueDone();
    return true;
  }

  // A value directly inside the top-level object is complete: it becomes a member.
  void valueDone() {
    if (depth_ != 1) return;
    for (auto& member : members) {
      if (member.first == key_) {
        // A repeated key keeps its first position: {"a":1,"b":2,"a":3} gives a=3, then b=2.
        member.second = std::move(value_);
        return;
      }
    }
    members.emplace_back(std::move(key_), std::move(value_));
  }

  int depth_ = 0;
  std::string part_;
  std::string key_;
  std::string value_;
  std::optional<platform::json::Writer> writer_;
};

json::parse_options readOptions() {
  json::parse_options o;
  // Shared by Parse and read: a member's text is one level shallower than its document, so nesting
  // accepted once is accepted again.
  o.max_depth = 1000;
  o.allow_invalid_utf8 = true;  // written out again as U+FFFD
  return o;
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

platform::Result<Raw> Raw::Parse(std::string_view text) {
  std::string_view body = trimSpace(text);
  if (body.empty() || body.front() != '{') {
    // Not an object: the shared reader says why, in its words.
    auto [value, err] = platform::json::parse(body);
    return {{}, err ? err : platform::json::typeError(value, "an object")};
  }
  json::basic_parser<RewriteHandler> parser(readOptions());
  json::error_code ec;
  // false says that no more text follows, so a cut-off object is an error. Text after the closing
  // brace only stops the parser: for {"a":1}x it uses 7 of 8 characters, which the next line makes
  // an error.
  size_t used = parser.write_some(false, body.data(), body.size(), ec);
  if (!ec && used != body.size()) ec = json::error::extra_data;
  if (ec) return {{}, Error(ec, "json: " + ec.message())};
  Raw raw;
  raw.members_ = std::move(parser.handler().members);
  return {std::move(raw), {}};
}

platform::Result<Raw> Raw::ParseBody(std::string_view text) {
  // Parse would refuse null as not an object; here it gives an empty Raw, so a following read
  // touches no field.
  if (trimSpace(text) == "null") return {};
  return Parse(text);
}

// The pointer leads into members_, so appending a member may invalidate it. A member holding JSON
// null gives a pointer to the text "null", not a null pointer.
const std::string* Raw::find(std::string_view key) const {
  for (const auto& [k, v] : members_)
    if (k == key) return &v;
  return nullptr;
}

// The value is stored unchecked and later copied out as it is, so invalid JSON here would spoil
// the whole object.
void Raw::setJSON(std::string_view key, std::string value) {
  for (auto& [k, v] : members_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  members_.emplace_back(std::string(key), std::move(value));
}

void Raw::setString(std::string_view key, std::string_view value) {
  std::string json;
  platform::json::appendString(json, value);
  setJSON(key, std::move(json));
}

// Members are read in stored order and the first error ends the loop; those before it have already
// been handed to fields.
Error Raw::read(const platform::json::Fields& fields) const {
  for (const auto& [key, text] : members_) {
    if (!fields.wants(key)) continue;
    json::error_code ec;
    json::value v = json::parse(text, ec, {}, readOptions());
    if (ec) return Error(ec, "json: " + ec.message());  // the text was written by Parse: never
    if (Error err = fields.readMember(key, v)) return err;
  }
  return {};
}

Error Raw::ReadBody(std::string_view text, const platform::json::Fields& fields) {
  auto [body, err] = ParseBody(text);
  return err ? err : body.read(fields);
}

void Raw::appendTo(std::string& out) const {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : members_) {
    if (!first) out += ',';
    first = false;
    platform::json::appendString(out, k);
    out += ':';
    out += v;
  }
  out += '}';
}

std::string Raw::toJSON() const {
  std::string out;
  appendTo(out);
  return out;
}

// raw is held by reference and must outlive the returned Out. The decoded value serves only the
// type check; the members come from text, which still has the exact numbers. On an error raw keeps
// its old content.
Out RawOut(Raw& raw) {
  return Out([&raw](json::value&& value, std::string_view text) -> Error {
    if (!value.is_object()) return platform::json::typeError(value, "an object");
    auto [parsed, err] = Raw::Parse(text);
    if (err) return err;
    raw = std::move(parsed);
    return Error{};
  });
}

}  // namespace monoclient
