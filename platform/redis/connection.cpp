/*
 * Runs one shared Redis connection: requests from many callers are queued, written in batches and
 * matched to replies by their order. The public calls hop onto the strand, where the queues, flags
 * and current link are touched, so these need no lock. A request moves from queue_ to inflight_
 * when it is gathered into a write and leaves once its last reply has come, while fail empties
 * both lists. Every dial gets a fresh Link, and handlers of an older one see that link_ differs
 * and stop. execAll spreads requests over several connections and wakes one waiter when all parts
 * are done.
 */
#include "platform/redis/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/redis/error.hpp"

namespace platform::redis::detail {
namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr size_t kReadChunk = 16 * 1024;
// One write gathers queued requests up to about this size; the rest waits for the next write.
constexpr size_t kWriteChunk = 256 * 1024;

// Errors come back as values in a tuple instead of exceptions, so connect can name the step that
// failed.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Completes an asio handler (a waiting coroutine) on its own executor, never inline on the strand. Deferred
// rather than posted: on an I/O thread the waiter then runs on this thread once the strand's handler
// returns, instead of waking another thread for every reply of a batch.
template <class Handler>
void completeOnOwnExecutor(Handler&& handler, Outcome&& outcome) {
  // Must be read before the handler is moved into the lambda below.
  auto ex = asio::get_associated_executor(handler);
  asio::defer(ex, [h = std::forward<Handler>(handler), o = std::move(outcome)]() mutable {
    // The slot belongs to the waiter; it is cleared on the waiter's executor, where it is also emitted.
    asio::get_associated_cancellation_slot(h).clear();
    std::move(h)(std::move(o));
  });
}

// Hides the handler's concrete type behind Pending, so one queue can hold any waiter. complete
// moves the handler out and may run only once; the done_ flag, set before each call, ensures that.
template <class Handler>
class HandlerPending final : public Pending {
 public:
  HandlerPending(std::string wire, size_t expected, Handler h)
      : Pending(std::move(wire), expected), handler_(std::move(h)) {}
  void complete(Outcome&& outcome) override {
    completeOnOwnExecutor(std::move(handler_), std::move(outcome));
  }

 private:
  Handler handler_;
};

}  // namespace

// Everything that belongs to one dial. Pending handlers share ownership, so the buffers and the
// socket outlive the operations using them even after the connection has moved on. A new dial
// starts with an empty parser, so half a reply from the old socket cannot leak into it.
struct Connection::Link {
  Link(const asio::strand<asio::any_io_executor>& strand, const ConnectionSettings& s)
      : resolver(strand), timer(strand), watch(strand), parser(s.limits) {
    if (s.tls)
      tls.emplace(strand, *s.tls);
    else
      plain.emplace(strand);
  }
  tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }
  template <class F>
  void with(F&& f) {
    if (tls)
      f(*tls);
    else
      f(*plain);
  }
  // Closing the socket makes outstanding operations end with an error, which is how a timer stops
  // a connect step under way. The TLS stream gets no orderly shutdown, so this never waits for the
  // peer.
  void shut() {
    error_code ignored;
    resolver.cancel();
    socket().close(ignored);
    timer.cancel();
    watch.cancel();
  }

  tcp::resolver resolver;
  asio::steady_timer timer;  // the connect time-out
  asio::steady_timer watch;  // the read and write time-outs once connected
  // Grows with each arming, so a timer handler that was already queued when the timer was set
  // again can be told apart and ignored.
  uint64_t watchGeneration = 0;
  std::optional<std::chrono::steady_clock::time_point> watchAt;  // when the armed watch fires
  // Stays at the clock's epoch until the first read after the handshake; until then the read
  // time-out counts from the sending time alone.
  std::chrono::steady_clock::time_point lastRead;                // last bytes received
  std::chrono::steady_clock::time_point writeStarted;
  // Set before the time-out closes the socket, so the resulting error is reported as a timeout,
  // not as a network failure.
  bool timedOut = false;
  bool ready = false;
  std::optional<tcp::socket> plain;
  std::optional<asio::ssl::stream<tcp::socket>> tls;
  Parser parser;
  std::string writeBuf;
  std::array<char, kReadChunk> readBuf;
};

