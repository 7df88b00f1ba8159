// An HTTP/1.1 server: one coroutine per connection on its own strand, keep-alive, a limit on the header
// block (431) and the body (413), a deadline for reading each request, an idle timeout between requests,
// and 400 with the connection closed for anything unparsable. Requests go to a Router.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/core/error.hpp"
#include "platform/http/router.hpp"

namespace platform::http {

struct ServerLimits {
  size_t headerBytes = 8 * 1024;
  size_t bodyBytes = 1024 * 1024;
  std::chrono::seconds readTimeout{30};   // headers and body of one request
  std::chrono::seconds idleTimeout{120};  // between requests on a kept-alive connection
};

class Server {
 public:
  Server(boost::asio::any_io_executor executor, const Router& router, ServerLimits limits = {});
  ~Server();

  // Binds "host:port" (":8080" for every interface, "" for port 80 on every interface). The error reads
  // like "listen tcp: address 8080: missing port in address".
  boost::asio::awaitable<platform::Error> listen(std::string address);
  // Accepts connections until the listener fails; gives that failure.
  boost::asio::awaitable<platform::Error> serve();
  boost::asio::ip::tcp::endpoint localEndpoint() const;

  struct State;  // shared with the connections, which may outlive a call to serve()

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::http
