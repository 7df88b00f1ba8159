// A fast HTTP/1.1 keep-alive server for benchmarks, on threads of its own: each request is answered by a
// function of its method and target, after an optional delay and optional work of its own; requests are
// counted. It stands in for the back office (a stub much faster than the Python stand-in) and serves as a
// bare-server baseline.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace bench {

struct StubAnswer {
  unsigned status = 200;
  std::string body;  // sent as application/json
};

// The back office's bearer secret as the service is given it, and the Authorization a stub should see.
inline constexpr const char* kBackOfficeSecret = "bench-secret";
inline constexpr const char* kBackOfficeAuthorization = "Bearer bench-secret";

class StubHTTPServer;
// The settings that send the service's back-office calls to the stub.
std::vector<std::string> backOfficeEnv(const StubHTTPServer& stub);

class StubHTTPServer {
 public:
  using Answer = std::function<StubAnswer(std::string_view method, std::string_view target,
                                          std::string_view authorization)>;
  explicit StubHTTPServer(Answer answer, int threads = 1);
  ~StubHTTPServer();
  StubHTTPServer(const StubHTTPServer&) = delete;
  StubHTTPServer& operator=(const StubHTTPServer&) = delete;

  int port() const;
  uint64_t calls() const;
  // Every answer from now on waits this long first (on a timer: other requests go on meanwhile).
  void setDelay(std::chrono::milliseconds delay);

  // Work every request awaits before its answer (a baseline's round trips to a store, say), run on the
  // server's threads. Set it before the first request.
  using Prelude = std::function<boost::asio::awaitable<void>()>;
  void setPrelude(Prelude prelude);
  // The server's io_context, for the clients a prelude uses.
  boost::asio::any_io_executor executor() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bench