// Splits at the last colon, so "[::1]:6379" gives "::1" and "6379", and ":6379" gives "localhost"
// and "6379". Without a colon or with nothing after it, returns false and leaves host and port
// untouched. The port is not checked to be a number.
bool splitAddress(std::string_view address, std::string& host, std::string& port) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == address.size()) return false;
  std::string_view h = address.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  host = std::string(h.empty() ? "localhost" : h);
  port = std::string(address.substr(colon + 1));
  return true;
}

std::string joinAddress(std::string_view host, std::string_view port) {
  // A colon in the host means an IPv6 address, which gets its brackets back: "::1" and "6379"
  // become "[::1]:6379".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Builds the handshake once, to be sent again on each dial. AUTH comes first because a server that
// demands a password refuses the other commands before it. handshakeReplies_ must match the
// commands added: a password and database 2 give AUTH and SELECT, so connect waits for two
// replies.
Connection::Connection(const asio::any_io_executor& ex, ConnectionSettings settings)
    : strand_(asio::make_strand(ex)), settings_(std::move(settings)) {
  address_ = joinAddress(settings_.host, settings_.port);
  // A user without a password still authenticates (the server decides), rather than silently becoming
  // the default user.
  if (!settings_.password.empty() || !settings_.username.empty()) {
    Command auth{"AUTH"};
    if (!settings_.username.empty()) auth.arg(settings_.username);
    auth.arg(settings_.password);
    auth.appendTo(handshake_);
    ++handshakeReplies_;
  }
  if (settings_.database != 0) {
    Command{"SELECT"}.arg(static_cast<int64_t>(settings_.database)).appendTo(handshake_);
    ++handshakeReplies_;
  }
  if (settings_.readOnly) {
    Command{"READONLY"}.appendTo(handshake_);
    ++handshakeReplies_;
  }
}

Connection::~Connection() = default;

platform::Error Connection::networkError(std::string_view step, error_code ec) const {
  return platform::Error(Errc::network, fmt::format("redis {}: {}: {}", address_, step, ec.message()));
}

// Queues a request and suspends the caller until its outcome is known. expected must equal the
// number of replies the commands in wire produce, since replies are assigned purely by counting:
// one too few would shift every later reply to the wrong caller.
asio::awaitable<Outcome> Connection::exec(std::string wire, size_t expected) {
  auto self = shared_from_this();
  // Named rather than a temporary of the co_await expression: GCC 12 destroys closure and aggregate
  // temporaries of a co_await expression twice.
  auto initiation = [&self, &wire, expected](auto handler) {
    // Fetched before the handler is moved into the request on the next line.
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto p =
        std::make_shared<HandlerPending<decltype(handler)>>(std::move(wire), expected, std::move(handler));
    if (slot.is_connected()) {
      // Set before submit, after which the request may complete at any time. The weak pointer
      // keeps the slot from prolonging the request's life; if it is already gone, cancelling does
      // nothing.
      slot.assign([self, w = std::weak_ptr<Pending>(p)](asio::cancellation_type) {
        if (auto p = w.lock()) self->cancel(std::move(p));
      });
    }
    self->submit(std::move(p));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(initiation,
                                                                                         asio::use_awaitable);
}

void Connection::submit(std::shared_ptr<Pending> p) {
  asio::dispatch(strand_,
                 [self = shared_from_this(), p = std::move(p)]() mutable { self->doSubmit(std::move(p)); });
}

void Connection::cancel(std::shared_ptr<Pending> p) {
  asio::dispatch(strand_, [self = shared_from_this(), p = std::move(p)] { self->doCancel(p); });
}

void Connection::close() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    // Set before fail, which would otherwise return the state to Idle and let the next command
    // dial again.
    self->state_ = State::Closed;
    self->fail(platform::Error(Errc::closed));
  });
}

