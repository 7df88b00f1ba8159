/*
 * Delivers one message to one recipient over a connection of its own. sendMail creates a Session
 * on a strand and awaits run, which calls exchange and then closes the socket. exchange sets the
 * order: connect, greeting, EHLO, TLS, authentication, envelope, data, QUIT. Its steps share the
 * session's state: tls_ selects the stream for reading and writing, in_ keeps bytes received
 * beyond the current line, reply_ holds the latest reply and ext_ the relay's latest EHLO
 * keywords. The steps must therefore run one after another, and the first failure ends the
 * session.
 */
#include "platform/mail/smtp.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>

#include "platform/log/log.hpp"

namespace platform::mail {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr size_t kMaxReplyLine = 64 * 1024;
constexpr size_t kMaxReplyLines = 256;  // an EHLO answer has a dozen; a relay that never ends one is refused

std::string upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char above 0x7f can have.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Splits at spaces only and yields no empty words: " PLAIN  LOGIN " gives two, and an empty or
// blank text gives none.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string base64(std::string_view in) {
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock writes
  // after them. It is not part of the returned length, so the resize drops it.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> unbase64(std::string_view in) {
  if (in.size() % 4 != 0) return {{}, Error::fromText("smtp: malformed base64 challenge")};
  std::string out(in.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return {{}, Error::fromText("smtp: malformed base64 challenge")};
  size_t len = static_cast<size_t>(n);
  // For "QQ==" the decoder reports 3 bytes; the two "=" bring that down to the 1 real byte. Left
  // in, the extra zero bytes would become part of the challenge and change the digest.
  for (size_t i = in.size(); i > 0 && in[i - 1] == '='; --i) --len;  // EVP_DecodeBlock keeps the padding
  out.resize(len);
  return {out, {}};
}

// The answer is the user name, a space and the HMAC-MD5 of the challenge keyed with the password,
// in lower-case hex: 16 bytes become 32 digits. The password itself is not sent.
std::string cramMD5Answer(std::string_view user, std::string_view password, std::string_view challenge) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_md5(), password.data(), static_cast<int>(password.size()),
       reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), mac, &len);
  std::string out(user);
  out += ' ';
  static constexpr char hex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[mac[i] >> 4];
    out += hex[mac[i] & 15];
  }
  return out;
}

