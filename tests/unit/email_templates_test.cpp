// The mail templates compiled into the binary: all parse, each shows what its mail is for, and inserted
// values are HTML-escaped.
#include <gtest/gtest.h>

#include <set>

#include "email/email_internal.hpp"
#include "email/templates.hpp"

namespace {

// Renders the compiled-in mail templates with sample data and looks for exact pieces of the
// resulting HTML. The tests share one parsed set: render() passes it to renderTemplate with the
// data built by the function for that mail, and has() searches the output. Because the pieces
// include tags, inline styles and line breaks, a change to a template's layout can fail a test
// even when its wording stays the same.
const email::TemplateSet& templates() {
  // Parsed on the first call and kept, so a parse error is recorded in whichever test asks first.
  static const email::TemplateSet set = [] {
    auto [s, err] = email::parseTemplates();
    EXPECT_FALSE(err) << err.message();
    return s;
  }();
  return set;
}

std::string render(std::string_view name, const kainjow::mustache::data& data) {
  auto [out, err] = email::renderTemplate(templates(), name, data);
  // A failure is recorded but does not stop the test; the caller goes on with whatever text came
  // back.
  EXPECT_FALSE(err) << err.message();
  return out;
}

bool has(const std::string& text, std::string_view piece) {
  return text.find(piece) != std::string::npos;
}

TEST(EmailTemplates, EveryCompiledFileParses) {
  std::set<std::string_view> names;
  for (const auto& f : email::templateFileSystem()) {
    names.insert(f.name);
    kainjow::mustache::mustache t{std::string(f.text)};
    EXPECT_TRUE(t.is_valid()) << f.name << ": " << t.error_message();
  }
  // Comparing whole sets catches a missing file as well as an added one. A new template needs its
  // name here and a higher count below.
  EXPECT_EQ(names, (std::set<std::string_view>{"EmailVerification.html", "ForgotUsername.html",
                                               "ResetPassword.html"}));
  EXPECT_EQ(templates().size(), 3u);
}

TEST(EmailTemplates, EachShowsItsHeadingAndData) {
  const std::string heading = "background-color: #3f51b5; color: white; text-align: center;";

  std::string v = render("EmailVerification.html", email::verificationData("042917"));
  EXPECT_TRUE(has(v, heading + " padding: 12px;\">Verify Email</h1>\n<br>")) << v;
  EXPECT_TRUE(has(v, "<p>Here is your email verification code: 042917</p>")) << v;

  foodbankClient::FoodbankClient c;
  c.FirstName = "Anna";
  c.LastName = "Smith";
  c.Username = "anna.smith";
  // Set only so that the check below can show that the hash never reaches the mail.
  c.PasswordHash = "$2a$10$secret";
  std::string u = render("ForgotUsername.html", email::forgotUsernameData(c));
  EXPECT_TRUE(has(u, ">Forgot Username</h1>")) << u;
  EXPECT_TRUE(has(u, "<p>Hi Anna Smith,</p>")) << u;
  EXPECT_TRUE(has(u, "<p>Your username is: </p>\n<h3>anna.smith</h3>")) << u;
  EXPECT_FALSE(has(u, "secret"));

  std::string link = "https://clients.example.org/reset/password?key=ab12&x=1";
  std::string r = render("ResetPassword.html", email::resetPasswordData(link));
  EXPECT_TRUE(has(r, ">Reset Password</h1>")) << r;
  // The & between the query parameters must be escaped both in the href and in the visible text; a
  // browser turns &amp; back into & when it follows the link.
  const std::string escaped = "https://clients.example.org/reset/password?key=ab12&amp;x=1";
  EXPECT_TRUE(has(r, "<a href=\"" + escaped + "\">Please click here to reset your password.</a>")) << r;
  EXPECT_TRUE(has(r, "<p>Or copy the following link into your browser:</p>")) << r;
  EXPECT_TRUE(has(r, "<p>" + escaped + "</p>")) << r;
}

TEST(EmailTemplates, MarkupInValuesIsEscaped) {
  foodbankClient::FoodbankClient c;
  c.FirstName = "<script>alert(1)</script>";
  c.LastName = "O'Brien & \"Sons\"";
  c.Username = "<b>bold</b>";
  std::string u = render("ForgotUsername.html", email::forgotUsernameData(c));
  EXPECT_FALSE(has(u, "<script>")) << u;
  EXPECT_FALSE(has(u, "<b>bold")) << u;
  EXPECT_TRUE(has(u, "<h3>&lt;b&gt;bold&lt;/b&gt;</h3>")) << u;
  EXPECT_TRUE(has(u, "Hi &lt;script&gt;alert(1)&lt;/script&gt; O&apos;Brien &amp; &quot;Sons&quot;,")) << u;

  // The value begins with a quote and > to close the href attribute early, so escaping < alone
  // would not be enough.
  std::string r = render("ResetPassword.html", email::resetPasswordData("\"><img src=x onerror=alert(1)>"));
  EXPECT_FALSE(has(r, "<img")) << r;
}

TEST(EmailTemplates, UnknownNameIsAnError) {
  // Calls renderTemplate directly, since render() would record the expected error as a failure.
  auto [out, err] = email::renderTemplate(templates(), "Welcome.html", email::verificationData("1"));
  EXPECT_TRUE(err);
  EXPECT_TRUE(out.empty());
}

}  // namespace
