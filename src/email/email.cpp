/*
 * Builds three kinds of account mail and hands each to one SMTP relay. Settings and parsed
 * templates are prepared once, by the task InitEmail posts or by a send that comes earlier, and
 * are only read afterwards, so concurrent sends share them without a lock. A send fills its
 * template data, renders the HTML, builds the message and passes it to the relay. An error in
 * rendering, building or the sender address returns before the relay is contacted.
 */
#include <boost/asio/post.hpp>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "email/email.hpp"
#include "email/email_internal.hpp"
#include "email/templates.hpp"
#include "platform/core/env.hpp"
#include "platform/log/log.hpp"
#include "platform/mail/mime.hpp"

namespace email {
namespace log = platform::log;
using platform::Error;

namespace {

// _Exit runs no static destructors or atexit handlers, so the line is flushed by hand first, or it
// could be lost.
[[noreturn]] void fatal(std::string line) {
  log::printLine(line);
  log::flush();
  std::_Exit(1);
}

// A decimal port; anything else (empty, signs, blanks, out of range) is no port.
std::optional<uint16_t> parsePort(std::string_view s) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars stops at the first character it cannot use, hence the check on end: "587x" gives
  // 587 with end at the x and is refused. "70000" parses whole and fails on the range.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || value == 0 || value > 65535)
    return std::nullopt;
  return static_cast<uint16_t>(value);
}

Dialer prepareDialer() {
  log::printLine("Createing new email dialer!");
  std::string host = platform::getenv("VolunteerSMTPHost");
  std::string password = platform::getenv("VolunteerSMTPPassword");
  std::string username = platform::getenv("VolunteerSMTPUsername");
  std::string portText = platform::getenv("VolunteerSMTPPort");
  const std::pair<const char*, const std::string*> vars[] = {{"VolunteerSMTPHost", &host},
                                                             {"VolunteerSMTPPassword", &password},
                                                             {"VolunteerSMTPUsername", &username},
                                                             {"VolunteerSMTPPort", &portText}};
  // An empty value is only reported here. Of these four, just the port ends the process, below.
  for (const auto& [name, value] : vars)
    if (value->empty()) log::printf("env variable {} is not set\n", name);

  auto port = parsePort(portText);
  if (!port) fatal(fmt::format("smtp port {} is not a valid number\n", portText));

  Dialer d;
  d.smtp.host = host;
  d.smtp.port = *port;
  d.smtp.username = username;
  d.smtp.password = password;
  // 465 is the port where TLS starts with the first byte; with 587, say, the flag stays false.
  d.smtp.implicitTls = *port == 465;
  // Needs exactly "true": "TRUE", "1" or an unset variable leave it off.
  d.smtp.allowPlaintext = platform::getenv(ALLOW_PLAINTEXT_ENV) == "true";

  d.senderAddr = platform::getenv("VolunteerSMTPSenderAddress");
  // With no sender address set, the user name goes into the From header and the envelope, so it
  // must then be a mail address itself.
  if (d.senderAddr.empty()) d.senderAddr = username;
  log::printf("Sending emails with address {}\n", d.senderAddr);

  auto [templates, err] = parseTemplates();
  if (err) fatal(fmt::format("Failed to load email tempaltes! Build is broken! Error {}\n", err));
  d.templates = std::make_shared<const TemplateSet>(std::move(templates));
  return d;
}

// One mail through the relay. A relay that would see the mail in clear is a setting to fix, not a passing
// failure: it is named in an ERROR record beside the caller's own line.
boost::asio::awaitable<Error> sendThroughRelay(const platform::Context& ctx, const Dialer& dialer,
                                               std::string from, std::string to, std::string message) {
  Error err =
      co_await platform::mail::sendMail(ctx, dialer.smtp, std::move(from), std::move(to), std::move(message));
  if (err.is(platform::mail::Errc::unencrypted))
    log::error(ctx, "Mail relay offers no TLS: mail not sent",
               {{"relay", fmt::format("{}:{}", dialer.smtp.host, dialer.smtp.port)},
                {"error", err},
                {"allow_with", fmt::format("{}=true, on a trusted network only", ALLOW_PLAINTEXT_ENV)}});
  co_return err;
}

}  // namespace

// Stops at the first template that does not parse and drops those before it, so a caller gets the
// full set or an error.
platform::Result<TemplateSet> parseTemplates() {
  TemplateSet set;
  for (const auto& file : templateFileSystem()) {
    kainjow::mustache::mustache t{std::string(file.text)};
    if (!t.is_valid())
      return {{}, Error::fromText(fmt::format("template {}: {}", file.name, t.error_message()))};
    set.emplace(std::string(file.name), std::move(t));
  }
  return {std::move(set), {}};
}

