// Parsing of a single email mailbox as RFC 5322 writes it: a bare address ("ann@example.org") or a
// display name with the address in angle brackets ("Ann Lee <ann@example.org>"), blanks and comments
// allowed around. Groups, lists and obsolete routes are refused. Control characters (line breaks and TAB
// included) are refused anywhere, so a parsed value is one the mail header accepts (platform/mail/mime.hpp).
// Mail goes to `address` alone: a display name or comment never decides where it goes.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/error.hpp"

namespace platform::mailbox {

struct Mailbox {
  std::string name;     // the display name, unquoted; empty when none
  std::string address;  // local-part@domain exactly as written (letter case and quoting kept)
};

// The mailbox, or an error saying why the text is none ("mail: ...").
Result<Mailbox> Parse(std::string_view text);

}  // namespace platform::mailbox
