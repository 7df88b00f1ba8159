/*
 * Fetches one S3 object with a signed GET. getObject() asks the provider for credentials, builds
 * the URL, parses it, signs what the parser returned and sends the request. The signature covers
 * the host, path, date and any session token, so these must be settled before authorization() runs
 * and stay unchanged afterwards. Failures come back in the error half of the Result, and
 * xmlElement() picks the details out of an error answer's body.
 */
#include "platform/s3/client.hpp"

#include <fmt/format.h>

#include "platform/httpclient/client.hpp"
#include "platform/httpclient/url.hpp"

namespace platform::s3 {

namespace {
constexpr std::string_view kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr size_t kErrorBodyBytes = 64 * 1024;
}  // namespace

// A plain text search for the first match, with no entity decoding; a tag with attributes does not
// match. In "<Code>NoSuchKey</Code>" the text runs from 6 to 15.
std::string xmlElement(std::string_view body, std::string_view name) {
  std::string open = fmt::format("<{}>", name);
  std::string close = fmt::format("</{}>", name);
  size_t b = body.find(open);
  if (b == std::string_view::npos) return {};
  b += open.size();
  size_t e = body.find(close, b);
  if (e == std::string_view::npos) return {};
  return std::string(body.substr(b, e - b));
}

Client::Client(Config config, std::shared_ptr<httpclient::Client> http, ClientOptions options)
    : config_(std::move(config)), http_(std::move(http)), options_(options) {}

boost::asio::awaitable<Result<std::string>> Client::getObject(const Context& ctx, std::string bucket,
                                                              std::string key) {
  using R = Result<std::string>;
  if (key.empty()) co_return R{{}, Error(make_error_code(errc::empty_key))};
  auto [creds, credErr] = co_await config_.credentials->retrieve(ctx);
  if (credErr) co_return R{{}, credErr};

  // Path-style: endpoint/bucket/key; otherwise the bucket is the first label of the host.
  std::string base = config_.endpoint;
  std::string path = "/" + uriEncode(key, true);
  if (config_.pathStyle) {
    path = "/" + uriEncode(bucket, false) + path;
  } else {
    size_t scheme = base.find("://");
    base.insert(scheme == std::string::npos ? 0 : scheme + 3, bucket + ".");
  }
  std::string url = base + path;
  auto [target, urlErr] = httpclient::parseTarget(url);
  if (urlErr) co_return R{{}, urlErr};

  std::string date = amzDate(std::chrono::system_clock::now());
  SigningInput in;
  in.method = "GET";
  in.canonicalURI = target.requestPath;
  in.headers = {
      {"host", target.hostHeader}, {"x-amz-content-sha256", std::string(kEmptyHash)}, {"x-amz-date", date}};
  if (!creds.sessionToken.empty()) in.headers.emplace_back("x-amz-security-token", creds.sessionToken);
  in.payloadHash = std::string(kEmptyHash);

  httpclient::Request req;
  req.url = url;
  for (const auto& [name, value] : in.headers) {
    // Host is signed but not set here; the other signed headers must go out with exactly the
    // signed values.
    if (name != "host") req.headers.set(name, value);
  }
  req.headers.set("Authorization", authorization(creds, in, config_.region, "s3", date));
  size_t cap = options_.maxObjectBytes;
  req.readBody = [cap](unsigned status) {
    // An error body is read only as a prefix, enough to find its code and message.
    return status == 200 ? httpclient::ReadBody::whole(cap) : httpclient::ReadBody::prefix(kErrorBodyBytes);
  };

  Context bounded = ctx.withDeadline(Context::Clock::now() + options_.timeout);
  // The earlier deadline wins: a caller with 3 seconds left keeps 3, not the default 10.
  if (ctx.deadline && *ctx.deadline < *bounded.deadline) bounded.deadline = ctx.deadline;
  auto [resp, err] = co_await http_->send(bounded, std::move(req));
  if (err) co_return R{{}, err.wrap(fmt::format("s3: GetObject {}/{}", bucket, key))};
  if (resp.status != 200) {
    ServiceError se;
    se.status = resp.status;
    se.code = xmlElement(resp.body, "Code");
    se.message = xmlElement(resp.body, "Message");
    if (se.code.empty()) se.code = fmt::format("HTTP{}", resp.status);
    std::string text = fmt::format("s3: GetObject {}/{}: {} (status {}){}{}", bucket, key, se.code,
                                   resp.status, se.message.empty() ? "" : ": ", se.message);
    co_return R{{}, Error::withDetail(make_error_code(errc::service_error), std::move(text), std::move(se))};
  }
  co_return R{std::move(resp.body), {}};
}

}  // namespace platform::s3
