// Mailboxes typed by users: a parsed one is accepted by the mail header, and its address reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/mail/mime.hpp"
#include "platform/mailbox/mailbox.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [box, err] = platform::mailbox::Parse(text);
  if (err) {
    FUZZ_CHECK(err.message().starts_with("mail: "));
    return 0;
  }
  // whatever the parser gives, the mail header takes
  FUZZ_CHECK(!platform::mail::checkHeaderValue("To", box.name));
  FUZZ_CHECK(!platform::mail::checkHeaderValue("To", box.address));
  FUZZ_CHECK(box.address.find('@') != std::string::npos);
  // the address alone is a bare mailbox of its own, and the same one (what the To header is given)
  auto [again, err2] = platform::mailbox::Parse(box.address);
  FUZZ_CHECK(!err2);
  FUZZ_CHECK(again.name.empty());
  FUZZ_CHECK(again.address == box.address);
  return 0;
}
