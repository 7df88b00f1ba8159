// A single-part HTML mail message: UTF-8 text, quoted-printable body, the headers every message carries.
// Header values taken from callers are checked first: a CR, LF or other control character in one would let
// its author add headers or a body of their own, so such a message is refused before anything is sent.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/core/error.hpp"

namespace platform::mail {

struct Message {
  std::string fromName;     // display name of the sender
  std::string fromAddress;  // the sender's address
  std::string to;           // the recipient's bare address, as platform::mailbox::Parse gives it
  std::string subject;
  std::string html;  // the body, UTF-8
};

// An error naming the header when value holds a control character (CR and LF included).
Error checkHeaderValue(std::string_view header, std::string_view value);

// Quoted-printable (RFC 2045) with CRLF line ends and lines of at most 76 characters; the input's line
// breaks (LF or CRLF) stay hard line breaks.
std::string encodeQuotedPrintable(std::string_view text);

// The text as it may stand in a header: unchanged when it is printable ASCII, else RFC 2047 encoded words
// ("=?UTF-8?q?...?=") folded onto continuation lines.
std::string encodeHeaderText(std::string_view text);

// RFC 5322 date in UTC: "Tue, 15 Dec 2026 11:20:58 +0000".
std::string formatDate(std::chrono::system_clock::time_point when);

// "<random@domain>", unique per call.
Result<std::string> newMessageID(std::string_view domain);

// The address of a mailbox for the SMTP envelope, as platform::mailbox::Parse reads it (a display name and
// comments dropped). Refused when the text is no single mailbox.
Result<std::string> envelopeAddress(std::string_view mailbox);

// The whole message, headers and body, with CRLF line ends. Refused when To is not a bare address.
Result<std::string> buildMessage(
    const Message& m, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace platform::mail
