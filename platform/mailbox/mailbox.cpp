/*
 * Parses one email mailbox by recursive descent over a view of the caller's text. Parse first
 * refuses control characters and malformed UTF-8, so the Parser can work byte by byte and treat
 * the space as the only blank. It then tries the whole text as a bare address; if that fails, it
 * rewinds and reads a display name followed by an address in angle brackets. The Parser's methods
 * share one read position, and their string views point into the caller's text, so results are
 * copied into strings before they leave.
 */
#include "platform/mailbox/mailbox.hpp"

#include <unicode/utf8.h>

#include <optional>

namespace platform::mailbox {

namespace {

// Bytes from 0x80 up pass without a look at their sequence, which holds because Parse has run
// validUTF8 over the whole text first.
bool isAtext(unsigned char c) {
  if (c >= 0x80) return true;  // UTF-8 in addresses and names (RFC 6532)
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '/':
    case '=':
    case '?':
    case '^':
    case '_':
    case '`':
    case '{':
    case '|':
    case '}':
    case '~':
      return true;
    default:
      return false;
  }
}

bool validUTF8(std::string_view s) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto length = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    // U8_NEXT moves i past the sequence it reads and sets c negative when that sequence is
    // ill-formed, so the loop needs no step of its own. Empty text is valid.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  bool atEnd() const { return pos_ >= s_.size(); }
  size_t pos() const { return pos_; }
  void reset(size_t pos) { pos_ = pos; }
  bool peek(char c) const { return !atEnd() && s_[pos_] == c; }
  bool consume(char c) {
    if (!peek(c)) return false;
    ++pos_;
    return true;
  }

  // Blanks and (possibly nested) comments. False on an unclosed comment.
  bool skipCFWS() {
    // Each round takes a run of blanks and at most one outermost comment, so "(a) (b)" needs two
    // rounds before the final return.
    for (;;) {
      while (!atEnd() && s_[pos_] == ' ') ++pos_;
      if (!peek('(')) return true;
      int depth = 0;
      while (!atEnd()) {
        char c = s_[pos_++];
        // An escaped character is stepped over unseen, so "\)" does not close the comment.
        if (c == '\\') {
          if (atEnd()) return false;
          ++pos_;
        } else if (c == '(') {
          ++depth;
        } else if (c == ')') {
          // For "(a(b)c)" the depth goes 1, 2, 1, 0, and only the last parenthesis leaves the
          // loop. Running out of text leaves it above zero, which the check below reports.
          if (--depth == 0) break;
        }
      }
      if (depth != 0) return false;
    }
  }

