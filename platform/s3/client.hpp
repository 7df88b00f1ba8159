// A small S3 client: GetObject signed with Signature Version 4 over the shared HTTP client (TLS verified),
// with the region, endpoint and credentials of a Config. Safe for concurrent use.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/s3/config.hpp"

namespace platform::s3 {

// An error answer of S3: its HTTP status and the code and message of its XML body.
struct ServiceError : ErrorDetail {
  unsigned status = 0;
  std::string code;  // "NoSuchKey", "AccessDenied", "SignatureDoesNotMatch", ...
  std::string message;
};

// The text of an element of an S3 XML error body ("Code", "Message"), empty when absent.
std::string xmlElement(std::string_view body, std::string_view name);

struct ClientOptions {
  std::chrono::milliseconds timeout{10'000};  // the whole call, connection included
  size_t maxObjectBytes = 10 * 1024 * 1024;   // larger objects are refused (they are held in memory)
};

class Client {
 public:
  Client(Config config, std::shared_ptr<httpclient::Client> http, ClientOptions options = {});

  // The whole object. An error answer gives errc::service_error with a ServiceError detail, its text
  // naming the S3 code; an object over maxObjectBytes gives httpclient's body_too_large.
  boost::asio::awaitable<Result<std::string>> getObject(const Context& ctx, std::string bucket,
                                                        std::string key);

  const Config& config() const { return config_; }

 private:
  Config config_;
  std::shared_ptr<httpclient::Client> http_;
  ClientOptions options_;
};

}  // namespace platform::s3
