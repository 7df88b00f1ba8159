/*
 * Downloads objects from one S3 bucket through a client shared by the whole process. The first
 * caller loads the configuration and creates the client; later callers reuse it. Each download
 * runs as its own coroutine, detached from the deadline and cancellation of the request that asked
 * for it.
 */
#include "AWSHelper/awsHelper.hpp"

#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "observability/tracing/tracing.hpp"
#include "platform/core/blocking.hpp"
#include "platform/httpclient/client.hpp"

namespace AWSHelper {
namespace asio = boost::asio;
namespace s3 = platform::s3;
using platform::Context;
using platform::Result;

namespace {

std::mutex mu;
std::shared_ptr<s3::Client> client;

std::shared_ptr<platform::httpclient::Client> httpClient() {
  // Built once, on first use, with the S3 client's default time and size limits; ResetS3Client
  // leaves it in place.
  static const auto http = [] {
    platform::httpclient::Options o;
    o.timeout = s3::ClientOptions{}.timeout;
    o.maxBodyBytes = s3::ClientOptions{}.maxObjectBytes;
    o.observer = observability::tracing::ClientObserver("s3");
    o.maxInFlight = platform::httpclient::maxInFlightSetting(S3_MAX_IN_FLIGHT_ENV, S3_DEFAULT_MAX_IN_FLIGHT);
    o.name = "S3";
    return std::make_shared<platform::httpclient::Client>(o);
  }();
  return http;
}

// Runs with its own copies: the request that asked may be gone before it ends.
asio::awaitable<Result<std::string>> fetch(std::shared_ptr<s3::Client> c, Context ctx, std::string key) {
  co_return co_await c->getObject(ctx, std::string(BUCKET), std::move(key));
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<s3::Client>>> GetS3Client() {
  using R = Result<std::shared_ptr<s3::Client>>;
  {
    // The lock ends with this block: holding a mutex across co_await could release it on another
    // thread.
    std::lock_guard lock(mu);
    if (client) co_return R{client, {}};
  }
  // The shared files are read on the blocking pool, not on an I/O thread.
  auto load = [] { return s3::loadDefaultConfig(s3::processEnvironment(), httpClient()); };
  auto [cfg, err] = co_await platform::runBlocking(load);
  // A failure is not remembered, so the next call loads the configuration again.
  if (err) co_return R{nullptr, err};
  std::lock_guard lock(mu);
  // Checked again because several first callers may load at once; the first to get here sets the
  // client and the others use it.
  if (!client) client = std::make_shared<s3::Client>(std::move(cfg), httpClient());
  co_return R{client, {}};
}

asio::awaitable<Result<std::string>> DownloadFileFromS3(const Context& ctx, std::string key) {
  using R = Result<std::string>;
  if (key.empty()) co_return R{{}, platform::Error(s3::make_error_code(s3::errc::empty_key))};
  auto [c, err] = co_await GetS3Client();
  if (err) co_return R{{}, err};
  Context detached = ctx;  // same trace, no deadline of the request's: the S3 client bounds the call
  detached.deadline.reset();
  auto ex = co_await asio::this_coro::executor;
  // The empty slot keeps a cancellation of the caller from reaching the fetch.
  auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  auto task = fetch(std::move(c), std::move(detached), std::move(key));
  co_return co_await asio::co_spawn(ex, std::move(task), token);
}

namespace testing {
// Downloads already running keep their own reference to the old client.
void ResetS3Client() {
  std::lock_guard lock(mu);
  client.reset();
}
}  // namespace testing

}  // namespace AWSHelper
