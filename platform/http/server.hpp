// An HTTP/1.1 server: one coroutine per connection on its own strand (or its own thread), keep-alive, a cap
// on open connections, a limit on the header block (431) and the body (413), a deadline for reading each
// request, an idle timeout between requests, and 400 with the connection closed for anything unparsable.
// Requests go to a Router; the requests it refuses itself go through the router's refusal middleware.
// A server can be drained: it stops accepting and lets its connections end after their current answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/core/error.hpp"
#include "platform/http/router.hpp"

namespace platform::http {

struct ServerLimits {
  size_t headerBytes = 8 * 1024;
  size_t bodyBytes = 1024 * 1024;
  // Headers and body of one request: for the first request of a connection counted from the accept, for
  // a later one from its first byte. A connection that sends no whole request in time is closed.
  std::chrono::seconds readTimeout{30};
  std::chrono::seconds idleTimeout{120};  // between requests on a kept-alive connection
  // Open client connections; one accepted beyond them is closed at once. 0: no cap.
  size_t maxConnections = 0;
  // Once draining, how long a kept-alive connection that waits for its next request may still send one
  // (answered, then closed). Longer than a proxy in front keeps its idle connections to us, so the proxy
  // closes them first and never sends a request on a connection we are closing.
  std::chrono::milliseconds drainIdle{2000};
};

// The connection cap for a descriptor limit: a quarter of the descriptors, and at least 128, stay free
// for log files and the connections to the stores and outside services.
size_t defaultMaxConnections(uint64_t descriptorLimit);

struct ServerState;

// Drains a server from any thread, also after the Server object is gone (its connections may outlive it).
class DrainHandle {
 public:
  DrainHandle() = default;
  // The listeners close (a new connection is refused; one the system had already taken in is served), each
  // request under way is answered with the connection closed after it, and idle connections close within
  // drainIdle. serve() then returns without error. Later calls do nothing.
  void drain() const;
  // Blocks the calling thread (never an I/O thread) until the listeners are closed and every connection
  // has ended, or until the deadline; true when all have ended.
  bool waitDrained(std::chrono::steady_clock::time_point deadline) const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend class Server;
  std::shared_ptr<ServerState> state_;
};

class Server {
 public:
  // The router is shared with the connections, so it outlives every one of them.
  Server(boost::asio::any_io_executor executor, std::shared_ptr<const Router> router,
         ServerLimits limits = {});
  // A router the caller keeps alive until the io_context has stopped (stand-ins in tests and benchmarks).
  Server(boost::asio::any_io_executor executor, const Router& router, ServerLimits limits = {});
  ~Server();

  // Hands accepted connections in turn to these executors, each of an io_context that one thread runs, and
  // runs them there without a strand: a connection's work then stays on its thread. Call before serve().
  // Without it every connection runs on a strand of the server's executor.
  void spreadConnections(std::vector<boost::asio::any_io_executor> executors);

  // Binds "host:port" (":8080" for every interface, "" for port 80 on every interface); a host name binds
  // every address it resolves to. The error reads like "listen tcp: address 8080: missing port in
  // address".
  boost::asio::awaitable<platform::Error> listen(std::string address);
  // Binds each endpoint on one port (port 0: the port the first one got). An endpoint that cannot be bound
  // is logged and left out; the error of the first is given when none could be bound.
  platform::Error listenOn(const std::vector<boost::asio::ip::tcp::endpoint>& endpoints,
                           const std::string& address);
  // Accepts connections on every listener until they are closed. A failed accept (out of descriptors,
  // say) is logged and retried after a short pause; it never ends serving.
  boost::asio::awaitable<platform::Error> serve();
  boost::asio::ip::tcp::endpoint localEndpoint() const;  // of the first listener
  std::vector<boost::asio::ip::tcp::endpoint> localEndpoints() const;

  size_t openConnections() const;
  uint64_t refusedConnections() const;  // closed at once for the cap

  DrainHandle drainHandle() const;

  using State = ServerState;  // shared with the connections, which may outlive a call to serve()

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::http