// Lets written requests finish but refuses the rest. Queued ones fail at once, marked as unsent,
// so a caller can tell they did not reach this server. With nothing in flight the connection
// closes here; otherwise onReply closes it after the last owed reply.
void Connection::retire() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    if (self->state_ == State::Closed || self->retiring_) return;
    self->retiring_ = true;
    auto queue = std::move(self->queue_);
    self->queue_.clear();
    self->queuedBytes_ = 0;
    platform::Error err(Errc::network, fmt::format("redis {}: server left the cluster", self->address_));
    for (auto& p : queue) {
      if (p->done_) continue;
      p->done_ = true;
      p->complete({err, {}, false});
    }
    if (self->inflight_.empty()) {
      self->state_ = State::Closed;
      self->fail(platform::Error(Errc::closed));
    }
  });
}

void Connection::doSubmit(std::shared_ptr<Pending> p) {
  if (retiring_) {
    p->done_ = true;
    p->complete({platform::Error(Errc::network, fmt::format("redis {}: server left the cluster", address_)),
                 {},
                 false});
    return;
  }
  if (state_ == State::Closed) {
    p->done_ = true;
    p->complete({platform::Error(Errc::closed), {}, false});
    return;
  }
  // Written requests count towards maxPending until their replies have come, even cancelled ones,
  // while the byte limit covers only what is still queued. A request that would pass either limit
  // is refused whole and changes nothing.
  if (queue_.size() + inflight_.size() >= settings_.maxPending ||
      queuedBytes_ + p->wire_.size() > settings_.maxQueuedBytes) {
    p->done_ = true;
    p->complete({platform::Error(Errc::overloaded,
                                 fmt::format("redis {}: too many commands waiting for the server", address_)),
                 {},
                 false});
    return;
  }
  queuedBytes_ += p->wire_.size();
  queue_.push_back(std::move(p));
  // While connecting, the request just waits in the queue; connect starts the first write itself.
  if (state_ == State::Idle)
    startConnect();
  else if (state_ == State::Ready)
    scheduleWrite();
}

// The write goes out once the handlers already queued on the thread have run: the commands they submit
// meanwhile join it, so a busy thread sends one write per turn of its event loop rather than one per
// caller, and the server is woken once for them all. (Commands that come while a write is in flight go
// out together once it completes.)
void Connection::scheduleWrite() {
  if (writing_ || writeScheduled_) return;
  writeScheduled_ = true;
  // Posted, not dispatched: on the strand a dispatch would run at once and send the first command
  // alone.
  asio::post(strand_, [self = shared_from_this()] {
    self->writeScheduled_ = false;
    self->startWrite();
  });
}

// Ends the caller's wait without touching the socket. An unsent request is taken out of the queue
// and gives back its bytes; a sent one must keep its place, or the replies behind it would go to
// the wrong requests. The last value of the outcome tells the caller whether it had been sent.
void Connection::doCancel(const std::shared_ptr<Pending>& p) {
  if (p->done_) return;
  p->done_ = true;
  if (!p->sent_) {
    auto it = std::find(queue_.begin(), queue_.end(), p);
    if (it != queue_.end()) {
      queuedBytes_ -= p->wire_.size();
      queue_.erase(it);
    }
  }
  // A written request stays in inflight_: its replies still come and are dropped there.
  p->complete({platform::Error(Errc::cancelled), {}, p->sent_});
}

void Connection::startConnect() {
  state_ = State::Connecting;
  auto link = std::make_shared<Link>(strand_, settings_);
  link_ = link;
  // Only exceptions arrive here, as connect reports ordinary errors itself. One from a dial that
  // has been replaced is ignored, so it cannot bring down its successor.
  asio::co_spawn(strand_, connect(link), [self = shared_from_this(), link](std::exception_ptr e) {
    if (!e || self->link_ != link) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      self->fail(
          platform::Error(Errc::network, fmt::format("redis {}: connect: {}", self->address_, ex.what())));
    }
  });
}

