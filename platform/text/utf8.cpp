/*
 * Checks UTF-8 and replaces each invalid byte with U+FFFD. Both the size and the append function
 * skip pure ASCII quickly and otherwise share one walk, so the computed size matches the bytes
 * appended.
 */
#include "platform/text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace platform::text {

size_t utf8SequenceLength(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size() - i;
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xc0) == 0x80; };
  // Leads 0xc0 and 0xc1 could only start overlong forms, so they fall through to 0.
  if (c >= 0xc2 && c <= 0xdf) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xe0 && b(i + 1) < 0xa0) return 0;   // overlong
    if (c == 0xed && b(i + 1) >= 0xa0) return 0;  // surrogate halves
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    // Four-byte forms start at U+10000 (f0 90 80 80) and end at U+10FFFF (f4 8f bf bf).
    if (c == 0xf0 && b(i + 1) < 0x90) return 0;
    if (c == 0xf4 && b(i + 1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

namespace {

constexpr std::string_view kReplacement = "\xef\xbf\xbd";

// Length of the leading run of ASCII bytes, eight at a time: most text is ASCII and ends here.
size_t asciiPrefix(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    // Tests the top bit of all eight bytes at once; the byte loop below then finds the exact
    // position.
    if (word & 0x8080808080808080ull) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// Walks s, calling valid(start, length) for each run of valid text and invalid() for each invalid byte.
template <class Valid, class Invalid>
void walk(std::string_view s, Valid valid, Invalid invalid) {
  size_t start = 0, i = asciiPrefix(s);
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    if (size_t len = utf8SequenceLength(s, i); len > 0) {
      i += len;
      continue;
    }
    // The run may be empty, as between two adjacent invalid bytes.
    valid(start, i - start);
    invalid();
    // Advances by one byte only, so a cut-short e2 82 at the end becomes two replacements.
    start = ++i;
  }
  valid(start, s.size() - start);
}

}  // namespace

size_t validUtf8Size(std::string_view s) {
  if (asciiPrefix(s) == s.size()) return s.size();
  size_t size = 0;
  walk(
      s, [&](size_t, size_t n) { size += n; }, [&] { size += kReplacement.size(); });
  return size;
}

void appendValidUtf8(std::string& out, std::string_view s) {
  if (asciiPrefix(s) == s.size()) {
    out.append(s);
    return;
  }
  walk(
      s, [&](size_t start, size_t n) { out.append(s.data() + start, n); }, [&] { out += kReplacement; });
}

}  // namespace platform::text
