// An HTTP/1.1 client for calls to other services: keep-alive connections shared through a pool (bounded
// idle connections in all and per host, idle ones dropped after a while), straight to the host, TLS that
// verifies the server certificate and host name against the system's trusted roots (SSL_CERT_FILE and
// SSL_CERT_DIR are honoured), a whole-call deadline, the caller's cancellation, a cap on the answer body
// read into memory, a cap on the calls in flight at once, and the caller's W3C trace context in the
// request headers.
//
// One Client may be shared by every coroutine of a process. A coroutine on a multi-threaded io_context
// must run on a strand (as every HTTP server connection does); single-threaded contexts are strands
// already. Connections belong to the io_context of the coroutine that opened them and are only reused
// there; when that io_context is destroyed its idle connections go with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/system/error_code.hpp>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"

namespace platform::httpclient {

enum class error {
  invalid_url = 1,     // the URL does not parse
  unsupported_scheme,  // not http or https, or no host
  invalid_header,      // a header name or value that cannot be written (CR, LF, NUL, bad name)
  timeout,             // the whole-call deadline (or the caller's context deadline) passed
  cancelled,           // the caller's coroutine was cancelled
  body_too_large,      // the answer body is over the limit the caller chose
  overloaded,          // as many calls as the client allows are in flight; nothing was sent
};
const boost::system::error_category& category();
boost::system::error_code make_error_code(error e);

// How much of an answer body to read, chosen once its status is known.
struct ReadBody {
  size_t limit = 0;
  // Past the limit: keep the first `limit` bytes (and a body read that fails part-way keeps what came),
  // or fail the call with error::body_too_large.
  bool truncate = false;

  static ReadBody whole(size_t limit) { return {limit, false}; }
  static ReadBody prefix(size_t limit) { return {limit, true}; }
  static ReadBody none() { return {0, true}; }
};

struct Request {
  std::string method = "GET";
  std::string url;  // absolute http:// or https:// URL
  // Caller's headers. Host, Content-Length, Transfer-Encoding and the trace context headers are the
  // client's own and replace any given here.
  boost::beast::http::fields headers;
  std::optional<std::string> body;  // sent with its Content-Length when present
  // Empty: read the whole body within Options::maxBodyBytes, more is an error.
  std::function<ReadBody(unsigned status)> readBody;
};

struct Response {
  unsigned status = 0;
  boost::beast::http::fields headers;
  std::string body;
  bool truncated = false;  // the body was cut at the limit, or its read failed part-way
};

// Watches every call: the place where telemetry opens a client span and records the client metrics.
class Observer {
 public:
  virtual ~Observer() = default;
  // Before anything is sent. The context given back (the client span's, say) is the one whose trace
  // context the request headers carry and that finished() receives.
  virtual Context started(const Context& ctx, const Request& request) = 0;
  // Once per call. status is 0 when no answer came.
  virtual void finished(const Context& callCtx, const Request& request, unsigned status, const Error& err,
                        std::chrono::nanoseconds elapsed) = 0;
  // Just before finished(), for a call that got an answer: the answer as the caller receives it.
  virtual void answered(const Context& /*callCtx*/, const Request& /*request*/,
                        const Response& /*response*/) {}
};

struct Options {
  size_t maxIdle = 20;                            // idle connections kept in all
  size_t maxIdlePerHost = 10;                     // idle connections kept per scheme, host and port
  std::chrono::milliseconds idleTimeout{90'000};  // an idle connection older than this is closed
  std::chrono::milliseconds timeout{0};           // whole-call deadline; 0: only the context's
  size_t maxBodyBytes = 16 * 1024 * 1024;         // default answer body cap
  std::shared_ptr<Observer> observer;             // none: calls are not observed
  // Calls in flight at once, over every thread: a neighbour that never answers holds at most this many
  // connections. One call more fails at once with error::overloaded (unobserved: nothing is sent), and a
  // warning record, at most one each 10 s, names the client and counts the refusals. 0: no cap.
  size_t maxInFlight = 256;
  std::string name = "HTTP client";  // the client in its records
};

struct Stats {
  uint64_t connectionsOpened = 0;  // TCP connections this client opened
  size_t idle = 0;                 // idle connections in the pool now
  size_t inFlight = 0;             // calls under way now
  uint64_t refused = 0;            // calls refused at the in-flight cap
};

// A cap read from the environment: the variable's positive whole number, else `fallback` (a value that
// is no such number is named in a warning record).
size_t maxInFlightSetting(const char* variable, size_t fallback);

class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request and reads its answer. An error is a failure to get an answer: a URL that does not
  // parse, a refused or broken connection, a TLS failure, the deadline (the sooner of Options::timeout
  // and the context's), the caller's cancellation, or a body over the limit. Any answer, whatever its
  // status, is a Response.
  boost::asio::awaitable<Result<Response>> send(Context ctx, Request request);

  Stats stats() const;
  // Closes every idle connection now.
  void closeIdle();

  struct Pool;

 private:
  Options options_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace platform::httpclient

template <>
struct boost::system::is_error_code_enum<platform::httpclient::error> : std::true_type {};
