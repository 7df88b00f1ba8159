/*
 * Splits the text into lines, parses each into a map entry and then hands every entry to setenv
 * with overwriting off. Within the file a later line for the same key replaces an earlier one.
 */
#include "platform/core/dotenv.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace platform {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::map<std::string, std::string> parseDotEnv(std::string_view text) {
  std::map<std::string, std::string> vars;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line = trim(line.substr(7));
    // Whichever separator comes first splits the line: A=b:c gives the value b:c, and A:b=c gives
    // the value b=c.
    size_t eq = line.find_first_of("=:");
    if (eq == std::string_view::npos) continue;
    std::string key(trim(line.substr(0, eq)));
    std::string_view raw = trim(line.substr(eq + 1));
    if (key.empty()) continue;
    std::string value;
    if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
      char quote = raw.front();
      size_t i = 1;
      // An unclosed quote takes the rest of the line, and text after a closing quote is dropped. A
      // value cannot span lines, since the text was already cut at the newline.
      for (; i < raw.size() && raw[i] != quote; ++i) {
        if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) {
          char e = raw[++i];
          value += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
        } else {
          value += raw[i];
        }
      }
    } else {
      // A bare value ends at a # only when a space precedes it: a#b stays whole, a #b gives a.
      size_t hash = raw.find(" #");
      value = std::string(trim(raw.substr(0, hash)));
    }
    vars[key] = value;
  }
  return vars;
}

void loadDotEnv(const std::string& path) {
  std::ifstream in(path);
  if (!in) return;
  std::stringstream buf;
  buf << in.rdbuf();
  for (const auto& [key, value] : parseDotEnv(buf.str())) {
    ::setenv(key.c_str(), value.c_str(), /*overwrite=*/0);
  }
}

}  // namespace platform
