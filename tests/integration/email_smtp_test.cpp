// Sending the service's mails through a real SMTP server (aiosmtpd, tests/functional/smtp_server.py):
// STARTTLS and implicit TLS with a test CA, each way of authenticating, and the failures a relay can cause.
// Relays that misbehave in ways aiosmtpd will not are played by a scripted peer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "email/email.hpp"
#include "email/email_internal.hpp"
#include "integration/redis_support.hpp"
#include "source_root.hpp"
#include "support/http.hpp"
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

// An IPv4 address of this machine that is not a loopback one, to stand for a relay on another host; empty
// when the machine has none.
std::string otherHostAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string out;
  for (ifaddrs* a = list; a != nullptr && out.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK) ||
        !(a->ifa_flags & IFF_UP))
      continue;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text))
      out = text;
  }
  freeifaddrs(list);
  return out;
}

// A relay played from a script on a thread of its own, for one connection: the greeting, then one reply to
// each command (the message after DATA read up to its final "."), each reply after `pause`. A reply of ""
// hangs up instead, "-" never answers. What the client sent is kept, the message as "<message>".
class ScriptedRelay {
 public:
  struct Script {
    std::string host = "127.0.0.1";
    std::string ehlo = "250 relay.example";      // the whole EHLO answer, lines joined by CRLF
    std::map<std::string, std::string> replies;  // by upper-case verb ("." ends the message): over defaults
    std::chrono::milliseconds pause{0};
  };

