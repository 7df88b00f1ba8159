// The pieces of signup and recovery that need no server: the code hash and the code form, first-name
// cleaning, the password rules and reading the request bodies.
#include <gtest/gtest.h>

#include <set>

#include "foodbankClient/signup.hpp"

namespace {
namespace fc = foodbankClient;

TEST(VerificationCode, HashIsOfAddressZeroByteAndCode) {
  struct Case {
    std::string address, code, hex;
  };
  const std::vector<Case> cases = {
      {"ann@example.org", "123456", "2d9819e91a414fb0025d01f979d17abac8353dcc880316c576035b90345fb87a"},
      {"Ann@example.org", "123456", "24315257d53e87a91ef9a7bebb406ad7786bdf1bc277b056e14f7c0b3ec17025"},
      {"ann@example.org", "000042", "87686655a08bcfbe19a13feb48e8471e078a6ffa5f7129e0e69cb8754d79f238"},
  };
  for (const auto& c : cases) EXPECT_EQ(fc::hashVerificationCode(c.address, c.code), c.hex) << c.address;
  // without the separator "ab" + "c1..." and "abc" + "1..." would share a hash
  EXPECT_NE(fc::hashVerificationCode("ann@example.org1", "23456"),
            fc::hashVerificationCode("ann@example.org", "123456"));
}

TEST(VerificationCode, NewCodesAreSixDigitsAndVary) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto [code, err] = fc::newEmailVerificationCode();
    ASSERT_FALSE(err);
    EXPECT_TRUE(fc::isFullVerificationCode(code)) << code;
    seen.insert(code);
  }
  EXPECT_GT(seen.size(), 190u);
  for (std::string bad : {"12345", "1234567", "12345a", "", " 12345", "١٢٣٤٥٦", "+12345"})
    EXPECT_FALSE(fc::isFullVerificationCode(bad)) << bad;
  EXPECT_TRUE(fc::isFullVerificationCode("000000"));
}

TEST(FirstName, LowerCasedThenTrimmedAsUnicode) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"  ANNA  ", "anna"},
      {"\u00a0\u2003Ånna\u3000", "ånna"},  // no-break, em and ideographic spaces
      {"ÉLODIE", "élodie"},
      {"ΣΟΦΙΑ", "σοφια"},
      {"\tMary Ann\n", "mary ann"},
      {"İsmail", "i̇smail"},  // root-locale mapping, the same on every server
  };
  for (const auto& c : cases) EXPECT_EQ(fc::cleanFirstName(c.in), c.out) << c.in;
}

TEST(PasswordRules, Table) {
  struct Case {
    std::string password;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"Abcde1", false},          // six bytes
      {"Abcdef1", true},          // seven
      {"abcdefg1", false},        // no capital
      {"ABCDEFG1", false},        // no small letter
      {"Abcdefgh", false},        // no digit
      {"Äbcdefg1", false},        // a capital outside ASCII does not count
      {"Ab1\u00e9\u00e9", true},  // seven bytes, five characters
  };
  for (const auto& c : cases) {
    fc::PasswordResetRequest r;
    r.Password = c.password;
    EXPECT_EQ(r.IsPasswordValid(), c.valid) << c.password;
    EXPECT_EQ(fc::IsPasswordValid(c.password), c.valid) << c.password;  // the same rule at signup
  }
  fc::PasswordResetRequest longOne;
  longOne.Password.assign(77, 'a');  // no upper bound here (hashing refuses it later)
  longOne.Password.append("A1");
  EXPECT_TRUE(longOne.IsPasswordValid());
}

TEST(RequestBodies, UnknownKeysIgnoredWrongTypesRefused) {
  auto [ok, err] = fc::bindFoodbankClient(
      R"({"first_name":"Ann","user_name":"ann","email":"a@b.org","password":"p","email_verification_code":"1",
          "token":"t","family_id":9,"email_alerts":true,"extra":[1,2],"last_name":null})");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(ok.FirstName, "Ann");
  EXPECT_EQ(ok.Username, "ann");
  EXPECT_EQ(ok.Token, "t");
  EXPECT_EQ(ok.FamilyID, 9);
  EXPECT_TRUE(ok.EmailAlerts);

  for (std::string body :
       {"", "[]", "\"x\"", "{", R"({"email": 5})", R"({"code": 123456})", R"({"email": ["a@b.org"]})"})
    EXPECT_TRUE(fc::bindEmailVerificationObject(body).err) << body;
  EXPECT_TRUE(fc::bindFoodbankClient(R"({"family_id":"9"})").err);
  EXPECT_TRUE(fc::bindFoodbankClient(R"({"email_alerts":1})").err);
  auto [empty, emptyErr] = fc::bindPasswordResetRequest("{}");
  EXPECT_FALSE(emptyErr);
  EXPECT_EQ(empty.Password, "");
}

}  // namespace