ssl::context& tlsContext() {
  // Built on first use: the trust store (SSL_CERT_FILE when set) is read then, not at start.
  static ssl::context* ctx = [] {
    // Never deleted, so a session still alive while the process exits does not lose its context.
    // All sessions share it; what depends on the host is set on the session's own stream in
    // handshake.
    auto* c = new ssl::context(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
    // Makes the handshake fail when the certificate chain cannot be verified. The host name is a
    // separate check, added in handshake.
    c->set_verify_mode(ssl::verify_peer);
    boost::system::error_code ec;
    c->set_default_verify_paths(ec);
    return c;
  }();
  return *ctx;
}

struct Reply {
  int code = 0;
  std::vector<std::string> lines;  // the text of each line, after the code
  // Joins a reply for error messages: code 550 with the lines "No such user" and "Check it" gives
  // "550 No such user / Check it".
  std::string text() const {
    std::string out = std::to_string(code);
    for (size_t i = 0; i < lines.size(); ++i) out += (i ? " / " : " ") + lines[i];
    return out;
  }
};

// State of one connection, used for a single message. The settings are copied in, so the session
// does not depend on the caller's object.
class Session {
 public:
  Session(asio::any_io_executor ex, const SmtpSettings& s, Clock::time_point deadline)
      : s_(s), deadline_(deadline), stream_(ex, tlsContext()) {}

  // Set when the relay accepted the message and the session then failed: delivered all the same.
  Error afterDelivery;

  std::string relay() const { return fmt::format("{}:{}", s_.host, s_.port); }

  // Static, with the session passed as a shared_ptr: the coroutine frame then holds an owner for
  // as long as it runs. The socket is closed on success and on a returned error alike, and errors
  // from closing are ignored because the outcome is already known.
  static asio::awaitable<Error> run(std::shared_ptr<Session> self, std::string from, std::string to,
                                    std::string message) {
    Error err = co_await self->exchange(std::move(from), std::move(to), std::move(message));
    boost::system::error_code ignored;
    self->stream_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    self->stream_.next_layer().close(ignored);
    co_return err;
  }

 private:
  const SmtpSettings s_;
  const Clock::time_point deadline_;  // of the whole session
  ssl::stream<tcp::socket> stream_;
  bool tls_ = false;
  bool loopback_ = false;  // the connected relay's address is this host's
  std::string in_;
  Reply reply_;
  std::map<std::string, std::string> ext_;  // EHLO keywords (upper case) and their parameters

  // The time limit of one step, cut to the session's deadline. With 5 seconds of the session left,
  // a 30 second reply timeout becomes 5.
  Clock::time_point within(std::chrono::milliseconds d) const {
    return std::min(Clock::now() + d, deadline_);
  }

  Error failure(std::string_view what) const {
    return Error::fromText(fmt::format("smtp {}: {}", relay(), what));
  }
  // For refusals a caller can test for with Error::is; the other overload carries text only.
  Error failure(Errc code, std::string_view what) const {
    return Error(code, fmt::format("smtp {}: {}", relay(), what));
  }

  // Runs op unless `until` passes first; the loser is cancelled.
  asio::awaitable<Error> bounded(asio::awaitable<Error> op, Clock::time_point until, std::string_view what) {
    // An awaitable does not start until it is awaited, so with the time already used up op never
    // runs and nothing is sent.
    if (Clock::now() >= until) co_return failure(fmt::format("{}: timed out", what));
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, until);
    auto wait = timer.async_wait(asio::use_awaitable);
    // The operator resumes only after the cancelled side has finished as well, so op no longer
    // uses the session's buffers or socket when this returns. Index 0 means op came first; its own
    // Error may still report a failure.
    auto r = co_await (std::move(op) || std::move(wait));
    if (r.index() == 0) co_return std::get<0>(std::move(r));
    co_return failure(fmt::format("{}: timed out", what));
  }

  asio::awaitable<Error> connect() {
    tcp::resolver resolver(stream_.get_executor());
    auto [rec, endpoints] = co_await resolver.async_resolve(s_.host, std::to_string(s_.port),
                                                            asio::as_tuple(asio::use_awaitable));
    if (rec) co_return failure(fmt::format("resolving: {}", rec.message()));
    auto [cec, ep] =
        co_await asio::async_connect(stream_.next_layer(), endpoints, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return failure(fmt::format("connecting: {}", cec.message()));
    // Judged by the address actually connected to, not by the host name, which can resolve to
    // anything. exchange relies on this to decide whether clear text is acceptable.
    loopback_ = isLoopback(ep.address());
    co_return Error{};
  }

  asio::awaitable<Error> handshake() {
    boost::system::error_code addrErr;
    // Used only to see whether the host is an address literal. The server name extension takes DNS
    // names, so it is set only when parsing as an address fails.
    asio::ip::make_address(s_.host, addrErr);
    if (addrErr && !SSL_set_tlsext_host_name(stream_.native_handle(), s_.host.c_str()))
      co_return failure("TLS: cannot set the server name");
    // Must be in place before the handshake, which runs the check. Without it, a valid certificate
    // issued for another host would be accepted.
    stream_.set_verify_callback(ssl::host_name_verification(s_.host));
    auto [ec] =
        co_await stream_.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return failure(fmt::format("TLS handshake: {}", ec.message()));
    // Set only after success; from here on readLine and write go through the TLS stream instead of
    // the bare socket.
    tls_ = true;
    co_return Error{};
  }

  asio::awaitable<Error> readLine(std::string& line) {
    // Reads may bring in more than one line. The surplus stays in in_ and is searched first next
    // time, so the lines of a reply are not lost between calls. A line that does not end within
    // the limit is an error.
    auto buf = asio::dynamic_buffer(in_, kMaxReplyLine);
    boost::system::error_code ec;
    size_t n = 0;
    if (tls_) {
      std::tie(ec, n) =
          co_await asio::async_read_until(stream_, buf, "\r\n", asio::as_tuple(asio::use_awaitable));
    } else {
      std::tie(ec, n) = co_await asio::async_read_until(stream_.next_layer(), buf, "\r\n",
                                                        asio::as_tuple(asio::use_awaitable));
    }
    if (ec) co_return failure(fmt::format("reading: {}", ec.message()));
    // n counts the CRLF, which is left out of the line but removed from in_.
    line.assign(in_, 0, n - 2);
    in_.erase(0, n);
    co_return Error{};
  }

  // Collects one reply of one or more lines. "250-SIZE 1000" announces another line, while "250
  // HELP" or a bare "250" ends the reply. The lines must agree on the code. A refusal such as 550
  // is still a successful read; judging the code is left to expect.
  asio::awaitable<Error> readReply() {
    reply_ = {};
    for (;;) {
      std::string line;
      if (auto err = co_await readLine(line)) co_return err;
      if (line.size() < 3 ||
          !std::all_of(line.begin(), line.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }) ||
          (line.size() > 3 && line[3] != ' ' && line[3] != '-'))
        co_return failure(fmt::format("malformed reply {:?}", line.substr(0, 128)));
      int code = std::stoi(line.substr(0, 3));
      if (reply_.code != 0 && code != reply_.code)
        co_return failure(fmt::format("malformed reply {:?}", line.substr(0, 128)));
      reply_.code = code;
      // Checked before adding, so 256 lines are accepted and the 257th is refused.
      if (reply_.lines.size() == kMaxReplyLines) co_return failure("reply of too many lines");
      reply_.lines.push_back(line.size() > 4 ? line.substr(4) : std::string());
      if (line.size() == 3 || line[3] == ' ') co_return Error{};
    }
  }

  // Takes data by value: the coroutine frame then owns the bytes until the asynchronous write has
  // finished with them.
  asio::awaitable<Error> write(std::string data) {
    boost::system::error_code ec;
    if (tls_) {
      std::tie(ec, std::ignore) =
          co_await asio::async_write(stream_, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    } else {
      std::tie(ec, std::ignore) = co_await asio::async_write(stream_.next_layer(), asio::buffer(data),
                                                             asio::as_tuple(asio::use_awaitable));
    }
    if (ec) co_return failure(fmt::format("writing: {}", ec.message()));
    co_return Error{};
  }

  // Writes line (CRLF added) and reads the reply; `what` names the step in errors, never the line itself,
  // which may carry credentials.
  asio::awaitable<Error> command(std::string line, std::string_view what) {
    line += "\r\n";
    // One limit for both halves: time spent writing is taken from the time left for the reply.
    auto until = within(s_.replyTimeout);
    if (auto err = co_await bounded(write(std::move(line)), until, what)) co_return err;
    co_return co_await bounded(readReply(), until, what);
  }

  // Looks at the reply read last, so it has to follow directly on the command it judges.
  Error expect(std::string_view what, std::initializer_list<int> codes) const {
    if (std::find(codes.begin(), codes.end(), reply_.code) != codes.end()) return {};
    return failure(fmt::format("{} refused: {}", what, reply_.text()));
  }

  asio::awaitable<Error> hello() {
    // After STARTTLS the keywords from the clear-text EHLO must not survive, as they were not
    // protected. A relay that only knows HELO leaves the map empty and so offers neither STARTTLS
    // nor AUTH.
    ext_.clear();
    if (auto err = co_await command("EHLO " + s_.heloName, "EHLO")) co_return err;
    if (reply_.code != 250) {
      if (auto err = co_await command("HELO " + s_.heloName, "HELO")) co_return err;
      co_return expect("HELO", {250});
    }
    // Starts at 1 because the first line is the relay's greeting, not a keyword. "AUTH PLAIN
    // LOGIN" is stored as "AUTH" with "PLAIN LOGIN"; a keyword without parameters gets an empty
    // string.
    for (size_t i = 1; i < reply_.lines.size(); ++i) {
      std::string_view l = reply_.lines[i];
      size_t sp = l.find(' ');
      ext_[upper(l.substr(0, sp))] = sp == std::string_view::npos ? "" : std::string(l.substr(sp + 1));
    }
    co_return Error{};
  }

  // Called after exchange has made sure that AUTH lists some mechanism and that credentials may
  // travel on this connection. All three mechanisms end in the same test for 235.
  asio::awaitable<Error> authenticate() {
    auto [mech, err] = chooseAuth(ext_["AUTH"]);
    if (err) co_return failure(err.message());
    std::string what = fmt::format("authentication as {:?}", s_.username);
    switch (mech) {
      case AuthMechanism::CramMD5: {
        if (auto e = co_await command("AUTH CRAM-MD5", what)) co_return e;
        if (auto e = expect(what, {334})) co_return e;
        auto [challenge, cerr] = unbase64(reply_.lines.empty() ? "" : reply_.lines[0]);
        if (cerr) co_return failure(cerr.message());
        if (auto e = co_await command(base64(cramMD5Answer(s_.username, s_.password, challenge)), what))
          co_return e;
        break;
      }
      case AuthMechanism::Login: {
        if (auto e = co_await command("AUTH LOGIN", what)) co_return e;
        // The relay asks for the user name, then the password; its prompts say which when they are plain.
        for (int step = 0; step < 2 && reply_.code == 334; ++step) {
          auto [prompt, perr] = unbase64(reply_.lines.empty() ? "" : reply_.lines[0]);
          std::string p = perr ? std::string() : upper(prompt);
          // A prompt that cannot be decoded counts as empty, so the position decides: user name
          // first, password second. A readable prompt overrides this, so a relay asking for the
          // password first gets it first.
          bool wantsPassword = p.find("PASSWORD") != std::string::npos ||
                               (step == 1 && p.find("USERNAME") == std::string::npos);
          if (auto e = co_await command(base64(wantsPassword ? s_.password : s_.username), what)) co_return e;
        }
        break;
      }
      case AuthMechanism::Plain: {
        std::string credentials;
        // The leading NUL follows an empty authorization identity, which means acting as the user
        // who logs in.
        credentials += '\0';
        credentials += s_.username;
        credentials += '\0';
        credentials += s_.password;
        if (auto e = co_await command("AUTH PLAIN " + base64(credentials), what)) co_return e;
        break;
      }
    }
    co_return expect(what, {235});
  }

  asio::awaitable<Error> exchange(std::string from, std::string to, std::string message) {
    // Taken once, so the connection, an implicit TLS handshake and the greeting share one
    // allowance.
    auto connectUntil = within(s_.connectTimeout);
    if (auto err = co_await bounded(connect(), connectUntil, "connect")) co_return err;
    if (s_.implicitTls)
      if (auto err = co_await bounded(handshake(), connectUntil, "TLS handshake")) co_return err;
    // With implicit TLS the relay greets inside the encrypted stream, so the handshake has to come
    // first; with STARTTLS the greeting and the first EHLO are in clear.
    if (auto err = co_await bounded(readReply(), connectUntil, "greeting")) co_return err;
    if (auto err = expect("greeting", {220})) co_return err;
    if (auto err = co_await hello()) co_return err;

    if (!tls_ && ext_.contains("STARTTLS")) {
      if (auto err = co_await command("STARTTLS", "STARTTLS")) co_return err;
      if (auto err = expect("STARTTLS", {220})) co_return err;
      // Anything the relay sent ahead of the handshake was not protected by it.
      if (!in_.empty()) co_return failure("data sent ahead of the TLS handshake");
      if (auto err = co_await bounded(handshake(), within(s_.connectTimeout), "TLS handshake")) co_return err;
      if (auto err = co_await hello()) co_return err;
    }
    // Stands after the STARTTLS attempt, when tls_ is final, and before the envelope, so neither
    // the addresses nor the message have been sent when it refuses.
    if (!tls_ && !loopback_ && !s_.allowPlaintext)
      co_return failure(Errc::unencrypted, "the relay offers no STARTTLS and is not on a loopback address");

    if (!s_.username.empty()) {
      // Sending the mail unauthenticated instead would hide a relay that is not the one configured.
      if (auto it = ext_.find("AUTH"); it == ext_.end() || words(it->second).empty())
        co_return failure(Errc::no_auth, "a user name is set but the relay offers no authentication");
      // allowPlaintext is deliberately absent here: it permits a message in clear, not a password.
      if (!tls_ && !loopback_)
        co_return failure(Errc::clear_credentials,
                          "refusing to authenticate without TLS to a relay not on a loopback address");
      if (auto err = co_await authenticate()) co_return err;
    }

    if (auto err = co_await command("MAIL FROM:<" + from + ">", "MAIL FROM")) co_return err;
    if (auto err = expect("MAIL FROM", {250})) co_return err;
    if (auto err = co_await command("RCPT TO:<" + to + ">", "RCPT TO")) co_return err;
    // 251 also accepts the recipient: the relay will forward the message.
    if (auto err = expect("RCPT TO", {250, 251})) co_return err;
    if (auto err = co_await command("DATA", "DATA")) co_return err;
    if (auto err = expect("DATA", {354})) co_return err;
    // Covers writing the whole message and waiting for the final reply together.
    auto until = within(s_.replyTimeout);
    if (auto err = co_await bounded(write(dataBlock(message)), until, "message")) co_return err;
    if (auto err = co_await bounded(readReply(), until, "message")) co_return err;
    if (auto err = expect("message", {250})) co_return err;
    // The relay has taken responsibility for the message: what QUIT brings no longer decides delivery.
    afterDelivery = co_await command("QUIT", "QUIT");
    // Looks at the reply only when QUIT was answered; otherwise the earlier error is kept. Either
    // way the result is success, so a caller has no reason to send the message twice.
    if (!afterDelivery) afterDelivery = expect("QUIT", {221});
    co_return Error{};
  }
};

}  // namespace

