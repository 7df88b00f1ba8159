// Merges a ".env" file (KEY=VALUE lines) into the process environment; variables already set keep their
// value. A missing or unreadable file is ignored.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace platform {

// Parses the text of a .env file: comments (#), blank lines, an optional "export " prefix, values bare,
// 'single-quoted' (taken literally) or "double-quoted" (with \n, \t, \" and \\ escapes).
std::map<std::string, std::string> parseDotEnv(std::string_view text);

void loadDotEnv(const std::string& path = ".env");

}  // namespace platform