platform::Result<std::string> renderTemplate(const TemplateSet& set, std::string_view name,
                                             const kainjow::mustache::data& data) {
  // TemplateSet compares with std::less<>, so a string_view is looked up without building a
  // string.
  auto it = set.find(name);
  if (it == set.end()) return {{}, Error::fromText(fmt::format("template {:?} is not defined", name))};
  // A copy per render: the engine's render is not const, and one template serves concurrent sends.
  kainjow::mustache::mustache t = it->second;
  std::string out = t.render(data);
  // Checked again after rendering, because an error met there is kept on the object; here that is
  // the copy, and the shared template stays as parsed.
  if (!t.is_valid()) return {{}, Error::fromText(fmt::format("template {}: {}", name, t.error_message()))};
  return {std::move(out), {}};
}

// Keys must match the template's tags letter for letter: mustache renders an unknown name as empty
// text, not as an error.
kainjow::mustache::data verificationData(const std::string& code) {
  kainjow::mustache::data d;
  d.set("code", code);
  return d;
}

kainjow::mustache::data forgotUsernameData(const foodbankClient::FoodbankClient& client) {
  kainjow::mustache::data d;
  d.set("FirstName", client.FirstName);
  d.set("LastName", client.LastName);
  d.set("Username", client.Username);
  return d;
}

kainjow::mustache::data resetPasswordData(const std::string& link) {
  kainjow::mustache::data d;
  d.set("link", link);
  return d;
}

const Dialer& getEmailDialer() {
  // Preparation reads settings and parses the compiled-in templates: no I/O, so a caller that arrives
  // meanwhile waits only that long.
  static std::once_flag once;
  static const Dialer* dialer = nullptr;
  // call_once makes the pointer visible to every caller that returns from it. If the preparation
  // throws, the flag stays unset and the next caller tries again. The Dialer is never deleted, so
  // references to it hold until the process ends.
  std::call_once(once, [] { dialer = new Dialer(prepareDialer()); });
  return *dialer;
}

// ctx and dialer are references used across the awaits and must outlive the send; the other
// parameters live in the coroutine's frame.
boost::asio::awaitable<Error> sendEmail(const platform::Context& ctx, const Dialer& dialer,
                                        platform::mailbox::Mailbox to, std::string subject,
                                        std::string templateName, kainjow::mustache::data data) {
  platform::mail::Message m;
  m.fromName = std::string(SENDER_NAME);
  m.fromAddress = dialer.senderAddr;
  // Copied, not moved: the same address is needed again for the envelope at the end.
  m.to = to.address;
  m.subject = std::move(subject);
  auto [body, renderErr] = renderTemplate(*dialer.templates, templateName, data);
  if (renderErr) co_return renderErr;
  m.html = std::move(body);
  auto [message, buildErr] = platform::mail::buildMessage(m);
  if (buildErr) co_return buildErr;
  auto [from, fromErr] = platform::mail::envelopeAddress(dialer.senderAddr);
  // The "sender" prefix tells a bad configured address from a template or build error.
  if (fromErr) co_return fromErr.wrap("sender");
  co_return co_await sendThroughRelay(ctx, dialer, std::move(from), std::move(to.address),
                                      std::move(message));
}

void InitEmail(boost::asio::io_context& io) {
  // Returns at once; the preparation runs when a thread runs io, and occupies that thread until it
  // is done.
  boost::asio::post(io, [] { getEmailDialer(); });
}

boost::asio::awaitable<Error> SendVerificationEmail(const platform::Context& ctx,
                                                    platform::mailbox::Mailbox to, std::string code) {
  const Dialer& d = getEmailDialer();
  auto data = verificationData(code);
  // The name must equal an entry of templateFileSystem; a wrong one compiles and comes back as an
  // error from renderTemplate.
  co_return co_await sendEmail(ctx, d, std::move(to), "Activate your client account",
                               "EmailVerification.html", std::move(data));
}

boost::asio::awaitable<Error> SendForgotUsernameEmail(const platform::Context& ctx,
                                                      platform::mailbox::Mailbox to,
                                                      foodbankClient::FoodbankClient client) {
  const Dialer& d = getEmailDialer();
  // Just three fields of the client are copied into the data; the rest never reaches the template.
  auto data = forgotUsernameData(client);
  co_return co_await sendEmail(ctx, d, std::move(to), "Forgot username", "ForgotUsername.html",
                               std::move(data));
}

boost::asio::awaitable<Error> SendResetPasswordEmail(const platform::Context& ctx,
                                                     platform::mailbox::Mailbox to, std::string resetLink) {
  const Dialer& d = getEmailDialer();
  auto data = resetPasswordData(resetLink);
  co_return co_await sendEmail(ctx, d, std::move(to), "Reset your password", "ResetPassword.html",
                               std::move(data));
}

}  // namespace email