  // 1*atext, as written.
  std::optional<std::string_view> atom() {
    size_t start = pos_;
    while (!atEnd() && isAtext(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    if (pos_ == start) return std::nullopt;
    return s_.substr(start, pos_ - start);
  }

  // atom *("." atom), as written.
  std::optional<std::string_view> dotAtom() {
    // The start is kept so that a dot with no atom after it, as in "a." or "a..b", fails with the
    // position back where it was.
    size_t start = pos_;
    if (!atom()) return std::nullopt;
    while (peek('.')) {
      ++pos_;
      if (!atom()) {
        pos_ = start;
        return std::nullopt;
      }
    }
    return s_.substr(start, pos_ - start);
  }

  // A quoted string: as written in `raw`, its content without quotes and escapes in `content`.
  bool quotedString(std::string_view& raw, std::string& content) {
    // Success leaves the position after the closing quote. Failure restores it, but content may
    // then hold part of the text.
    size_t start = pos_;
    if (!consume('"')) return false;
    content.clear();
    while (!atEnd()) {
      char c = s_[pos_++];
      if (c == '"') {
        raw = s_.substr(start, pos_ - start);
        return true;
      }
      // The character after a backslash is added unexamined, so an escaped quote does not end the
      // string: "a\"b" gives the content a"b, while raw keeps quotes and backslash.
      if (c == '\\') {
        if (atEnd()) break;
        c = s_[pos_++];
      }
      content += c;
    }
    pos_ = start;
    return false;
  }

  // local-part "@" domain, as written.
  Result<std::string> addrSpec() {
    using R = Result<std::string>;
    // The returned text is cut from here to the end of the domain, which keeps a quoted local part
    // as written. A failure does not restore the position; the caller must reset it before trying
    // another form.
    size_t start = pos_;
    std::string_view local;
    std::string unused;
    if (peek('"')) {
      if (!quotedString(local, unused)) return R{{}, Error::fromText("mail: unclosed quoted local part")};
    } else if (auto a = dotAtom()) {
      local = *a;
    } else {
      return R{{}, Error::fromText("mail: invalid local part")};
    }
    if (!consume('@')) return R{{}, Error::fromText("mail: missing @ in address")};
    if (peek('[')) {
      ++pos_;
      while (!atEnd() && s_[pos_] != ']' && s_[pos_] != '[' && s_[pos_] != '\\') ++pos_;
      if (!consume(']')) return R{{}, Error::fromText("mail: unclosed domain literal")};
    } else if (!dotAtom()) {
      return R{{}, Error::fromText("mail: invalid domain")};
    }
    return R{std::string(s_.substr(start, pos_ - start)), {}};
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

Result<Mailbox> Parse(std::string_view text) {
  using R = Result<Mailbox>;
  // No control character at all, TAB included: the mail header that will carry the address refuses them.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return R{{}, Error::fromText("mail: control character in address")};
  if (!validUTF8(text)) return R{{}, Error::fromText("mail: invalid UTF-8 in address")};

  Parser p(text);
  if (!p.skipCFWS()) return R{{}, Error::fromText("mail: unclosed comment")};
  if (p.atEnd()) return R{{}, Error::fromText("mail: no address")};
  size_t start = p.pos();

  // A bare address, alone.
  if (auto [address, err] = p.addrSpec(); !err) {
    // Text left after the address means this was not the bare form. No error is returned here: the
    // phrase reading below starts over and gives its own.
    if (p.skipCFWS() && p.atEnd()) return R{Mailbox{"", std::move(address)}, {}};
  }

  // Else a phrase (words, dots allowed as old mailers write them) before "<address>".
  p.reset(start);
  std::string name;
  for (;;) {
    size_t before = p.pos();
    if (!p.skipCFWS()) return R{{}, Error::fromText("mail: unclosed comment")};
    // A comment counts as a gap just as a blank does, so Ann(x)Lee becomes "Ann Lee".
    bool spaced = p.pos() != before;
    if (p.atEnd() || p.peek('<')) break;
    std::string word;
    std::string_view raw;
    if (p.peek('"')) {
      if (!p.quotedString(raw, word)) return R{{}, Error::fromText("mail: unclosed quoted name")};
    } else if (p.consume('.')) {
      word = ".";
    } else if (auto a = p.atom()) {
      word = std::string(*a);
    } else {
      return R{{}, Error::fromText("mail: expected single address")};
    }
    // Spacing follows the source: "J. R. Lee" yields J, ".", R, ".", Lee and joins to "J. R. Lee",
    // with no blank put before a dot that had none. A blank before the first word is dropped.
    if (!name.empty() && spaced) name += ' ';
    name += word;
  }
  // The loop also ends at the end of the text, so a name without an address, such as "Ann Lee",
  // fails here.
  if (!p.consume('<')) return R{{}, Error::fromText("mail: no angle-addr")};
  if (!p.skipCFWS()) return R{{}, Error::fromText("mail: unclosed comment")};
  auto [address, err] = p.addrSpec();
  if (err) return R{{}, err};
  if (!p.skipCFWS() || !p.consume('>')) return R{{}, Error::fromText("mail: unclosed angle-addr")};
  // A second mailbox after a comma is refused here, since nothing but blanks and comments may
  // follow the bracket.
  if (!p.skipCFWS() || !p.atEnd()) return R{{}, Error::fromText("mail: expected single address")};
  return R{Mailbox{std::move(name), std::move(address)}, {}};
}

}  // namespace platform::mailbox
