/*
 * Builds an HTML mail as one string and supplies the encoders it needs. buildMessage refuses
 * control characters in header values first, then checks the recipient, draws a message id, and
 * appends headers, a blank line and the encoded body in that order. Printable ASCII header text is
 * used as it is, or quoted for the display name; other text becomes encoded words. No mutable
 * state is shared, so the functions can run concurrently.
 */
#include "platform/mail/mime.hpp"

#include <ctime>

#include <fmt/format.h>

#include "platform/crypto/crypto.hpp"
#include "platform/mailbox/mailbox.hpp"

namespace platform::mail {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";
constexpr size_t kMaxLine = 76;

// Bytes from 0x80 up do not count, so UTF-8 text passes; tab (0x09) does count.
bool isControl(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

bool printableAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c >= 0x7f) return false;
  return true;
}

// Appends one encoded line (without its break), inserting soft breaks so no output line passes 76.
void encodeLine(std::string_view line, std::string& out) {
  // Column reached on the current output line. A line of 76 letters goes out whole; one of 77
  // becomes 75 letters and "=", then the remaining 2.
  size_t col = 0;
  auto emit = [&](std::string_view piece) {
    if (col + piece.size() > kMaxLine - 1) {  // room for the soft break's "="
      out += "=\r\n";
      col = 0;
    }
    out += piece;
    col += piece.size();
  };
  for (size_t i = 0; i < line.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    bool last = i + 1 == line.size();
    // A space or tab at the end of a line is escaped, since mail transport may strip it: "a "
    // becomes "a=20".
    bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last);
    if (literal) {
      char ch = static_cast<char>(c);
      // the final character of a line may use the column a soft break would take
      if (last && col + 1 == kMaxLine) {
        out += ch;
        ++col;
      } else {
        emit(std::string_view(&ch, 1));
      }
    } else {
      char esc[3] = {'=', kHex[c >> 4], kHex[c & 15]};
      // No soft break can follow the last piece, so an escape starting at column 73 may fill the
      // line to 76.
      if (last && col + 3 <= kMaxLine) {
        out.append(esc, 3);
        col += 3;
      } else {
        emit(std::string_view(esc, 3));
      }
    }
  }
}

// One RFC 2047 "q" encoded word per chunk of the text, no word longer than 75 characters, never splitting a
// UTF-8 sequence.
std::string encodedWords(std::string_view text) {
  // The wrapper takes 12 of the 75 characters and leaves 63: seven three-byte characters at 9
  // each, or ten two-byte ones at 6 each.
  constexpr std::string_view open = "=?UTF-8?q?", close = "?=";
  constexpr size_t maxWord = 75;
  std::string out, word;
  auto flush = [&] {
    if (word.empty()) return;
    // Decoders drop the white space between adjacent encoded words, so the fold adds no space to
    // the text.
    if (!out.empty()) out += "\r\n ";
    out += open;
    out += word;
    out += close;
    word.clear();
  };
  size_t i = 0;
  while (i < text.size()) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t len = 1;
    // The lead byte gives the length of the sequence: 0xe2 gives 3. A stray continuation byte
    // counts as one byte, and a sequence cut off by the end of the text is clipped.
    if (lead >= 0xc0) len = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
    len = std::min(len, text.size() - i);
    std::string enc;
    for (size_t k = 0; k < len; ++k) {
      unsigned char c = static_cast<unsigned char>(text[i + k]);
      // "_" stands for a space in this encoding, so a real underscore has to go out as "=5F".
      if (c == ' ')
        enc += '_';
      else if (std::isalnum(c) || c == '!' || c == '*' || c == '+' || c == '-' || c == '/')
        enc += static_cast<char>(c);
      else
        enc += {'=', kHex[c >> 4], kHex[c & 15]};
    }
    if (open.size() + word.size() + enc.size() + close.size() > maxWord) flush();
    word += enc;
    i += len;
  }
  flush();
  return out;
}