void Connection::connectFailed(const std::shared_ptr<Link>& link, std::string_view step, error_code ec) {
  // A dial that is no longer current may not fail the connection, whose requests now belong to
  // another link.
  if (link != link_) return;
  if (link->timedOut) return fail(timeoutError(step));
  fail(networkError(step, ec));
}

platform::Error Connection::timeoutError(std::string_view step) const {
  return platform::Error(Errc::timeout, fmt::format("redis {}: {}: {}", address_, step,
                                                    error_code(asio::error::timed_out).message()));
}

asio::awaitable<void> Connection::connect(std::shared_ptr<Link> link) {
  auto self = shared_from_this();
  // One timer covers all steps from resolving to the last handshake reply, so slow steps share
  // connectTimeout rather than each getting their own.
  link->timer.expires_after(settings_.connectTimeout);
  link->timer.async_wait([link](error_code ec) {
    if (ec || link->ready) return;
    link->timedOut = true;
    link->shut();
  });

  auto [rec, endpoints] = co_await link->resolver.async_resolve(settings_.host, settings_.port, tuple);
  if (rec) {
    connectFailed(link, "resolve", rec);
    co_return;
  }
  // While the coroutine was suspended, close or fail may have dropped this link. The check is
  // repeated after later waits, before the shared state is changed.
  if (link != link_) co_return;
  auto [cec, ep] = co_await asio::async_connect(link->socket(), endpoints, tuple);
  if (cec) {
    connectFailed(link, "connect", cec);
    co_return;
  }
  if (link != link_) co_return;
  error_code ignored;
  link->socket().set_option(tcp::no_delay(true), ignored);
  link->socket().set_option(asio::socket_base::keep_alive(true), ignored);
  // Probes after a minute of silence, so a server gone without a reset is noticed on an idle connection
  // too (the kernel's default waits two hours).
  int fd = link->socket().native_handle(), idle = 60, interval = 15, probes = 4;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);

  if (link->tls) {
    SSL* ssl = link->tls->native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    error_code notIp;
    asio::ip::make_address(settings_.host, notIp);
    // A host that does not parse as an IP address is taken as a name. A literal address is matched
    // against the certificate's IP entries instead and sends no SNI, which is defined for names
    // only.
    if (notIp) {
      // A name: sent for SNI and checked against the certificate's names.
      SSL_set_tlsext_host_name(ssl, settings_.host.c_str());
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, settings_.host.c_str(), settings_.host.size());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(param, settings_.host.c_str());
    }
    auto [hec] = co_await link->tls->async_handshake(asio::ssl::stream_base::client, tuple);
    if (hec) {
      connectFailed(link, "tls handshake", hec);
      co_return;
    }
    if (link != link_) co_return;
  }

  if (handshakeReplies_ > 0) {
    std::vector<Reply> replies;
    error_code ec;
    if (link->tls)
      std::tie(ec, std::ignore) = co_await asio::async_write(*link->tls, asio::buffer(handshake_), tuple);
    else
      std::tie(ec, std::ignore) = co_await asio::async_write(*link->plain, asio::buffer(handshake_), tuple);
    if (ec) {
      connectFailed(link, "write", ec);
      co_return;
    }
    // Replies may arrive together or in pieces; the parser keeps an incomplete one between reads.
    // Queued commands are held back until the handshake is through, so they never run
    // unauthenticated or on the wrong database.
    while (replies.size() < handshakeReplies_) {
      size_t n = 0;
      if (link->tls)
        std::tie(ec, n) = co_await link->tls->async_read_some(asio::buffer(link->readBuf), tuple);
      else
        std::tie(ec, n) = co_await link->plain->async_read_some(asio::buffer(link->readBuf), tuple);
      if (ec) {
        connectFailed(link, "read", ec);
        co_return;
      }
      if (link != link_) co_return;
      auto err =
          link->parser.feed({link->readBuf.data(), n}, [&](Reply&& r) { replies.push_back(std::move(r)); });
      if (err) {
        fail(err.wrap(fmt::format("redis {}", address_)));
        co_return;
      }
    }
    // Nothing but the handshake has been sent, so a surplus reply means the order can no longer be
    // relied on.
    if (replies.size() > handshakeReplies_) {
      {
        fail(platform::Error(Errc::protocol, fmt::format("redis {}: unexpected reply", address_)));
        co_return;
      }
    }
    for (const auto& r : replies) {
      // A refused AUTH, SELECT or READONLY fails the dial, and the commands waiting for it receive
      // the server's error.
      if (r.isError()) {
        fail(r.asError());
        co_return;
      }
    }
  }
  if (link != link_) co_return;
  // Set before the cancel, which cannot stop a timer handler that is already queued; that handler
  // sees ready and leaves the socket open.
  link->ready = true;
  link->timer.cancel();
  state_ = State::Ready;
  // A read is kept outstanding even when no reply is owed, so a server closing an idle connection
  // is noticed. The write then sends what was queued during the dial.
  startRead(link);
  startWrite();
}

