/*
 * Serves the homepage and its logo to the signed-in client. Both handlers first find the food bank
 * through clientFoodbank, so its ID comes from the client and not from a request parameter, and
 * then load the homepage. One adds the news and answers with JSON; the other uses the image path
 * to fetch the logo's bytes.
 */
#include "AWSHelper/awsHelper.hpp"
#include "foodbankClient/foodbankClient.hpp"
#include "foodbankHomepage/foodbankHomepage.hpp"
#include "platform/log/log.hpp"

namespace foodbankHomepage {
namespace log = platform::log;
namespace http = platform::http;

namespace {

// The signed-in client's food bank, or none after the answer has been set.
boost::asio::awaitable<std::optional<int64_t>> clientFoodbank(http::Exchange& x) {
  foodbankClient::ClientPtr client = foodbankClient::GetClientFromRequest(x);
  if (!client) {
    log::printf("Error getting client from request. Aborting\n");
    x.status(400);
    co_return std::nullopt;
  }
  auto [id, err] = co_await client->GetFoodbankID(x.ctx);
  if (err) {
    log::printf("Error getting foodbank id for client. Error {}\n", err);
    x.status(500);
    co_return std::nullopt;
  }
  co_return id;
}

}  // namespace

boost::asio::awaitable<void> GetFoodbankHomepage_HTTP(http::Exchange& x) {
  auto id = co_await clientFoodbank(x);
  // The helper has already set the status, so nothing more may be answered here.
  if (!id) co_return;
  auto [hp, err] = co_await GetHomepage(x.ctx, *id);
  if (err) {
    log::printf("Error getting homepage. Error {}\n", err);
    x.status(500);
    co_return;
  }
  // Failing to read the news fails the whole page; a list that does not exist is no failure and
  // gives an empty one.
  if (auto updErr = co_await hp.LoadUpdates(x.ctx)) {
    log::printf("Error getting homepage updates. Error {}\n", updErr);
    x.status(500);
    co_return;
  }
  x.json(200, hp.toJSON());
}

boost::asio::awaitable<void> GetHomepageLogo_HTTP(http::Exchange& x) {
  auto id = co_await clientFoodbank(x);
  if (!id) co_return;
  auto [hp, err] = co_await GetHomepage(x.ctx, *id);
  if (err) {
    log::printf("Error getting homepage. Error {}\n", err);
    x.status(500);
    co_return;
  }
  // The object key comes from the homepage row, so the request has no say in which object is read.
  auto [bytes, s3Err] = co_await AWSHelper::DownloadFileFromS3(x.ctx, hp.ImagePath);
  if (s3Err) {
    log::printf("Error downloading image from s3. Error {}\n", s3Err);
    x.status(500);
    co_return;
  }
  x.data(200, "image/png", std::move(bytes));
}

}  // namespace foodbankHomepage
