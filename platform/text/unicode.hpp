// Unicode text helpers (ICU underneath) for comparing names people type.
#pragma once

#include <string>
#include <string_view>

namespace platform::text {

// The UTF-8 text with Unicode lower-case mapping applied (invalid bytes become U+FFFD).
std::string toLower(std::string_view utf8);
// The UTF-8 text without leading and trailing Unicode white space.
std::string trimSpace(std::string_view utf8);

}  // namespace platform::text
