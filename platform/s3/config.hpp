// Where an S3 client takes its region, endpoint and credentials from: the standard sources, in the
// standard order.
//
// Region: AWS_REGION, then AWS_DEFAULT_REGION, then the profile's "region" in the shared config file.
// Endpoint: AWS_ENDPOINT_URL_S3, then AWS_ENDPOINT_URL (path-style addressing, for S3-compatible stores);
// otherwise the regional AWS endpoint with the bucket in the host name.
// Credentials, first source that has them:
//   1. the environment: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY (AWS_SESSION_TOKEN when temporary);
//   2. the shared files: the profile AWS_PROFILE (else "default") of AWS_SHARED_CREDENTIALS_FILE (else
//      ~/.aws/credentials), then of AWS_CONFIG_FILE (else ~/.aws/config, sections "[profile name]");
//   3. container credentials: AWS_CONTAINER_CREDENTIALS_RELATIVE_URI (a path on 169.254.170.2) or
//      AWS_CONTAINER_CREDENTIALS_FULL_URI, with AWS_CONTAINER_AUTHORIZATION_TOKEN(_FILE) when set;
//   4. the instance metadata service (IMDSv2 session token first), unless AWS_EC2_METADATA_DISABLED=true;
//      AWS_EC2_METADATA_SERVICE_ENDPOINT moves it.
// Temporary credentials (3 and 4) are fetched when first needed and again five minutes before they
// expire. Secrets never appear in an error text.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/s3/sigv4.hpp"

namespace platform::httpclient {
class Client;
}

namespace platform::s3 {

enum class errc {
  no_region = 1,       // no region in any source
  no_credentials,      // no source holds credentials
  bad_config,          // a named profile that does not exist, an unusable endpoint URL
  credentials_failed,  // the container or metadata service gave no usable credentials
  service_error,       // S3 answered with an error (detail: ServiceError)
  empty_key,           // an object key that is empty
};
const boost::system::error_category& category();
boost::system::error_code make_error_code(errc e);

// An environment lookup: the variable's value, or none when unset. Tests pass their own.
using Getenv = std::function<std::optional<std::string>(const std::string&)>;
Getenv processEnvironment();

// Gives credentials, fetching and caching temporary ones. Safe to share between coroutines.
class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  virtual boost::asio::awaitable<Result<Credentials>> retrieve(const Context& ctx) = 0;
  virtual std::string name() const = 0;
};

struct Config {
  std::string region;
  std::string endpoint;    // scheme://host[:port][/base], no trailing slash
  bool pathStyle = false;  // bucket in the path (set with an endpoint override)
  std::shared_ptr<CredentialsProvider> credentials;
};

// Reads the sources above. Files are read here; nothing goes over the network until credentials are
// first retrieved. The HTTP client is used for the container and metadata services.
Result<Config> loadDefaultConfig(const Getenv& env, std::shared_ptr<httpclient::Client> http);

// Where container credentials are fetched: AWS_CONTAINER_CREDENTIALS_RELATIVE_URI as the path and query
// of a URL on the agent at 169.254.170.2, else AWS_CONTAINER_CREDENTIALS_FULL_URI; none when neither is
// set. The request carries the authorization token, so a relative URI that is no absolute path (or leads
// elsewhere) and a full URI in plain http to anything but a loopback IP address or an agent's address
// (169.254.170.2, 169.254.170.23, fd00:ec2::23), a host name above all, are errc::bad_config.
Result<std::optional<std::string>> containerCredentialsURL(const Getenv& env);

// One profile of an INI-style shared file: its keys, or none when the section is absent.
using Profile = std::vector<std::pair<std::string, std::string>>;
std::optional<Profile> readProfile(std::string_view fileText, std::string_view section);

// "2026-12-15T18:00:00Z" (fractions and offsets accepted) to a time point.
std::optional<std::chrono::system_clock::time_point> parseTimestamp(std::string_view text);

}  // namespace platform::s3

template <>
struct boost::system::is_error_code_enum<platform::s3::errc> : std::true_type {};
