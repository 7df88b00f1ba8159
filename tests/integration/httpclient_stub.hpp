// A scripted HTTP/1.1 server on a loopback port for client tests: keep-alive, optional TLS, answers chosen
// by the test per request (status, body, delay, hang-up), and a record of every request and connection.
// It runs on its own thread and io_context, so the client under test cannot slow it down.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace stub {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

struct Received {
  std::string method;
  std::string target;
  bhttp::fields headers;
  std::string body;
  int connection = 0;  // 1 for the first connection accepted, and so on
  std::chrono::steady_clock::time_point at;

  std::string header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : std::string(it->value());
  }
  bool has(std::string_view name) const { return headers.find(name) != headers.end(); }
};

struct Reply {
  unsigned status = 200;
  std::string body = "{}";
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  bool chunked = false;
  bool hangup = false;     // close the connection instead of answering
  bool dropAfter = false;  // answer as if keeping the connection, then close it
};

class Server {
 public:
  explicit Server(std::shared_ptr<asio::ssl::context> tls = nullptr);
  ~Server();

  int port() const { return acceptor_.local_endpoint().port(); }
  std::string url(std::string_view host = "127.0.0.1") const {
    return fmt::format("{}://{}:{}", tls_ ? "https" : "http", host, port());
  }
  void onRequest(std::function<Reply(const Received&)> f) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(f);
  }
  std::vector<Received> requests() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  int connections() const { return connections_.load(); }

 private:
  asio::awaitable<void> accept();
  asio::awaitable<void> tlsSession(tcp::socket socket, int id);
  template <class Stream>
  asio::awaitable<void> session(Stream stream, int id);

  std::shared_ptr<asio::ssl::context> tls_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::function<Reply(const Received&)> handler_;
  std::vector<Received> received_;
  std::atomic<int> connections_{0};
};

// Sets an environment variable for the life of the object (unset when `value` is empty and it was unset).
struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  ScopedEnv(std::string n, const std::string& value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old) {
      ::setenv(name.c_str(), old->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
};

// Runs a coroutine on a single-threaded io_context until it is done and gives its result.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  auto f = asio::co_spawn(io, std::move(op), asio::use_future);
  io.restart();
  io.run();
  return f.get();
}

}  // namespace stub
