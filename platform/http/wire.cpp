/*
 * Turns an answer's head into text at the end of the caller's string, first summing the sizes so
 * one reservation covers all the appends. No field is added here, so the body's length must
 * already be among those set.
 */
#include "platform/http/wire.hpp"

namespace platform::http {

bool plainAnswer(const Response& res) {
  return !res.chunked();
}

void appendHead(std::string& out, const Response& res) {
  unsigned status = res.result_int();
  unsigned version = res.version();
  auto reason = res.reason();
  // An upper bound: "200 OK" needs 13 + 2 + 4 = 19 bytes without fields, and this gives 20.
  size_t size = 16 + reason.size() + 2;
  for (const auto& f : res) size += f.name_string().size() + f.value().size() + 4;
  out.reserve(out.size() + size);

  char line[13] = {'H', 'T', 'T', 'P', '/'};  // "HTTP/1.1 200 "
  // The version is major times ten plus minor: 11 becomes "1.1".
  line[5] = static_cast<char>('0' + version / 10 % 10);
  line[6] = '.';
  line[7] = static_cast<char>('0' + version % 10);
  line[8] = ' ';
  line[9] = static_cast<char>('0' + status / 100 % 10);
  line[10] = static_cast<char>('0' + status / 10 % 10);
  line[11] = static_cast<char>('0' + status % 10);
  line[12] = ' ';
  // The array has no terminating zero, so its length is passed.
  out.append(line, sizeof line);
  out.append(reason.data(), reason.size());
  out.append("\r\n");
  for (const auto& f : res) {
    auto name = f.name_string();
    auto value = f.value();
    out.append(name.data(), name.size());
    out.append(": ");
    out.append(value.data(), value.size());
    out.append("\r\n");
  }
  out.append("\r\n");
}

}  // namespace platform::http
