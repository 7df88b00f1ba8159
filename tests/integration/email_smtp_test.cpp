// Sending the service's mails through a real SMTP server (aiosmtpd, tests/functional/smtp_server.py):
// STARTTLS and implicit TLS with a test CA, each way of authenticating, and the failures a relay can cause.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "email/email.hpp"
#include "email/email_internal.hpp"
#include "integration/redis_support.hpp"
#include "support/servers.hpp"

namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::shared_ptr<const email::TemplateSet> templates() {
  static auto set = std::make_shared<const email::TemplateSet>(email::parseTemplates().value);
  return set;
}

email::Dialer makeDialer(std::string host, int port, std::string user = "", std::string password = "",
                         bool implicitTls = false) {
  email::Dialer d;
  d.smtp.host = std::move(host);
  d.smtp.port = static_cast<uint16_t>(port);
  d.smtp.username = std::move(user);
  d.smtp.password = std::move(password);
  d.smtp.implicitTls = implicitTls;
  d.senderAddr = "noreply@larderly.example";
  d.templates = templates();
  return d;
}

// The SMTP server as a child process; the mails it accepted are JSON lines in a file.
class Relay {
 public:
  Relay(const fs::path& dir, std::vector<std::string> args, std::string host = "127.0.0.1")
      : host_(std::move(host)), port_(testsupport::freePort()) {
    static int n = 0;
    std::string id = std::to_string(++n);
    out_ = dir / ("mails" + id + ".jsonl");
    fs::path log = dir / ("relay" + id + ".log");
    std::vector<std::string> argv{"/usr/bin/python3",
                                  SOURCE_ROOT "/tests/functional/smtp_server.py",
                                  "--host",
                                  host_,
                                  "--port",
                                  std::to_string(port_),
                                  "--out",
                                  out_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    proc_ = testsupport::Process(argv, log);
    auto until = std::chrono::steady_clock::now() + 20s;
    while (readFile(log).find("PORT ") == std::string::npos) {
      if (std::chrono::steady_clock::now() > until || !proc_.running())
        throw std::runtime_error("SMTP server did not start: " + readFile(log));
      std::this_thread::sleep_for(20ms);
    }
  }
  // A dialer for this relay, reaching it by its bind address unless another host name is given.
  email::Dialer dialer(std::string user = "", std::string password = "", bool implicitTls = false,
                       std::string host = "") const {
    return makeDialer(host.empty() ? host_ : host, port_, std::move(user), std::move(password), implicitTls);
  }
  std::vector<json::object> mails() const {
    std::vector<json::object> out;
    std::ifstream in(out_);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line).as_object());
    return out;
  }

 private:
  std::string host_;
  int port_;
  fs::path out_;
  testsupport::Process proc_;
};

class EmailSmtpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new testsupport::TempDir("basquin-smtp");
    tls = new testsupport::TlsFiles(testsupport::makeTlsFiles(dir->path(), "IP:127.0.0.1,DNS:localhost"));
    // The SMTP client reads its trust store once per process, on first use.
    ::setenv("SSL_CERT_FILE", tls->caCert.c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete tls;
    delete dir;
  }
  std::vector<std::string> tlsArgs(std::string mode) const {
    return {"--mode", mode, "--cert", tls->serverCert.string(), "--key", tls->serverKey.string()};
  }
  platform::Error send(const email::Dialer& d, std::string to,
                       std::string subject = "Activate your client account",
                       std::string templ = "EmailVerification.html") {
    // The mailbox as parsed; text the parser refuses goes in as it stands, for the sender's own checks.
    auto [box, err] = platform::mailbox::Parse(to);
    if (err) box.address = to;
    return redistest::run(io, email::sendEmail(platform::Context::background(), d, box, std::move(subject),
                                               std::move(templ), email::verificationData("042917")));
  }

  static testsupport::TempDir* dir;
  static testsupport::TlsFiles* tls;
  asio::io_context io;
};
testsupport::TempDir* EmailSmtpTest::dir = nullptr;
testsupport::TlsFiles* EmailSmtpTest::tls = nullptr;