void Connection::startRead(const std::shared_ptr<Link>& link) {
  link->with([&](auto& stream) {
    stream.async_read_some(
        asio::buffer(link->readBuf),
        [self = shared_from_this(), link](error_code ec, size_t n) { self->onRead(link, ec, n); });
  });
}

void Connection::onRead(const std::shared_ptr<Link>& link, error_code ec, size_t n) {
  // A read from an abandoned link ends here, before its error could fail the connection that
  // replaced it.
  if (link != link_) return;
  if (ec) return fail(networkError("read", ec));
  link->lastRead = std::chrono::steady_clock::now();
  auto err = link->parser.feed({link->readBuf.data(), n}, [&](Reply&& r) {
    // One chunk can hold many replies, and onReply may fail the connection at any of them; the
    // rest of the chunk is then dropped.
    if (link == link_) onReply(std::move(r));
  });
  if (link != link_) return;
  if (err) return fail(err);
  armWatch(link);
  startRead(link);
}

// Gives the reply to the oldest request in flight, as Redis answers a connection's commands in
// order. With expected_ at 3, the first two replies are only stored and the third completes the
// request.
void Connection::onReply(Reply&& r) {
  if (inflight_.empty()) {
    return fail(platform::Error(Errc::protocol, fmt::format("redis {}: reply without a command", address_)));
  }
  Pending& p = *inflight_.front();
  if (!p.done_) {
    if (p.replies_.empty()) p.replies_.reserve(p.expected_);  // a pipeline's replies, without regrowing
    p.replies_.push_back(std::move(r));
  }
  // Counted for cancelled requests too: their replies are thrown away, but must be used up before
  // the next request's begin.
  if (++p.received_ < p.expected_) return;
  // Takes ownership before the pop, which would otherwise destroy the request; p must not be used
  // after this.
  std::shared_ptr<Pending> owner = std::move(inflight_.front());
  inflight_.pop_front();
  if (!owner->done_) {
    owner->done_ = true;
    owner->complete({{}, std::move(owner->replies_), true});
  }
  if (retiring_ && inflight_.empty()) {
    state_ = State::Closed;
    fail(platform::Error(Errc::closed));
  }
}

