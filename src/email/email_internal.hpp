// Pieces of the mail package that tests reach directly: the template set, the prepared dialer and a send
// through a given dialer.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <kainjow/mustache.hpp>

#include "foodbankClient/foodbankClient.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/mail/smtp.hpp"
#include "platform/mailbox/mailbox.hpp"

namespace email {

inline constexpr std::string_view SENDER_NAME = "Larderly No-Reply";
// "true": a relay off this host that offers no STARTTLS is sent the mail in clear (never credentials).
inline constexpr const char* ALLOW_PLAINTEXT_ENV = "VolunteerSMTPAllowPlaintext";

using TemplateSet = std::map<std::string, kainjow::mustache::mustache, std::less<>>;

// Every compiled-in template, parsed; the error names the file that does not parse.
platform::Result<TemplateSet> parseTemplates();
// The named template rendered with data (values HTML-escaped); an unknown name is an error.
platform::Result<std::string> renderTemplate(const TemplateSet& set, std::string_view name,
                                             const kainjow::mustache::data& data);

// What each template is given.
kainjow::mustache::data verificationData(const std::string& code);
kainjow::mustache::data forgotUsernameData(const foodbankClient::FoodbankClient& client);
kainjow::mustache::data resetPasswordData(const std::string& link);

struct Dialer {
  platform::mail::SmtpSettings smtp;
  std::string senderAddr;
  std::shared_ptr<const TemplateSet> templates;
};

// Prepared once per process from the environment; callers arriving meanwhile wait. A missing or malformed
// port or templates that do not parse end the process.
const Dialer& getEmailDialer();

// One message to to.address (envelope and To header).
boost::asio::awaitable<platform::Error> sendEmail(const platform::Context& ctx, const Dialer& dialer,
                                                  platform::mailbox::Mailbox to, std::string subject,
                                                  std::string templateName, kainjow::mustache::data data);

}  // namespace email