TEST_F(EmailSmtpTest, StartTlsThenPlainAuthDeliversTheMessage) {
  auto args = tlsArgs("starttls");
  args.insert(args.end(), {"--user", "mailer:s3cret"});
  Relay relay(dir->path(), args);
  auto err = send(relay.dialer("mailer", "s3cret", false, "localhost"), "Anna Smith <anna@example.org>");
  ASSERT_FALSE(err) << err.message();
  auto mails = relay.mails();
  ASSERT_EQ(mails.size(), 1u);
  const auto& m = mails[0];
  EXPECT_TRUE(m.at("tls").as_bool());
  EXPECT_EQ(m.at("auth_mechanism").as_string(), "PLAIN");  // LOGIN is offered beside PLAIN
  EXPECT_EQ(m.at("login").as_string(), "mailer");
  EXPECT_EQ(m.at("mail_from").as_string(), "noreply@larderly.example");
  EXPECT_EQ(json::serialize(m.at("rcpt_tos")), R"(["anna@example.org"])");
  std::string data(m.at("data").as_string());
  for (const char* want :
       {"From: \"Larderly No-Reply\" <noreply@larderly.example>\r\n",
        "To: anna@example.org\r\n",  // the name is not used
        "Subject: Activate your client account\r\n", "Content-Transfer-Encoding: quoted-printable\r\n",
        "Here is your email verification code: 042917"})
    EXPECT_NE(data.find(want), std::string::npos) << want << "\n" << data;
}

TEST_F(EmailSmtpTest, ImplicitTlsWithEachMechanism) {
  struct Case {
    std::vector<std::string> extra;
    std::string mechanism;
  };
  const std::vector<Case> cases{
      {{"--cram-md5"}, "CRAM-MD5"},
      {{"--exclude", "PLAIN"}, "LOGIN"},
  };
  for (const auto& c : cases) {
    auto args = tlsArgs("implicit");
    args.insert(args.end(), {"--user", "mailer:s3cret"});
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Relay relay(dir->path(), args);
    auto err = send(relay.dialer("mailer", "s3cret", true), "anna@example.org");
    ASSERT_FALSE(err) << c.mechanism << ": " << err.message();
    auto mails = relay.mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_TRUE(mails[0].at("tls").as_bool());
    EXPECT_EQ(mails[0].at("auth_mechanism").as_string(), c.mechanism);
  }
}

TEST_F(EmailSmtpTest, LocalSinkWithoutTlsOrAuth) {
  Relay relay(dir->path(), {"--mode", "plain"});
  auto err = send(relay.dialer("mailer", "s3cret"), "anna@example.org");
  ASSERT_FALSE(err) << err.message();
  auto mails = relay.mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_FALSE(mails[0].at("tls").as_bool());
  EXPECT_EQ(mails[0].at("auth_mechanism").as_string(), "");
}

TEST_F(EmailSmtpTest, RelayFailuresAreReturnedAndNothingIsDelivered) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string host;
    std::string password;
    std::string errorHas;
  };
  auto withUser = [&](std::string mode) {
    auto a = tlsArgs(mode);
    a.insert(a.end(), {"--user", "mailer:s3cret"});
    return a;
  };
  const std::vector<Case> cases{
      {"wrong password", withUser("starttls"), "127.0.0.1", "wrong", "535"},
      // the certificate names 127.0.0.1 and localhost, not this address
      {"host name mismatch", withUser("starttls"), "127.0.0.2", "s3cret", "TLS handshake"},
  };
  for (const auto& c : cases) {
    Relay relay(dir->path(), c.args, c.host);
    auto err = send(relay.dialer("mailer", c.password), "anna@example.org");
    EXPECT_TRUE(err) << c.name;
    EXPECT_NE(err.message().find(c.errorHas), std::string::npos) << c.name << ": " << err.message();
    EXPECT_EQ(err.message().find("s3cret"), std::string::npos);
    EXPECT_TRUE(relay.mails().empty()) << c.name;
  }

  auto err = send(makeDialer("127.0.0.1", testsupport::freePort()), "anna@example.org");
  EXPECT_NE(err.message().find("connecting"), std::string::npos) << err.message();
}

