// An SMTP client on the event loop: one connection per message, implicit TLS or STARTTLS when the relay
// offers it, certificates and host names always verified (trusted roots from the system store, or the file
// SSL_CERT_FILE names), AUTH CRAM-MD5, LOGIN or PLAIN. Every wait is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"

namespace platform::mail {

struct SmtpSettings {
  std::string host;
  uint16_t port = 0;
  std::string username;  // no authentication when empty
  std::string password;
  bool implicitTls = false;  // TLS from the first byte; otherwise STARTTLS when offered
  // Resolving, connecting, the TLS handshake and the relay's greeting, together.
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
  // Each later reply of the relay.
  std::chrono::milliseconds replyTimeout{std::chrono::seconds(30)};
  std::string heloName = "localhost";
};

enum class AuthMechanism { CramMD5, Login, Plain };

// The mechanism for a relay that offers `offered` (the words after AUTH in its EHLO answer): CRAM-MD5 when
// offered, else LOGIN when offered without PLAIN, else PLAIN. PLAIN sends the password itself, so it is
// refused unless the session is encrypted or the relay is this host.
Result<AuthMechanism> chooseAuth(std::string_view offered, bool tls, std::string_view host);

// Whether host names this machine (a loopback address or "localhost").
bool isLocalHost(std::string_view host);

// The message as sent after DATA: lines beginning with "." doubled, CRLF line ends, the final ".".
std::string dataBlock(std::string_view message);

// Sends message from `from` to the single recipient `to` (bare addresses) and quits. The first error is
// returned; nothing is retried. The session runs on a strand of the caller's executor.
boost::asio::awaitable<Error> sendMail(const Context& ctx, const SmtpSettings& settings, std::string from,
                                       std::string to, std::string message);

}  // namespace platform::mail
