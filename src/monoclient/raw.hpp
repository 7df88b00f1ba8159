// A JSON object handed from the back office to the browser as it came: every member and its value pass
// through, numbers with their exact text (an appointment or cart ID past 2^53, or a long decimal, read
// through a double would reach the browser as another number). Strings are written again with the
// service's escaping rules; the members keep their order, and a key given twice keeps its last value.
//
//   monoclient::Raw answer;
//   platform::Error err = co_await monoclient::Call(ctx, what, "GET", path, {}, monoclient::RawOut(answer));
//   x.json(200, answer.toJSON());
//
// Request bodies whose members are handed on are read the same way; their fields are then read with the
// service's one set of reading rules (platform/json/read.hpp):
//
//   auto [body, err] = monoclient::Raw::ParseBody(x.body());
//   if (!err) err = body.read(platform::json::Fields().field("email", email));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "monoclient/monoclient.hpp"
#include "platform/core/error.hpp"
#include "platform/json/read.hpp"

namespace monoclient {

class Raw {
 public:
  Raw() = default;  // the empty object

  // Reads one JSON object (white space around it allowed, nothing after it). Anything else, invalid JSON
  // included, is an error ("json: ..."); invalid UTF-8 inside strings is kept as U+FFFD.
  static platform::Result<Raw> Parse(std::string_view text);
  // Reads a request body the way records are read from one: as Parse, and a JSON null sets nothing.
  static platform::Result<Raw> ParseBody(std::string_view text);

  // The member's value as JSON text, or null when the key is absent.
  const std::string* find(std::string_view key) const;
  // Sets a member to a value given as valid JSON text: in place when the key exists, else at the end.
  void setJSON(std::string_view key, std::string json);
  void setString(std::string_view key, std::string_view value);

  // Reads the members into the fields, as platform::json::Fields::read reads an object.
  platform::Error read(const platform::json::Fields& fields) const;
  // A request body read into fields when none of its members is handed on: ParseBody, then read.
  static platform::Error ReadBody(std::string_view text, const platform::json::Fields& fields);

  size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  const std::vector<std::pair<std::string, std::string>>& members() const { return members_; }

  // The object as JSON text.
  std::string toJSON() const;
  void appendTo(std::string& out) const;

 private:
  std::vector<std::pair<std::string, std::string>> members_;  // key, value as JSON text
};

// The target of a call whose answer is handed on as a Raw. An answer that is valid JSON but no object
// fails to decode, so the call counts as unavailable; a 204 leaves `raw` empty, which is written as {}.
Out RawOut(Raw& raw);

}  // namespace monoclient
