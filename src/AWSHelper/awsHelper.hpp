// The service's S3 access: the process-wide S3 client, made on first use from the standard configuration
// sources (see platform/s3/config.hpp), and the download of whole objects from the service's bucket.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/s3/client.hpp"

namespace AWSHelper {

inline constexpr std::string_view BUCKET = "larderly";
// S3 calls in flight at once, downloads and credential fetches together (read when the first download
// makes the client); one more fails at once.
inline constexpr const char* S3_MAX_IN_FLIGHT_ENV = "S3_MAX_IN_FLIGHT";
inline constexpr size_t S3_DEFAULT_MAX_IN_FLIGHT = 64;

// The client, made once; a failed configuration load is given back and tried again on the next call.
// Concurrent first calls end up with the same client.
boost::asio::awaitable<platform::Result<std::shared_ptr<platform::s3::Client>>> GetS3Client();

// The whole object of the bucket, held in memory (10 MiB at most; a call takes 10 s at most). Leaving
// the calling request does not cancel it. An empty key is refused without asking S3.
boost::asio::awaitable<platform::Result<std::string>> DownloadFileFromS3(const platform::Context& ctx,
                                                                         std::string key);

namespace testing {
void ResetS3Client();
}

}  // namespace AWSHelper
