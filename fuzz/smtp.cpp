// What a mail relay answers, read by the SMTP client through a whole session: greeting, EHLO
// extensions, STARTTLS, the AUTH exchanges (CRAM-MD5 challenge, LOGIN prompts, PLAIN), MAIL, RCPT, DATA
// and QUIT. The input is the relay's replies, one after the other, split at NUL bytes. Any replies end in
// success or an error, within the session's bounds, and the password never reaches a record or an error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>

#include "peer.hpp"
#include "platform/mail/smtp.hpp"
#include "support.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr const char* kPassword = "fuzz-relay-Passw0rd";

struct Fixture {
  asio::io_context ioc{1};
  fuzzsupport::ScriptedPeer relay{ioc};
  Fixture() { fuzzsupport::installCheckingLog(kPassword); }
};

// Whether the client has a whole reply once these bytes arrive: the last line ends one.
bool endsReply(std::string_view chunk) {
  if (!chunk.ends_with("\r\n")) return false;
  chunk.remove_suffix(2);
  size_t nl = chunk.rfind('\n');
  std::string_view last = nl == std::string_view::npos ? chunk : chunk.substr(nl + 1);
  return last.size() == 3 || (last.size() > 3 && last[3] == ' ');
}

fuzzsupport::ScriptedPeer::Script relayWith(std::vector<std::string> replies) {
  return [replies = std::move(replies)](tcp::socket& s) -> asio::awaitable<void> {
    std::string buffered;
    bool inData = false;
    for (size_t i = 0; i < replies.size(); ++i) {
      if (i > 0) {
        std::string in =
            co_await fuzzsupport::readUntil(s, buffered, inData ? "\r\n.\r\n" : "\r\n", 256 * 1024);
        // nothing more, or a TLS handshake this relay cannot speak
        if (in.empty() || static_cast<unsigned char>(in[0]) == 0x16) co_return;
        inData = in.starts_with("DATA") && replies[i].starts_with("354");
      }
      auto [ec, n] =
          co_await asio::async_write(s, asio::buffer(replies[i]), asio::as_tuple(asio::use_awaitable));
      (void)n;
      // a reply the client cannot finish would leave both sides waiting: the relay hangs up instead
      if (ec || !endsReply(replies[i])) co_return;
    }
  };
}

asio::awaitable<void> send(uint16_t port, platform::Error& out, bool& done) {
  platform::mail::SmtpSettings settings;
  settings.host = "127.0.0.1";
  settings.port = port;
  settings.username = "mailer";
  settings.password = kPassword;
  settings.connectTimeout = std::chrono::milliseconds(500);
  settings.replyTimeout = std::chrono::milliseconds(500);
  out = co_await platform::mail::sendMail(platform::Context::background(), settings, "noreply@example.org",
                                          "ann@example.org", "Subject: Code\r\n\r\nYour code is 123456.\r\n");
  done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* f = new Fixture;
  // A peer that says the password itself may have it repeated in an error; the client must not add it. The
  // error shows a byte that is not text as an escape such as \xef, whose last hex digit can supply the
  // password's first letter, so a peer that sends the rest of it is left out too.
  if (std::string_view(reinterpret_cast<const char*>(data), size)
          .find(std::string_view(kPassword).substr(1)) != std::string_view::npos)
    return 0;
  std::vector<std::string> replies;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty() && replies.size() < 64) {
    size_t nul = rest.find('\0');
    replies.emplace_back(rest.substr(0, nul));
    rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
  }
  f->relay.start(relayWith(std::move(replies)));
  platform::Error err;
  bool done = false;
  asio::co_spawn(f->ioc, send(f->relay.port(), err, done), asio::detached);
  while (!done) f->ioc.run_one();
  f->relay.stop();
  f->ioc.poll();
  f->ioc.restart();
  if (err) FUZZ_CHECK(err.message().find(kPassword) == std::string::npos);
  return 0;
}
