// Internal to the Redis client: one connection to one server, shared by every caller. Its state lives on
// its own strand; callers hand requests over and await the replies. Requests are written in the order they
// arrive, gathered into one write per turn of the event loop (and while a write is in flight), and replies
// are matched to them in order.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>

#include "platform/core/error.hpp"
#include "platform/redis/resp.hpp"

namespace platform::redis::detail {

// What became of a request: its replies, or why there are none. sent tells whether any of it may have
// reached the server (a retry could then run it twice).
struct Outcome {
  platform::Error err;
  std::vector<Reply> replies;
  bool sent = false;
};

struct ConnectionSettings {
  std::string host;
  std::string port;
  std::shared_ptr<boost::asio::ssl::context> tls;  // none: plain TCP
  std::string username;
  std::string password;
  int database = 0;
  bool readOnly = false;  // send READONLY (cluster replicas)
  std::chrono::milliseconds connectTimeout{5000};
  std::chrono::milliseconds readTimeout{3000};   // the oldest reply owed; 0: none
  std::chrono::milliseconds writeTimeout{3000};  // one write; 0: none
  size_t maxPending = 100000;
  size_t maxQueuedBytes = 16 * 1024 * 1024;
  ParserLimits limits;
};

// A request waiting on a connection. complete() is called exactly once, on the connection's strand.
class Pending {
 public:
  Pending(std::string wire, size_t expected) : wire_(std::move(wire)), expected_(expected) {}
  virtual ~Pending() = default;
  virtual void complete(Outcome&& outcome) = 0;

 private:
  friend class Connection;
  std::string wire_;
  size_t expected_;
  size_t received_ = 0;
  std::vector<Reply> replies_;
  bool sent_ = false;
  bool done_ = false;
  std::chrono::steady_clock::time_point sentAt_;  // when its write began
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(const boost::asio::any_io_executor& ex, ConnectionSettings settings);
  ~Connection();

  // "host:port" as dialled.
  const std::string& address() const { return address_; }

  // Sends wire (expected replies) and awaits the replies; the awaiting coroutine's cancellation ends the
  // wait at once (Errc::cancelled) while the replies, if the request was written, are read and dropped.
  boost::asio::awaitable<Outcome> exec(std::string wire, size_t expected);

  // The same for any Pending, from any thread.
  void submit(std::shared_ptr<Pending> p);
  void cancel(std::shared_ptr<Pending> p);

  // Fails everything waiting (Errc::closed) and refuses further requests.
  void close();
  // For a server that left the cluster: requests not yet written fail at once (Errc::network, so they are
  // tried elsewhere), those written get their replies, then the connection closes.
  void retire();

 private:
  struct Link;

  void doSubmit(std::shared_ptr<Pending> p);
  void doCancel(const std::shared_ptr<Pending>& p);
  void startConnect();
  boost::asio::awaitable<void> connect(std::shared_ptr<Link> link);
  void connectFailed(const std::shared_ptr<Link>& link, std::string_view step, boost::system::error_code ec);
  void startRead(const std::shared_ptr<Link>& link);
  void onRead(const std::shared_ptr<Link>& link, boost::system::error_code ec, size_t n);
  void onReply(Reply&& r);
  void scheduleWrite();
  void startWrite();
  // The watch over the oldest reply owed and the write in flight: past its time-out the connection fails.
  void armWatch(const std::shared_ptr<Link>& link);
  void onWatch(const std::shared_ptr<Link>& link, uint64_t generation);
  std::optional<std::chrono::steady_clock::time_point> watchDue(const Link& link) const;
  void fail(const platform::Error& err);
  platform::Error networkError(std::string_view step, boost::system::error_code ec) const;
  platform::Error timeoutError(std::string_view step) const;

  enum class State { Idle, Connecting, Ready, Closed };

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  ConnectionSettings settings_;
  std::string address_;
  std::string handshake_;  // AUTH, SELECT, READONLY as one write
  size_t handshakeReplies_ = 0;

  // Everything below is touched only on strand_.
  State state_ = State::Idle;
  std::shared_ptr<Link> link_;
  std::deque<std::shared_ptr<Pending>> queue_;     // not yet written
  std::deque<std::shared_ptr<Pending>> inflight_;  // written, replies owed in this order
  size_t queuedBytes_ = 0;
  bool writing_ = false;
  bool writeScheduled_ = false;  // a startWrite is posted
  bool retiring_ = false;
};

// Several requests, on one or several connections, sent at once; the outcomes in the same order. The
// awaiting coroutine's cancellation cancels every part.
struct Request {
  std::shared_ptr<Connection> conn;
  std::string wire;
  size_t expected = 1;
};
boost::asio::awaitable<std::vector<Outcome>> execAll(std::vector<Request> requests);

// "host:port" or "[v6]:port" split; false when there is no port.
bool splitAddress(std::string_view address, std::string& host, std::string& port);
std::string joinAddress(std::string_view host, std::string_view port);

}  // namespace platform::redis::detail
