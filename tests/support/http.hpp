// Runs requests through a Router in process, without a socket, and captures log records.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "platform/http/exchange.hpp"
#include "platform/http/router.hpp"
#include "platform/log/log.hpp"
#include "platform/log/sink.hpp"

namespace testsupport {

struct TestRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string peer = "127.0.0.1";
};

// The exchange after the router has run it to the end.
std::unique_ptr<platform::http::Exchange> serveInProcess(const platform::http::Router& router,
                                                         TestRequest req);

// Installs a JSON handler over memory for the life of the object (minimum level DEBUG, sources on).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<boost::json::object> records() const;
  // The records whose "msg" is msg.
  std::vector<boost::json::object> withMessage(std::string_view msg) const;

 private:
  struct Memory;
  std::shared_ptr<Memory> memory_;
  std::shared_ptr<platform::log::Handler> previous_;
};

}  // namespace testsupport
