// The one client of the mono internal API, the back office's HTTP interface for carts and appointments.
// Every call is authenticated with the shared bearer secret, bounded in time, repeated once when it is a
// GET that found the back office unavailable, and ends in one of three outcomes: success (the answer
// decoded into the caller's target), an APIError (the back office refused with a 4xx status) or
// ErrUnavailable (the back office cannot be used just now).
//
//   boost::json::value cart;
//   platform::Error err = co_await monoclient::Call(ctx, "cart operation", "POST", "/internal/order/carts",
//                                                   body, cart);
//   if (err.is(monoclient::ErrUnavailable.code())) ...            // also through wrap()
//   else if (const auto* refusal = monoclient::AsAPIError(err)) ...  // status, message, raw JSON body
//   else if (err) ...                                                 // anything else
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"

namespace monoclient {

inline constexpr const char* URL_ENV = "MONO_INTERNAL_API_URL";
inline constexpr const char* SECRET_ENV = "CLIENT_ORDER_INTERNAL_API_SECRET";
// Back-office calls in flight at once in the process (read when the client is made, on the first call);
// one call more is ErrUnavailable at once, unrepeated, so a back office that never answers holds at most
// this many connections.
inline constexpr const char* MAX_IN_FLIGHT_ENV = "MONO_MAX_IN_FLIGHT";
inline constexpr size_t DEFAULT_MAX_IN_FLIGHT = 256;

// The base URL from the environment, white space trimmed and every trailing "/" removed.
std::string BaseURL();
// True when both the base URL and the secret are set (after trimming).
bool Configured();

enum class errc {
  unavailable = 1,  // ErrUnavailable
  refused,          // an APIError
};
const boost::system::error_category& category();
boost::system::error_code make_error_code(errc e);

// "mono internal API unavailable"; tested by identity: err.is(ErrUnavailable.code()).
extern const platform::Error ErrUnavailable;

// The back office's refusal (a 4xx answer), carried as the detail of an error whose text is
// "mono internal API returned <status>: <message>".
struct APIError : platform::ErrorDetail {
  int StatusCode = 0;
  std::string Message;  // the answer's "error" text, else its "message" text; may be empty
  std::string Body;     // the answer's bytes when they are a JSON object (trimmed), else empty
};
// The refusal an error carries, also through wrapping; null for any other error.
inline const APIError* AsAPIError(const platform::Error& err) {
  return err.detail<APIError>();
}

// A request body: nothing, a JSON value (written with the service's JSON rules), or JSON text that is
// already written (checked to be one valid JSON value before it is sent).
class Body {
 public:
  Body() = default;
  Body(const boost::json::value& v);   // NOLINT(google-explicit-constructor)
  Body(const boost::json::object& o);  // NOLINT(google-explicit-constructor)
  static Body Text(std::string json);

  bool present() const { return kind_ != Kind::none; }
  // The text to send, or the encoding failure.
  platform::Result<std::string> encode() const;

 private:
  enum class Kind { none, value, text };
  Kind kind_ = Kind::none;
  std::string text_;
};

// Where a successful answer goes. The body is parsed as one JSON value, then handed over; a parse or
// decode failure makes the call unavailable. Without a target (and on 204) the body is not read and the
// target is left as it was.
class Out {
 public:
  // Takes the parsed value and that value's exact text (Boost.JSON turns integers past 64 bits into
  // doubles; the text keeps them). An error is a decoding failure.
  using Decoder = std::function<platform::Error(boost::json::value&& value, std::string_view text)>;

  Out() = default;
  Out(boost::json::value& value);                     // NOLINT(google-explicit-constructor)
  Out(boost::json::value& value, std::string& text);  // the value and its exact text
  explicit Out(Decoder decode) : decode_(std::move(decode)) {}

  bool present() const { return static_cast<bool>(decode_); }
  platform::Error decode(boost::json::value&& value, std::string_view text) const {
    return decode_(std::move(value), text);
  }

 private:
  Decoder decode_;
};

// Extra request headers, in order; a later one replaces an earlier one of the same name.
using Headers = std::vector<std::pair<std::string, std::string>>;

// One back-office operation. `what` names it in log lines; `path` (path and query, beginning with "/")
// is appended to the base URL as it is. `ctx` is the caller's: its deadline and the awaiting
// coroutine's cancellation end the call. Extra headers named Authorization or with an empty value are
// not sent; the others go under the canonical form of their name. Arguments are taken by value, so the
// call may outlive the expression that started it (co_spawn).
boost::asio::awaitable<platform::Error> CallWithHeaders(platform::Context ctx, std::string what,
                                                        std::string method, std::string path, Body body,
                                                        Out out, Headers headers);
boost::asio::awaitable<platform::Error> Call(platform::Context ctx, std::string what, std::string method,
                                             std::string path, Body body = {}, Out out = {});

// The message of an error body (at most its first 4096 bytes): the JSON object's "error" text when not
// empty, else its "message" text; empty when the bytes are no such object.
std::string ReadErrorMessage(std::string_view bytes);
// The trimmed bytes when they are a JSON object, else nothing.
std::optional<std::string> errorBodyIfJSON(std::string_view bytes);

// The canonical form of a header name: "x-guest-session" -> "X-Guest-Session"; a name with characters
// a header name cannot hold is left as it is.
std::string canonicalHeaderKey(std::string_view name);

namespace testing {
// The bound on one attempt (10 seconds); tests shorten it so they need not wait that long.
void SetAttemptTimeout(std::chrono::milliseconds bound);
}  // namespace testing

}  // namespace monoclient

template <>
struct boost::system::is_error_code_enum<monoclient::errc> : std::true_type {};