const boost::system::error_category& category() {
  struct Category : boost::system::error_category {
    const char* name() const noexcept override { return "smtp"; }
    std::string message(int ev) const override {
      switch (static_cast<Errc>(ev)) {
        case Errc::unencrypted:
          return "smtp: the relay offers no TLS";
        case Errc::clear_credentials:
          return "smtp: credentials would be sent unencrypted";
        case Errc::no_auth:
          return "smtp: the relay offers no authentication";
      }
      return "smtp: unknown error";
    }
  };
  // A single instance, because error codes are compared by category as well as by value, and a
  // category without an id of its own is identified by its address.
  static const Category c;
  return c;
}

bool isLoopback(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
  return address.is_loopback();
}

// Names are matched without regard to case and unknown ones are skipped: "login XOAUTH2" gives
// Login, "LOGIN PLAIN" gives Plain. The mechanism returned along with an error is only a filler,
// so the error has to be checked first.
Result<AuthMechanism> chooseAuth(std::string_view offered) {
  bool cram = false, login = false, plain = false;
  for (const auto& w : words(offered)) {
    std::string m = upper(w);
    cram = cram || m == "CRAM-MD5";
    login = login || m == "LOGIN";
    plain = plain || m == "PLAIN";
  }
  if (cram) return {AuthMechanism::CramMD5, {}};
  if (login && !plain) return {AuthMechanism::Login, {}};
  if (plain) return {AuthMechanism::Plain, {}};
  return {AuthMechanism::Plain,
          Error::fromText(fmt::format("the relay offers none of CRAM-MD5, LOGIN, PLAIN (AUTH {:?})",
                                      offered.substr(0, 128)))};
}