void Connection::startWrite() {
  // Only one write may run at a time, since overlapping ones could mix their bytes on the stream.
  if (writing_ || state_ != State::Ready || queue_.empty()) return;
  auto link = link_;
  std::string& buf = link->writeBuf;
  buf.clear();
  // The size is tested before adding, so a request is never split and one larger than the limit
  // still goes out. With 200 KiB requests, two are gathered, 400 KiB in all.
  while (!queue_.empty() && buf.size() < kWriteChunk) {
    std::shared_ptr<Pending> p = std::move(queue_.front());
    queue_.pop_front();
    // Must precede the swap below, which empties wire_ and frees its memory while the request
    // waits for replies.
    queuedBytes_ -= p->wire_.size();
    buf += p->wire_;
    std::string().swap(p->wire_);
    // Marked before the write starts: if it fails midway, there is no telling which requests the
    // server received, so all of them count as sent.
    p->sent_ = true;
    p->sentAt_ = std::chrono::steady_clock::now();
    inflight_.push_back(std::move(p));
  }
  writing_ = true;
  link->writeStarted = std::chrono::steady_clock::now();
  armWatch(link);
  link->with([&](auto& stream) {
    asio::async_write(stream, asio::buffer(buf), [self = shared_from_this(), link](error_code ec, size_t) {
      // Checked before writing_ is cleared, because that flag may by now describe a write on a
      // newer link.
      if (link != self->link_) return;
      self->writing_ = false;
      if (ec) return self->fail(self->networkError("write", ec));
      // An unusually large batch should not hold its memory for good: above 1 MiB of capacity the
      // buffer is released.
      if (link->writeBuf.capacity() > 4 * kWriteChunk) std::string().swap(link->writeBuf);
      self->startWrite();
    });
  });
}

// Finds the earliest moment a time-out could apply, or nothing if none does. The read limit counts
// from the later of the oldest request's sending and the last bytes received, so a long idle time
// does not count and steady progress extends it. With a 3 s limit, a request sent at 10 s and
// bytes received at 12 s, it is due at 15 s.
std::optional<std::chrono::steady_clock::time_point> Connection::watchDue(const Link& link) const {
  std::optional<std::chrono::steady_clock::time_point> due;
  auto consider = [&](std::chrono::steady_clock::time_point t) {
    if (!due || t < *due) due = t;
  };
  if (writing_ && settings_.writeTimeout.count() > 0) consider(link.writeStarted + settings_.writeTimeout);
  if (!inflight_.empty() && settings_.readTimeout.count() > 0)
    consider(std::max(inflight_.front()->sentAt_, link.lastRead) + settings_.readTimeout);
  return due;
}

// One timer per connection, armed for the earliest time-out that applies; when it fires early (the
// owed reply came meanwhile) it is armed again for what is owed now.
void Connection::armWatch(const std::shared_ptr<Link>& link) {
  auto due = watchDue(*link);
  // An armed timer that fires no later than needed is left alone, which avoids resetting it for
  // each reply. It is replaced only when something falls due sooner.
  if (!due || (link->watchAt && *link->watchAt <= *due)) return;
  link->watchAt = due;
  uint64_t generation = ++link->watchGeneration;
  link->watch.expires_at(*due);
  link->watch.async_wait([self = shared_from_this(), link, generation](error_code ec) {
    if (!ec) self->onWatch(link, generation);
  });
}

void Connection::onWatch(const std::shared_ptr<Link>& link, uint64_t generation) {
  if (link != link_ || generation != link->watchGeneration) return;
  // Cleared so that armWatch does not mistake the timer that just fired for one still armed.
  link->watchAt.reset();
  auto now = std::chrono::steady_clock::now();
  if (writing_ && settings_.writeTimeout.count() > 0 && now >= link->writeStarted + settings_.writeTimeout)
    return fail(timeoutError("write"));
  if (!inflight_.empty() && settings_.readTimeout.count() > 0 &&
      now >= std::max(inflight_.front()->sentAt_, link->lastRead) + settings_.readTimeout)
    return fail(timeoutError("read"));
  armWatch(link);
}

