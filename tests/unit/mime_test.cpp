// The outgoing mail message: quoted-printable body, header encoding and refusal, the SMTP data block and
// the choice of authentication.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "platform/mail/mime.hpp"
#include "platform/mail/smtp.hpp"
#include "platform/mailbox/mailbox.hpp"

namespace {
using namespace platform::mail;

// Reverses quoted-printable, turning hard line breaks into LF.
std::string decodeQP(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The soft break is tested before the hex case because both begin with '='. It yields no
    // output: i moves by 2 here and by 1 in the loop, past all three characters.
    if (s[i] == '=' && s.substr(i + 1, 2) == "\r\n") {
      i += 2;
    } else if (s[i] == '=') {
      // Two hex digits give one byte, so "C3" becomes 0xC3. Anything that does not start with a
      // hex digit makes stoi throw, which fails the test.
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      out += '\n';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::string> lines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t p; (p = s.find("\r\n", start)) != std::string_view::npos; start = p + 2)
    out.emplace_back(s.substr(start, p - start));
  // A last piece without a line break is still returned, while text that ends in CRLF gives no
  // empty entry at the end.
  if (start < s.size()) out.emplace_back(s.substr(start));
  return out;
}

TEST(QuotedPrintable, Table) {
  // Lines hold at most 76 characters including the soft break's '='. So 76 x stay whole, but 77
  // split into 75 plus '=' and the last two. After 74 x, even the first half of é, "=C3", would
  // reach 77, so the break comes before it. A blank or tab at the end of a line is encoded.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", ""},
      {"plain <b>html</b>", "plain <b>html</b>"},
      {"a=b", "a=3Db"},
      {"ends with blank ", "ends with blank=20"},
      {"ends with tab\t", "ends with tab=09"},
      {"one\ntwo\r\nthree", "one\r\ntwo\r\nthree"},
      {"lone\rcr", "lone=0Dcr"},
      {"Grüße", "Gr=C3=BC=C3=9Fe"},
      {"blank before break \nnext", "blank before break=20\r\nnext"},
      {std::string(76, 'x'), std::string(76, 'x')},
      {std::string(77, 'x'), std::string(75, 'x') + "=\r\nxx"},
      {std::string(74, 'x') + "é", std::string(74, 'x') + "=\r\n=C3=A9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(encodeQuotedPrintable(in), want) << in;
}

TEST(QuotedPrintable, LongMixedTextRoundTripsInShortLines) {
  std::string text;
  // Pieces of different length move the soft breaks to many positions: "é=" grows to nine encoded
  // characters, and " \n" puts a blank before a hard break, where it must be encoded.
  for (int i = 0; i < 400; ++i) text += (i % 7 == 0) ? "é=" : (i % 13 == 0) ? " \n" : "<p class=\"x\">";
  std::string enc = encodeQuotedPrintable(text);
  for (const auto& l : lines(enc)) {
    EXPECT_LE(l.size(), 76u) << l;
    for (unsigned char c : l) EXPECT_TRUE(c >= 32 && c < 127) << l;
  }
  std::string normalized = text;
  // The text uses LF alone for its line breaks, and decodeQP turns CRLF back into LF, so the two
  // can be compared directly.
  EXPECT_EQ(decodeQP(enc), normalized);
}

TEST(HeaderText, AsciiStaysEncodedWordsOtherwise) {
  EXPECT_EQ(encodeHeaderText("Reset your password"), "Reset your password");
  EXPECT_EQ(encodeHeaderText("Grüße"), "=?UTF-8?q?Gr=C3=BC=C3=9Fe?=");
  std::string longText;
  // Each ü takes six characters once encoded, so 30 of them need 180 and cannot fit in one encoded
  // word of at most 75.
  for (int i = 0; i < 30; ++i) longText += "ü ";
  std::string enc = encodeHeaderText(longText);
  auto words = lines(enc);
  EXPECT_GT(words.size(), 1u);
  for (auto w : words) {
    // A folded header line starts with a blank that belongs to the folding and not to the encoded
    // word, so it is removed before the length is checked.
    if (w.front() == ' ') w.erase(0, 1);
    EXPECT_LE(w.size(), 75u);
    EXPECT_TRUE(w.starts_with("=?UTF-8?q?") && w.ends_with("?=")) << w;
  }
}

Message sample() {
  return {"Larderly No-Reply", "noreply@larderly.example", "anna@example.org", "Forgot username",
          "<p>Hi</p>"};
}

TEST(BuildMessage, HeadersAndBody) {
  auto [msg, err] = buildMessage(sample());
  ASSERT_FALSE(err) << err.message();
  size_t split = msg.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  // Two characters past the split keep the CRLF of the last header, so every expected header can
  // be searched for with its line end, whichever comes last.
  std::string head = msg.substr(0, split + 2);
  for (const char* want :
       {"MIME-Version: 1.0\r\n", "From: \"Larderly No-Reply\" <noreply@larderly.example>\r\n",
        "To: anna@example.org\r\n", "Subject: Forgot username\r\n",
        "Content-Type: text/html; charset=UTF-8\r\n", "Content-Transfer-Encoding: quoted-printable\r\n"})
    EXPECT_NE(head.find(want), std::string::npos) << want << " in\n" << head;
  EXPECT_TRUE(
      std::regex_search(head, std::regex("\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d [A-Z][a-z]{2} "
                                         "\\d{4} \\d\\d:\\d\\d:\\d\\d \\+0000\r\n")))
      << head;
  EXPECT_TRUE(
      std::regex_search(head, std::regex("\r\nMessage-ID: <[0-9a-f]+\\.\\d+@larderly\\.example>\r\n")))
      << head;
  // The blank line takes four characters, CRLF twice. The body given has no line end, and the
  // builder adds one.
  EXPECT_EQ(msg.substr(split + 4), "<p>Hi</p>\r\n");

  std::set<std::string> ids;
  // Messages built in quick succession can share a timestamp, so the id needs more than the time
  // to differ. A repeated id would leave the set smaller than 50.
  for (int i = 0; i < 50; ++i) {
    auto m = buildMessage(sample()).value;
    size_t p = m.find("Message-ID: ");
    ids.insert(m.substr(p, m.find("\r\n", p) - p));
  }
  EXPECT_EQ(ids.size(), 50u);
}

TEST(BuildMessage, ToIsABareAddressOnly) {
  for (std::string to : {"anna@example.org", "\"anna lee\"@example.org", "\"<x@evil.test>\"@example.org"}) {
    auto m = sample();
    m.to = to;
    auto [msg, err] = buildMessage(m);
    EXPECT_FALSE(err) << to << ": " << err.message();
    // The line ends on both sides make this match the complete header, so nothing may be added to
    // or removed from the address.
    EXPECT_NE(msg.find("\r\nTo: " + to + "\r\n"), std::string::npos) << msg;
  }
  // a name or comment would put a second reading of the recipient beside the envelope's
  for (std::string to : {"Anna Smith <anna@example.org>", "anna@example.org (<x@evil.test>)",
                         " anna@example.org", "anna", ""}) {
    auto m = sample();
    m.to = to;
    EXPECT_TRUE(buildMessage(m).err) << to;
  }
}

TEST(BuildMessage, EveryAddressTheParserGivesIsAcceptedAsTo) {
  // The parser refuses what the To header would: an address is refused before a code is stored for it,
  // never after.
  for (std::string in :
       {"ann@example.org", "  Ann <ann@example.org> ", "\"ann lee\"@example.org", "ann@[192.0.2.1]",
        "zoë@exämple.org", "ann@example.org\t", "\"ann\tlee\"@example.org", "Ann\t<ann@example.org>"}) {
    auto [box, err] = platform::mailbox::Parse(in);
    // Some inputs, such as those with a tab, are refused by the parser and have nothing to build.
    // The claim runs one way: if the parser accepts, the builder must accept too.
    if (err) continue;
    auto m = sample();
    m.to = box.address;
    auto [msg, buildErr] = buildMessage(m);
    EXPECT_FALSE(buildErr) << in << ": " << buildErr.message();
  }
}

TEST(BuildMessage, ControlCharactersInHeadersRefused) {
  struct Case {
    std::string field, value;
  };
  // The explicit length of 5 keeps the NUL byte inside the string; built from the literal alone,
  // it would end at "a@b".
  const std::vector<Case> cases{
      {"to", "anna@example.org\r\nBcc: thief@example.net"},
      {"to", "anna@example.org\nBcc: x@y"},
      {"to", "anna@example.org\r"},
      {"to", std::string("a@b\0c", 5)},
      {"to", "a@b\tc"},
      {"to", "a@b\x7f"},
      {"subject", "Hi\r\n\r\n<script>"},
      {"fromAddress", "x@y\nBcc: z@w"},
      {"fromName", "Larderly\r\nX: y"},
  };
  for (const auto& c : cases) {
    // Starting from a valid message and replacing one field ties the refusal to that field.
    Message m = sample();
    if (c.field == "to") m.to = c.value;
    if (c.field == "subject") m.subject = c.value;
    if (c.field == "fromAddress") m.fromAddress = c.value;
    if (c.field == "fromName") m.fromName = c.value;
    auto [msg, err] = buildMessage(m);
    EXPECT_TRUE(err) << c.field << " " << c.value;
    EXPECT_TRUE(msg.empty());
    EXPECT_NE(err.message().find("control character"), std::string::npos) << err.message();
  }
}

TEST(EnvelopeAddress, Table) {
  // Unlike the To header, this accepts names, comments and outer blanks and reduces them to the
  // bare address. Letter case is kept.
  const std::vector<std::pair<std::string, std::string>> ok{
      {"anna@example.org", "anna@example.org"},
      {"  Anna@Example.org ", "Anna@Example.org"},
      {"Anna Smith <anna@example.org>", "anna@example.org"},
      {"\"Smith, Anna\" < anna@example.org >", "anna@example.org"},
      // the mailbox parser's reading: brackets in a comment or in quotes name no address
      {"anna@example.org (<x@evil.test>)", "anna@example.org"},
      {"\"<x@evil.test>\"@example.org", "\"<x@evil.test>\"@example.org"},
  };
  for (const auto& [in, want] : ok) {
    auto [addr, err] = envelopeAddress(in);
    EXPECT_FALSE(err) << in;
    EXPECT_EQ(addr, want);
  }
  // The address is placed between angle brackets in an SMTP command, so a value with ">" and a
  // line break could end that command and begin another. A trailing line break or tab is refused,
  // not trimmed.
  for (std::string bad : {"", "   ", "Anna <>", "a@b>\r\nRCPT TO:<c@d", "two words@x", "a@b\n", "a@b\t"})
    EXPECT_TRUE(envelopeAddress(bad).err) << bad;
}

TEST(SmtpData, DotsDoubledLinesEndInCrlf) {
  // A line holding a single dot ends the data in SMTP, so each line that starts with a dot gets
  // one more: ".b" becomes "..b". The final ".\r\n" is the real end mark.
  EXPECT_EQ(dataBlock("a\r\n.b\r\n..c\r\n"), "a\r\n..b\r\n...c\r\n.\r\n");
  EXPECT_EQ(dataBlock(".\nx"), "..\r\nx\r\n.\r\n");
  EXPECT_EQ(dataBlock("no end"), "no end\r\n.\r\n");
  // A lone CR counts as a line break here, whereas the quoted-printable encoder writes it as =0D.
  EXPECT_EQ(dataBlock("cr\rx"), "cr\r\nx\r\n.\r\n");
}

TEST(SmtpAuth, MechanismChoice) {
  struct Case {
    std::string offered;
    std::optional<AuthMechanism> want;  // nothing: refused
  };
  // The preference is CRAM-MD5, then PLAIN, then LOGIN, whatever order the server lists them in
  // and in either letter case. Unknown names are passed over, and a list with nothing usable is an
  // error.
  const std::vector<Case> cases{
      {"PLAIN LOGIN CRAM-MD5", AuthMechanism::CramMD5},
      {"cram-md5", AuthMechanism::CramMD5},
      {"LOGIN", AuthMechanism::Login},
      {"LOGIN PLAIN", AuthMechanism::Plain},
      {"XOAUTH2 plain", AuthMechanism::Plain},
      {"XOAUTH2", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto [mech, err] = chooseAuth(c.offered);
    if (c.want) {
      EXPECT_FALSE(err) << c.offered;
      EXPECT_EQ(mech, *c.want) << c.offered;
    } else {
      EXPECT_TRUE(err) << c.offered;
    }
  }
}

// Credentials may go in clear only to these: the address connected to, not the name it was reached by.
TEST(SmtpAuth, LoopbackAddresses) {
  for (const char* a : {"127.0.0.1", "127.46.5.1", "::1", "::ffff:127.0.0.1"})
    EXPECT_TRUE(isLoopback(boost::asio::ip::make_address(a))) << a;
  for (const char* a :
       {"10.0.0.5", "192.0.2.2", "0.0.0.0", "::", "::ffff:10.0.0.1", "fd00::2", "::127.0.0.1"})
    EXPECT_FALSE(isLoopback(boost::asio::ip::make_address(a))) << a;
}

}  // namespace
