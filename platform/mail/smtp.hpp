// An SMTP client on the event loop: one connection per message, implicit TLS or STARTTLS when the relay
// offers it, certificates and host names always verified (trusted roots from the system store, or the file
// SSL_CERT_FILE names), AUTH CRAM-MD5, LOGIN or PLAIN. Credentials travel only over TLS or to a relay on a
// loopback address; a relay elsewhere that offers no TLS is not used unless the settings allow it. Every
// wait is bounded, and the whole session by one deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"

namespace platform::mail {

struct SmtpSettings {
  std::string host;
  uint16_t port = 0;
  std::string username;  // no authentication when empty
  std::string password;
  bool implicitTls = false;  // TLS from the first byte; otherwise STARTTLS when offered
  // Send in clear to a relay that is not on a loopback address and offers no STARTTLS (a trusted network
  // only). Credentials are never sent in clear to such a relay, whatever this says.
  bool allowPlaintext = false;
  // Resolving, connecting, the TLS handshake and the relay's greeting, together.
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
  // Each later reply of the relay.
  std::chrono::milliseconds replyTimeout{std::chrono::seconds(30)};
  // The whole session, from resolving the host to the answer to QUIT.
  std::chrono::milliseconds sessionTimeout{std::chrono::seconds(30)};
  std::string heloName = "localhost";
};

// Sessions refused before anything was sent that must stay private. Test with Error::is(Errc::...).
enum class Errc {
  unencrypted = 1,    // the relay offers no TLS, is not on a loopback address, and clear text is not allowed
  clear_credentials,  // authenticating would send the credentials unencrypted to a relay off this host
  no_auth,            // a user name is set but the relay offers no authentication
};
const boost::system::error_category& category();
inline boost::system::error_code make_error_code(Errc e) {
  return {static_cast<int>(e), category()};
}

enum class AuthMechanism { CramMD5, Login, Plain };

// The mechanism for a relay that offers `offered` (the words after AUTH in its EHLO answer): CRAM-MD5 when
// offered, else LOGIN when offered without PLAIN, else PLAIN; an error when none of them is offered.
Result<AuthMechanism> chooseAuth(std::string_view offered);

// Whether a relay at this address is on this host (127.0.0.0/8, ::1, or 127.x.x.x mapped into IPv6): the
// one place besides TLS where credentials may be sent.
bool isLoopback(const boost::asio::ip::address& address);

// The message as sent after DATA: lines beginning with "." doubled, CRLF line ends, the final ".".
std::string dataBlock(std::string_view message);

// Sends message from `from` to the single recipient `to` (bare addresses) and quits. The first error is
// returned; nothing is retried. A relay that took the message and then fails at QUIT has delivered it: no
// error, a WARN record. The session runs on a strand of the caller's executor, within the earlier of the
// context's deadline and sessionTimeout.
boost::asio::awaitable<Error> sendMail(const Context& ctx, const SmtpSettings& settings, std::string from,
                                       std::string to, std::string message);

}  // namespace platform::mail

template <>
struct boost::system::is_error_code_enum<platform::mail::Errc> : std::true_type {};
