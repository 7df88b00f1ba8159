// UTF-8 validity: what the JSON writer and the OTLP encoder share so that text from outside always leaves the
// process as valid UTF-8, each invalid byte replaced by U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::text {

// Length of the valid UTF-8 sequence that starts at s[i], a byte of 0x80 or more; 0 when it is not valid
// (a stray continuation byte, an overlong form, a surrogate half, past U+10FFFF, cut short).
size_t utf8SequenceLength(std::string_view s, size_t i);

// The size of s once every invalid byte is replaced by U+FFFD; s.size() when s is valid.
size_t validUtf8Size(std::string_view s);

// Appends s with every invalid byte replaced by U+FFFD.
void appendValidUtf8(std::string& out, std::string_view s);

}  // namespace platform::text
