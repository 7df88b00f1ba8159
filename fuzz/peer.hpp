// A scripted peer on loopback for the targets whose parser reads what another service answers: it
// accepts one connection at a time, lets a script talk on it, and closes it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <boost/asio.hpp>

#include "support.hpp"

namespace fuzzsupport {

namespace asio = boost::asio;
using asio::ip::tcp;

// Reads until `end` has arrived (or the peer closed, or `cap` bytes came): the bytes read, with `end`.
inline asio::awaitable<std::string> readUntil(tcp::socket& s, std::string& buffered, std::string_view end,
                                              size_t cap = 1 << 20) {
  for (;;) {
    size_t at = buffered.find(end);
    if (at != std::string::npos) {
      std::string out = buffered.substr(0, at + end.size());
      buffered.erase(0, at + end.size());
      co_return out;
    }
    if (buffered.size() >= cap) co_return std::exchange(buffered, {});
    char buf[4096];
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    buffered.append(buf, n);
    if (ec) co_return std::exchange(buffered, {});
  }
}

class ScriptedPeer {
 public:
  using Script = std::function<asio::awaitable<void>(tcp::socket&)>;

  explicit ScriptedPeer(asio::io_context& ioc)
      : acceptor_(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Serves every connection made from now on with the script, until stop().
  void start(Script script) {
    asio::co_spawn(acceptor_.get_executor(), loop(std::move(script)), asio::detached);
  }
  void stop() {
    boost::system::error_code ec;
    acceptor_.cancel(ec);
  }

 private:
  asio::awaitable<void> loop(Script script) {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acceptor_.get_executor(), serve(script, std::move(socket)), asio::detached);
    }
  }
  static asio::awaitable<void> serve(Script script, tcp::socket socket) {
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    co_await script(socket);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  tcp::acceptor acceptor_;
};

// An HTTP service that answers every request with the same bytes and closes.
inline ScriptedPeer::Script answerWith(std::string answer) {
  return [answer = std::move(answer)](tcp::socket& s) -> asio::awaitable<void> {
    std::string buffered;
    std::string head = co_await readUntil(s, buffered, "\r\n\r\n", 64 * 1024);
    // a request body, when announced, is read before answering
    size_t cl = head.find("Content-Length: ");
    if (cl != std::string::npos) {
      size_t want = std::strtoul(head.c_str() + cl + 16, nullptr, 10);
      while (buffered.size() < want) {
        char buf[4096];
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        buffered.append(buf, n);
        if (ec) break;
      }
    }
    co_await asio::async_write(s, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  };
}

}  // namespace fuzzsupport
