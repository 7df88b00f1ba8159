// AWS Signature Version 4 for requests signed in headers: the canonical request, the string to sign, the
// signing key and the Authorization header. Pure functions of their input, so the published test vectors
// check every step.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::s3 {

struct Credentials {
  std::string accessKeyId;
  std::string secretAccessKey;
  std::string sessionToken;  // temporary credentials only
  // When temporary credentials stop working; none for long-lived keys.
  std::optional<std::chrono::system_clock::time_point> expires;
  std::string source;  // where they came from, for log lines ("environment", "profile default", ...)

  bool complete() const { return !accessKeyId.empty() && !secretAccessKey.empty(); }
};

struct SigningInput {
  std::string method;
  std::string canonicalURI;  // the path as sent, already percent-encoded
  // Query parameters, not encoded; they are encoded and sorted for signing.
  std::vector<std::pair<std::string, std::string>> query;
  // Headers to sign (host and x-amz-date among them); names in any case.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payloadHash;  // hex SHA-256 of the body, or "UNSIGNED-PAYLOAD"
};

// Percent-encoding of everything but A-Z a-z 0-9 - . _ ~ (and '/' when keepSlash), upper-case hex.
std::string uriEncode(std::string_view s, bool keepSlash);

std::string canonicalRequest(const SigningInput& in);
std::string signedHeaders(const SigningInput& in);
// "20150830/us-east-1/service/aws4_request"
std::string credentialScope(std::string_view amzDate, std::string_view region, std::string_view service);
std::string stringToSign(std::string_view amzDate, std::string_view scope, std::string_view canonicalRequest);
// Hex HMAC-SHA256 of the string to sign under the key derived from the secret, date, region and service.
std::string signature(std::string_view secret, std::string_view amzDate, std::string_view region,
                      std::string_view service, std::string_view stringToSign);
// The Authorization header value for the input.
std::string authorization(const Credentials& creds, const SigningInput& in, std::string_view region,
                          std::string_view service, std::string_view amzDate);

// "20150830T123600Z"
std::string amzDate(std::chrono::system_clock::time_point t);
std::string sha256Hex(std::string_view data);

}  // namespace platform::s3
