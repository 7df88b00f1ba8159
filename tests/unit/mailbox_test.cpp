// Mailbox parsing: what a bare address or a named address gives, and what is refused.
#include <gtest/gtest.h>

#include "platform/mailbox/mailbox.hpp"

namespace {

TEST(Mailbox, AcceptedForms) {
  struct Case {
    std::string in, name, address;
  };
  const std::vector<Case> cases = {
      {"ann@example.org", "", "ann@example.org"},
      {"Ann.Lee@Example.ORG", "", "Ann.Lee@Example.ORG"},  // letter case kept
      {"  ann@example.org ", "", "ann@example.org"},
      {"Ann Lee <ann@example.org>", "Ann Lee", "ann@example.org"},
      {"  Ann   Lee   <ann@example.org>  ", "Ann Lee", "ann@example.org"},
      {"<ann@example.org>", "", "ann@example.org"},
      {"\"Lee, Ann\" <ann@example.org>", "Lee, Ann", "ann@example.org"},
      {"\"Ann \\\"the\\\" Lee\" <ann@example.org>", "Ann \"the\" Lee", "ann@example.org"},
      {"Ann (at work) <ann@example.org>", "Ann", "ann@example.org"},
      {"ann@example.org (Ann)", "", "ann@example.org"},
      // what looks like an address in a comment or a quoted local part is no address of its own
      {"victim@example.org (<attacker@evil.test>)", "", "victim@example.org"},
      {"\"<attacker@evil.test>\"@victim.example", "", "\"<attacker@evil.test>\"@victim.example"},
      {"< ann@example.org >", "", "ann@example.org"},
      {"J. R. Lee <jr@example.org>", "J. R. Lee", "jr@example.org"},
      {"first+tag!#$%&'*/=?^_`{|}~-@sub.example.org", "", "first+tag!#$%&'*/=?^_`{|}~-@sub.example.org"},
      {"\"ann lee\"@example.org", "", "\"ann lee\"@example.org"},
      {"ann@[192.0.2.1]", "", "ann@[192.0.2.1]"},
      {"Zoë <zoë@exämple.org>", "Zoë", "zoë@exämple.org"},
  };
  for (const auto& c : cases) {
    auto [m, err] = platform::mailbox::Parse(c.in);
    ASSERT_FALSE(err) << c.in << ": " << err.message();
    EXPECT_EQ(m.name, c.name) << c.in;
    EXPECT_EQ(m.address, c.address) << c.in;
  }
}

TEST(Mailbox, RefusedForms) {
  const std::vector<std::string> cases = {
      "",
      "   ",
      "ann",
      "ann@",
      "@example.org",
      "ann@@example.org",
      "ann@example..org",
      ".ann@example.org",
      "ann.@example.org",
      "ann lee@example.org",
      "ann@example.org, bob@example.org",
      "ann@example.org bob@example.org",
      "Ann <ann@example.org",
      "Ann ann@example.org>",
      "Ann <ann@example.org> trailing",
      "<ann@example.org> <bob@example.org>",
      "Team: ann@example.org;",
      "\"unclosed <ann@example.org>",
      "ann@example.org (unclosed",
      "ann@example.org\r\nBcc: victim@example.org",
      "Ann\n <ann@example.org>",
      "ann@exam\x01ple.org",
      // TAB too: the To header refuses it, so the address must not get as far as a stored code
      "ann@example.org\t",
      "\"ann\tlee\"@example.org",
      "Ann\t<ann@example.org>",
      "ann@example.org\x7f",
      std::string("ann\0@example.org", 17),
      "ann@\xff\xfe.org",
  };
  for (const auto& in : cases) {
    auto [m, err] = platform::mailbox::Parse(in);
    EXPECT_TRUE(err) << "accepted: " << in << " as " << m.address;
    if (err) {
      EXPECT_TRUE(err.message().starts_with("mail: ")) << err.message();
    }
  }
}

}  // namespace
