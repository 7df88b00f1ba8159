// Mailboxes typed by users: a parsed one is safe in a mail header, and its address reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/mailbox/mailbox.hpp"
#include "support.hpp"

namespace {
// A tab is white space a header may hold; a line break or another control character is not.
bool headerSafe(const std::string& s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [box, err] = platform::mailbox::Parse(text);
  if (err) {
    FUZZ_CHECK(err.message().starts_with("mail: "));
    return 0;
  }
  FUZZ_CHECK(headerSafe(box.name));
  FUZZ_CHECK(headerSafe(box.address));
  FUZZ_CHECK(box.address.find('@') != std::string::npos);
  // the address alone is a mailbox of its own, and the same one
  auto [again, err2] = platform::mailbox::Parse(box.address);
  FUZZ_CHECK(!err2);
  FUZZ_CHECK(again.address == box.address);
  return 0;
}