  explicit ScriptedRelay(Script script)
      : script_(std::move(script)), acceptor_(io_, {asio::ip::make_address(script_.host), 0}) {
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ScriptedRelay() {
    io_.stop();
    thread_.join();
  }
  email::Dialer dialer(std::string user = "", std::string password = "") const {
    return makeDialer(script_.host, acceptor_.local_endpoint().port(), std::move(user), std::move(password));
  }
  std::vector<std::string> heard() const {
    std::lock_guard lock(m_);
    return heard_;
  }
  bool tookMessage() const {
    auto h = heard();
    return std::find(h.begin(), h.end(), "<message>") != h.end();
  }

 private:
  std::string answerTo(const std::string& verb) const {
    if (auto it = script_.replies.find(verb); it != script_.replies.end()) return it->second;
    static const std::map<std::string, std::string> defaults{
        {"HELO", "250 relay.example"}, {"MAIL", "250 2.1.0 OK"},  {"RCPT", "250 2.1.5 OK"},
        {"DATA", "354 go ahead"},      {".", "250 2.0.0 queued"}, {"QUIT", "221 2.0.0 bye"},
        {"AUTH", "235 2.7.0 OK"},      {"RSET", "250 2.0.0 OK"}};
    if (verb == "EHLO") return script_.ehlo;
    auto it = defaults.find(verb);
    return it == defaults.end() ? "502 5.5.2 not implemented" : it->second;
  }

  asio::awaitable<bool> say(asio::ip::tcp::socket& socket, std::string reply) {
    asio::steady_timer pause(io_, script_.pause);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    reply += "\r\n";
    auto [ec, n] =
        co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  asio::awaitable<void> serve() {
    auto [aec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    if (!co_await say(socket, "220 relay.example ESMTP")) co_return;
    std::string in;
    bool inData = false;
    for (;;) {
      const char* end = inData ? "\r\n.\r\n" : "\r\n";
      auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(in), end,
                                                     asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::string line = in.substr(0, n - 2);
      in.erase(0, n);
      std::string verb = inData ? "." : line.substr(0, line.find(' '));
      for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      {
        std::lock_guard lock(m_);
        heard_.push_back(inData ? "<message>" : line);
      }
      std::string answer = answerTo(verb);
      inData = verb == "DATA" && answer.starts_with("354");
      if (answer == "-") {
        asio::steady_timer never(io_, std::chrono::minutes(10));
        co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      if (answer.empty() || !co_await say(socket, answer)) co_return;
    }
  }

  Script script_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex m_;
  std::vector<std::string> heard_;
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
  auto err = send(relay.dialer(), "anna@example.org");
  ASSERT_FALSE(err) << err.message();
  auto mails = relay.mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_FALSE(mails[0].at("tls").as_bool());
  EXPECT_EQ(mails[0].at("auth_mechanism").as_string(), "");
}

// A user name is configured: a relay that offers no AUTH is not the relay that was set up, and the mail does
// not go out unauthenticated through it.
TEST_F(EmailSmtpTest, ConfiguredUserAndRelayWithoutAuthFails) {
  for (auto args : {std::vector<std::string>{"--mode", "plain"}, tlsArgs("starttls")}) {
    Relay relay(dir->path(), args);
    auto err = send(relay.dialer("mailer", "s3cret", false, "localhost"), "anna@example.org");
    EXPECT_TRUE(err.is(platform::mail::Errc::no_auth)) << args[1] << ": " << err.message();
    EXPECT_TRUE(relay.mails().empty()) << args[1];
  }
}

TEST_F(EmailSmtpTest, RelayOffHostWithoutStartTlsIsRefusedUnlessAllowed) {
  std::string other = otherHostAddress();
  if (other.empty()) GTEST_SKIP() << "this machine has no address besides loopback";
  Relay relay(dir->path(), {"--mode", "plain"}, other);
  auto d = relay.dialer();
  {
    testsupport::LogCapture logs;
    auto err = send(d, "anna@example.org");
    EXPECT_TRUE(err.is(platform::mail::Errc::unencrypted)) << err.message();
    EXPECT_TRUE(relay.mails().empty());
    auto refused = logs.withMessage("Mail relay offers no TLS: mail not sent");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].at("level").as_string(), "ERROR");
    EXPECT_EQ(refused[0].at("relay").as_string(), fmt::format("{}:{}", other, d.smtp.port));
  }
  // a trusted network: set up to send in clear
  d.smtp.allowPlaintext = true;
  auto err = send(d, "anna@example.org");
  ASSERT_FALSE(err) << err.message();
  auto mails = relay.mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_FALSE(mails[0].at("tls").as_bool());
}

// Whatever the mechanism, credentials go in clear only to a relay on a loopback address, even where clear
// mail is allowed.
TEST_F(EmailSmtpTest, CredentialsGoInClearOnlyToLoopback) {
  const std::string ehlo = "250-relay.example\r\n250 AUTH CRAM-MD5 LOGIN PLAIN";
  auto startsWithAuth = [](const std::vector<std::string>& lines) {
    return std::any_of(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("AUTH"); });
  };
  {
    ScriptedRelay local(ScriptedRelay::Script{.ehlo = "250-relay.example\r\n250 AUTH PLAIN"});
    auto err = send(local.dialer("mailer", "s3cret"), "anna@example.org");
    ASSERT_FALSE(err) << err.message();
    EXPECT_TRUE(startsWithAuth(local.heard()));
    EXPECT_TRUE(local.tookMessage());
  }
  std::string other = otherHostAddress();
  if (other.empty()) GTEST_SKIP() << "this machine has no address besides loopback";
  ScriptedRelay remote(ScriptedRelay::Script{.host = other, .ehlo = ehlo});
  auto d = remote.dialer("mailer", "s3cret");
  d.smtp.allowPlaintext = true;
  auto err = send(d, "anna@example.org");
  EXPECT_TRUE(err.is(platform::mail::Errc::clear_credentials)) << err.message();
  EXPECT_FALSE(startsWithAuth(remote.heard()));
  EXPECT_FALSE(remote.tookMessage());
}

// A relay that answers every step slowly, each answer well within the bound of one reply: the mail as a
// whole still gives up at the session's deadline.
TEST_F(EmailSmtpTest, WholeMailHasOneDeadline) {
  ScriptedRelay relay(ScriptedRelay::Script{.pause = 250ms});
  auto d = relay.dialer();
  d.smtp.sessionTimeout = 1s;
  auto err = send(d, "anna@example.org");
  EXPECT_NE(err.message().find("timed out"), std::string::npos) << err.message();
  EXPECT_FALSE(relay.tookMessage());
}

// Once the relay answered 250 to the message it has it: a failure after that is a warning, not a failed mail.
TEST_F(EmailSmtpTest, RelayFailingAtQuitAfterTakingTheMessageHasDelivered) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> replies;
    bool delivered;
  };
  const std::vector<Case> cases{
      {"QUIT refused", {{"QUIT", "421 4.3.2 shutting down"}}, true},
      {"hangs up at QUIT", {{"QUIT", ""}}, true},
      {"silent at QUIT", {{"QUIT", "-"}}, true},
      {"message refused", {{".", "554 5.7.1 rejected"}}, false},
      {"hangs up before answering the message", {{".", ""}}, false},
  };
  const std::string warning = "SMTP relay accepted the message, then failed before the end of the session";
  for (const auto& c : cases) {
    testsupport::LogCapture logs;
    ScriptedRelay relay(ScriptedRelay::Script{.replies = c.replies});
    auto d = relay.dialer();
    d.smtp.sessionTimeout = 1s;
    auto err = send(d, "anna@example.org");
    EXPECT_EQ(!err, c.delivered) << c.name << ": " << err.message();
    auto warned = logs.withMessage(warning);
    ASSERT_EQ(warned.size(), c.delivered ? 1u : 0u) << c.name;
    if (c.delivered) {
      EXPECT_EQ(warned[0].at("level").as_string(), "WARN");
      EXPECT_EQ(warned[0].at("relay").as_string(), fmt::format("127.0.0.1:{}", d.smtp.port));
    }
  }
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
// does, and it points that dialer at a local relay that wants a login.
TEST_F(EmailSmtpTest, PublicSendersUseTheirSubjectsAndTemplates) {
  auto args = tlsArgs("starttls");
  args.insert(args.end(), {"--user", "mailer@larderly.example:s3cret"});
  Relay relay(dir->path(), args);
  email::Dialer d = relay.dialer();
  ::setenv("VolunteerSMTPHost", "localhost", 1);
  ::setenv("VolunteerSMTPPort", std::to_string(d.smtp.port).c_str(), 1);
  ::setenv("VolunteerSMTPUsername", "mailer@larderly.example", 1);
  ::setenv("VolunteerSMTPPassword", "s3cret", 1);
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
    EXPECT_EQ(mails[i].at("login").as_string(), "mailer@larderly.example");
  }
}

}  // namespace