// Traced on "a\n.b": the LF becomes CRLF, the dot at the line start is doubled and the end is
// closed, giving "a\r\n..b\r\n.\r\n". Without the doubling, a line holding a single dot would end
// the message early.
std::string dataBlock(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 64 + 8);
  bool lineStart = true;
  for (size_t i = 0; i < message.size(); ++i) {
    char c = message[i];
    if (lineStart && c == '.') out += '.';
    if (c == '\n') {
      // The CR of a CRLF pair was already copied in the previous round, so only a bare LF gets one
      // added.
      if (out.empty() || out.back() != '\r') out += '\r';
      out += '\n';
      lineStart = true;
      continue;
    }
    if (c == '\r' && (i + 1 == message.size() || message[i + 1] != '\n')) {
      out += "\r\n";  // a lone CR ends a line too; a bare one is not allowed in SMTP data
      lineStart = true;
      continue;
    }
    out += c;
    lineStart = false;
  }
  // The closing dot counts only at the start of a line. Text that already ends in a line break
  // gets no extra empty line, and an empty message yields just the dot line.
  if (!lineStart) out += "\r\n";
  out += ".\r\n";
  return out;
}

asio::awaitable<Error> sendMail(const Context& ctx, const SmtpSettings& settings, std::string from,
                                std::string to, std::string message) {
  // The timer and the network operation in bounded run side by side; the strand keeps their
  // handlers from running at the same time when several threads serve the executor.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto deadline = Clock::now() + settings.sessionTimeout;
  if (ctx.deadline) deadline = std::min(deadline, *ctx.deadline);
  // This reference is kept besides the one given to run, because afterDelivery is read once the
  // session has ended.
  auto session = std::make_shared<Session>(strand, settings, deadline);
  auto run = Session::run(session, std::move(from), std::move(to), std::move(message));
  Error err = co_await asio::co_spawn(strand, std::move(run), asio::use_awaitable);
  if (!err && session->afterDelivery)
    log::warn(ctx, "SMTP relay accepted the message, then failed before the end of the session",
              {{"relay", session->relay()}, {"error", session->afterDelivery}});
  co_return err;
}

}  // namespace platform::mail