// Ends the current link and every request, written or not. Any state but Closed becomes Idle, so
// the next submit dials again.
void Connection::fail(const platform::Error& err) {
  // link_ is emptied before the socket closes, so the aborted handlers find a different link and
  // do nothing.
  if (auto link = std::exchange(link_, nullptr)) link->shut();
  if (state_ != State::Closed) state_ = State::Idle;
  writing_ = false;
  auto inflight = std::move(inflight_);
  auto queue = std::move(queue_);
  inflight_.clear();
  queue_.clear();
  queuedBytes_ = 0;
  for (auto& p : inflight) {
    if (p->done_) continue;
    p->done_ = true;
    // True for written requests, which the server may have run; those still queued below get
    // false, as repeating them cannot run them twice.
    p->complete({err, {}, true});
  }
  for (auto& p : queue) {
    if (p->done_) continue;
    p->done_ = true;
    p->complete({err, {}, false});
  }
}

namespace {

// Collects the outcomes of the parts of an execAll; the last part to finish completes the waiter.
class GatherBase {
 public:
  virtual ~GatherBase() = default;
  virtual void partDone(size_t index, Outcome&& o) = 0;
};

// Holds one waiter for several requests. The parts may finish on the strands of different
// connections at once, hence the mutex; the part that brings remaining_ to zero is the last to
// touch the object, so it may move everything out after unlocking.
template <class Handler>
class Gather final : public GatherBase {
 public:
  Gather(Handler h, size_t n) : handler_(std::move(h)), outcomes_(n), remaining_(n) {}
  void partDone(size_t index, Outcome&& o) override {
    {
      std::lock_guard lock(m_);
      // Stored by index, so the results follow the order of the requests, whatever order they
      // finish in.
      outcomes_[index] = std::move(o);
      if (--remaining_ > 0) return;
    }
    auto ex = asio::get_associated_executor(handler_);
    asio::defer(ex, [h = std::move(handler_), out = std::move(outcomes_)]() mutable {
      asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(std::move(out));
    });
  }

 private:
  std::mutex m_;
  Handler handler_;
  std::vector<Outcome> outcomes_;
  size_t remaining_;
};

// One request of an execAll, queued on its connection like any other. It passes its outcome on,
// good or bad, so a failed part does not cut the others short.
class GatherPart final : public Pending {
 public:
  GatherPart(std::string wire, size_t expected, std::shared_ptr<GatherBase> g, size_t index)
      : Pending(std::move(wire), expected), gather_(std::move(g)), index_(index) {}
  void complete(Outcome&& o) override {
    auto g = std::move(gather_);
    g->partDone(index_, std::move(o));
  }

 private:
  std::shared_ptr<GatherBase> gather_;
  size_t index_;
};

}  // namespace

asio::awaitable<std::vector<Outcome>> execAll(std::vector<Request> requests) {
  // Without parts nothing would ever call partDone, and the waiter would hang.
  if (requests.empty()) co_return std::vector<Outcome>{};
  auto initiation = [&requests](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto gather = std::make_shared<Gather<decltype(handler)>>(std::move(handler), requests.size());
    std::vector<std::pair<std::shared_ptr<Connection>, std::weak_ptr<Pending>>> parts;
    // Keeps the parts alive until they are submitted, as the cancellation list above holds them
    // only weakly.
    std::vector<std::shared_ptr<Pending>> pendings;
    for (size_t i = 0; i < requests.size(); ++i) {
      auto p = std::make_shared<GatherPart>(std::move(requests[i].wire), requests[i].expected, gather, i);
      parts.emplace_back(requests[i].conn, p);
      pendings.push_back(std::move(p));
    }
    // From here on the parts alone own the gather.
    gather.reset();
    if (slot.is_connected()) {
      slot.assign([parts](asio::cancellation_type) {
        for (const auto& [conn, w] : parts)
          if (auto p = w.lock()) conn->cancel(std::move(p));
      });
    }
    // Submitted only after the slot is set, so that a cancellation reaches every part, each
    // through its own connection.
    for (size_t i = 0; i < pendings.size(); ++i) requests[i].conn->submit(std::move(pendings[i]));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::vector<Outcome>)>(
      initiation, asio::use_awaitable);
}

}  // namespace platform::redis::detail
