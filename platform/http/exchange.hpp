// One HTTP request and the answer being built for it, as middleware and handlers see them.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http.hpp>

#include "platform/core/context.hpp"

namespace platform::http {

namespace bhttp = boost::beast::http;
using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;

// An error noted on the request (a body that failed to bind, say); the access log prints them.
struct RecordedError {
  std::string message;
  std::string meta;  // extra data, empty when none
};

class Exchange;
// Middleware and handlers. A middleware continues the chain with `co_await x.next()`; one that returns
// without calling it ends the request there.
using HandlerFunc = std::function<boost::asio::awaitable<void>(Exchange&)>;
using Chain = std::vector<HandlerFunc>;

class Exchange {
 public:
  Exchange(Request request, boost::asio::ip::address peer);

  // --- the request
  const Request& request() const { return request_; }
  Request& request() { return request_; }
  std::string_view method() const { return std::string_view(request_.method_string()); }
  const std::string& path() const { return path_; }  // percent-decoded
  std::string_view rawPath() const;                  // as received, still encoded
  std::string_view rawQuery() const { return rawQuery_; }
  std::string_view header(std::string_view name) const;
  std::string_view body() const { return request_.body(); }
  // First value of a query key, decoded; nothing when absent.
  std::optional<std::string> query(std::string_view key) const;
  // The value of a path parameter of the matched route (":name" in the template).
  std::string_view param(std::string_view name) const;
  std::optional<std::string> cookie(std::string_view name) const;
  const boost::asio::ip::address& peer() const { return peer_; }
  const std::string& clientIP() const { return clientIP_; }
  const std::string& route() const { return route_; }  // empty when no route matched

  Context ctx;
  std::vector<RecordedError> errors;

  // Values middleware leaves for the handlers after it.
  void set(const std::string& key, std::any value) { values_[key] = std::move(value); }
  template <class T>
  const T* get(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }

  // --- the answer (sent when the chain returns)
  void status(unsigned code);
  // A header name or value holding CR, LF or NUL would let its text write headers of its own: such a
  // header is refused with std::invalid_argument.
  void setHeader(std::string_view name, std::string_view value);
  void addHeader(std::string_view name, std::string_view value);
  void text(unsigned code, std::string_view body, std::string_view contentType = "text/plain; charset=utf-8");
  void json(unsigned code, std::string body);
  void data(unsigned code, std::string_view contentType, std::string body);
  bool written() const { return written_; }
  unsigned statusCode() const { return response_.result_int(); }
  Response& response() { return response_; }
  // Drops everything set on the answer so far (status, headers, body). Nothing of an answer reaches the
  // socket before the chain has returned, so a fault inside the chain can always replace it.
  void discardAnswer();

  // --- the chain
  boost::asio::awaitable<void> next();

  // Set by the router.
  void bindRoute(std::string route, std::vector<std::pair<std::string, std::string>> params,
                 const Chain* chain);
  void setClientIP(std::string ip) { clientIP_ = std::move(ip); }
  bool validTarget() const { return validTarget_; }

 private:
  Request request_;
  Response response_;
  boost::asio::ip::address peer_;
  std::string path_;
  std::string rawQuery_;
  bool validTarget_ = true;
  std::string clientIP_;
  std::string route_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::map<std::string, std::any, std::less<>> values_;
  bool written_ = false;
  const Chain* chain_ = nullptr;
  size_t index_ = 0;
};

// False when the text holds CR, LF or NUL, which no header name or value may carry.
bool safeHeaderText(std::string_view s);

// Percent-decoding of a query component ('+' is a blank); nothing when an escape is malformed.
std::optional<std::string> queryUnescape(std::string_view s);
// Percent-decoding of a path; nothing when an escape is malformed.
std::optional<std::string> pathUnescape(std::string_view s);

}  // namespace platform::http