std::string quoteDisplayName(std::string_view name) {
  // Encoded words are not recognised inside quotes, so they are returned bare.
  if (!printableAscii(name)) return encodedWords(name);
  std::string out = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

Error checkHeaderValue(std::string_view header, std::string_view value) {
  for (unsigned char c : value)
    if (isControl(c))
      return Error::fromText(fmt::format("mail: the {} header holds a control character (0x{:02x}); not sent",
                                         header, static_cast<unsigned>(c)));
  return {};
}

std::string encodeQuotedPrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 8);
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    bool hardBreak = nl != std::string_view::npos;
    // Only a CR directly before the LF belongs to the line break; any other CR is content and is
    // escaped as "=0D".
    if (hardBreak && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    encodeLine(line, out);
    if (hardBreak) {
      out += "\r\n";
      text.remove_prefix(nl + 1);
    } else {
      text = {};
    }
  }
  return out;
}

std::string encodeHeaderText(std::string_view text) {
  if (printableAscii(text)) return std::string(text);
  return encodedWords(text);
}

std::string formatDate(std::chrono::system_clock::time_point when) {
  // Fixed English names, because the date format does not follow the locale.
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02d} {} {} {:02d}:{:02d}:{:02d} +0000", days[tm.tm_wday], tm.tm_mday,
                     months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Result<std::string> newMessageID(std::string_view domain) {
  auto [random, err] = crypto::randomHex(16);
  if (err) return {{}, err};
  if (domain.empty()) domain = "localhost";
  return {fmt::format("<{}.{}@{}>", random,
                      std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count(),
                      domain),
          {}};
}

Result<std::string> envelopeAddress(std::string_view mailbox) {
  auto [box, err] = platform::mailbox::Parse(mailbox);
  if (err)
    return {{}, Error::fromText(fmt::format("mail: no usable address in {:?}: {}", mailbox, err.message()))};
  return {std::move(box.address), {}};
}

Result<std::string> buildMessage(const Message& m, std::chrono::system_clock::time_point now) {
  const std::pair<std::string_view, std::string_view> checks[] = {
      {"From", m.fromName}, {"From", m.fromAddress}, {"To", m.to}, {"Subject", m.subject}};
  for (const auto& [header, value] : checks)
    if (auto err = checkHeaderValue(header, value)) return {{}, err};
  // The recipient is the address the envelope names, nothing around it.
  auto [to, toErr] = platform::mailbox::Parse(m.to);
  if (toErr || !to.name.empty() || to.address != m.to)
    return {{},
            Error::fromText(fmt::format("mail: no usable address in {:?}: To takes a bare address", m.to))};

  std::string_view domain;
  // The last "@" is the separator, since a quoted local part may hold one too. Without any, domain
  // stays empty and newMessageID uses "localhost".
  if (size_t at = m.fromAddress.rfind('@'); at != std::string::npos)
    domain = std::string_view(m.fromAddress).substr(at + 1);
  auto [id, err] = newMessageID(domain);
  if (err) return {{}, err};

  std::string out;
  out.reserve(m.html.size() + m.html.size() / 8 + 512);
  out += "MIME-Version: 1.0\r\n";
  out += "Date: " + formatDate(now) + "\r\n";
  out += "Message-ID: " + id + "\r\n";
  out += "From: " + quoteDisplayName(m.fromName) + " <" + m.fromAddress + ">\r\n";
  out += "To: " + m.to + "\r\n";
  out += "Subject: " + encodeHeaderText(m.subject) + "\r\n";
  out += "Content-Type: text/html; charset=UTF-8\r\n";
  out += "Content-Transfer-Encoding: quoted-printable\r\n";
  out += "\r\n";
  out += encodeQuotedPrintable(m.html);
  // An empty body already ends in the CRLF of the blank line and gets no second one.
  if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
  return {std::move(out), {}};
}

}  // namespace platform::mail