TEST_F(EmailSmtpTest, HangingRelayGivesUpWithinTheConnectBound) {
  Relay relay(dir->path(), {"--mode", "hang"});
  auto d = relay.dialer();
  d.smtp.connectTimeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto err = send(d, "anna@example.org");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(err.message().find("timed out"), std::string::npos) << err.message();
  EXPECT_LT(took, 5s);
}

TEST_F(EmailSmtpTest, RefusedBeforeConnecting) {
  // A relay that never answers: had anything connected, the send would end in a time-out instead.
  Relay relay(dir->path(), {"--mode", "hang"});
  auto d = relay.dialer();
  d.smtp.connectTimeout = 5s;
  struct Case {
    std::string to, templ, errorHas;
  };
  const std::vector<Case> cases{
      {"anna@example.org\r\nBcc: thief@example.net", "EmailVerification.html", "control character"},
      {"anna@example.org\nSubject: x", "EmailVerification.html", "control character"},
      {"anna@example.org", "Missing.html", "not defined"},
      {"Anna <>", "EmailVerification.html", "no usable address"},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto err = send(d, c.to, "Activate your client account", c.templ);
    EXPECT_NE(err.message().find(c.errorHas), std::string::npos) << c.to << ": " << err.message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  d.senderAddr = "noreply@larderly.example\r\nBcc: x@y";
  EXPECT_NE(send(d, "anna@example.org").message().find("control character"), std::string::npos);
}

}  // namespace

namespace {

// The public senders prepare the process's one dialer from the environment; this is the only test that
// does, and it points that dialer at a plain local relay.
TEST_F(EmailSmtpTest, PublicSendersUseTheirSubjectsAndTemplates) {
  Relay relay(dir->path(), {"--mode", "plain"});
  email::Dialer d = relay.dialer();
  ::setenv("VolunteerSMTPHost", d.smtp.host.c_str(), 1);
  ::setenv("VolunteerSMTPPort", std::to_string(d.smtp.port).c_str(), 1);
  ::setenv("VolunteerSMTPUsername", "mailer@larderly.example", 1);
  ::unsetenv("VolunteerSMTPSenderAddress");
  auto ctx = platform::Context::background();

  foodbankClient::FoodbankClient client;
  client.FirstName = "Anna";
  client.LastName = "Smith";
  client.Username = "anna<3";
  platform::mailbox::Mailbox anna{"", "anna@example.org"};
  std::vector<platform::Error> errs;
  errs.push_back(redistest::run(io, email::SendVerificationEmail(ctx, anna, "042917")));
  errs.push_back(redistest::run(io, email::SendForgotUsernameEmail(ctx, anna, client)));
  errs.push_back(
      redistest::run(io, email::SendResetPasswordEmail(ctx, anna, "https://c.example/reset?key=k1")));
  for (const auto& e : errs) ASSERT_FALSE(e) << e.message();

  auto mails = relay.mails();
  ASSERT_EQ(mails.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> want{
      {"Subject: Activate your client account\r\n", "verification code: 042917"},
      {"Subject: Forgot username\r\n", "<h3>anna&lt;3</h3>"},
      {"Subject: Reset your password\r\n",
       "<p>https://c.example/reset?key=3Dk1</p>"},  // "=" quoted-printable
  };
  for (size_t i = 0; i < want.size(); ++i) {
    std::string data(mails[i].at("data").as_string());
    EXPECT_NE(data.find(want[i].first), std::string::npos) << data;
    EXPECT_NE(data.find(want[i].second), std::string::npos) << data;
    // without a sender address setting the user name sends
    EXPECT_NE(data.find("From: \"Larderly No-Reply\" <mailer@larderly.example>\r\n"), std::string::npos);
    EXPECT_EQ(mails[i].at("mail_from").as_string(), "mailer@larderly.example");
  }
}

}  // namespace
