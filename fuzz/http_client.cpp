// What another service answers, read by the HTTP client: status line, headers, chunked or sized or
// close-delimited bodies, interim answers, under each way a caller asks for the body. Any bytes give a
// Response or an error, within the caller's body limit and the call's deadline.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio.hpp>

#include "peer.hpp"
#include "platform/httpclient/client.hpp"
#include "support.hpp"

namespace asio = boost::asio;
namespace httpclient = platform::httpclient;

namespace {

httpclient::Options options() {
  httpclient::Options o;
  o.maxIdle = 0;  // each input on its own connection
  o.timeout = std::chrono::milliseconds(2000);
  o.maxBodyBytes = 4096;
  return o;
}

struct Fixture {
  asio::io_context ioc{1};
  fuzzsupport::ScriptedPeer peer{ioc};
  httpclient::Client client{options()};
  Fixture() { fuzzsupport::installCheckingLog(); }
};

asio::awaitable<void> call(httpclient::Client& client, uint16_t port, uint8_t mode,
                           platform::Result<httpclient::Response>& out, bool& done) {
  httpclient::Request req;
  req.method = (mode & 4) ? "POST" : "GET";
  if (mode & 4) req.body = "response=token&secret=s";
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/internal/api?x=1";
  switch (mode & 3) {
    case 1:
      req.readBody = [](unsigned) { return httpclient::ReadBody::prefix(100); };
      break;
    case 2:
      req.readBody = [](unsigned status) {
        return status == 200 ? httpclient::ReadBody::whole(1000) : httpclient::ReadBody::none();
      };
      break;
    default:
      break;
  }
  out = co_await client.send(platform::Context::background(), std::move(req));
  done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* f = new Fixture;
  if (size == 0) return 0;
  uint8_t mode = data[0];
  std::string answer(reinterpret_cast<const char*>(data) + 1, size - 1);
  f->peer.start(fuzzsupport::answerWith(answer));
  platform::Result<httpclient::Response> result;
  bool done = false;
  asio::co_spawn(f->ioc, call(f->client, f->peer.port(), mode, result, done), asio::detached);
  while (!done) f->ioc.run_one();
  f->peer.stop();
  f->ioc.poll();
  f->ioc.restart();

  if (!result.err) {
    const auto& res = result.value;
    FUZZ_CHECK(res.status <= 999);  // three digits, whatever they say
    size_t limit = (mode & 3) == 1 ? 100 : (mode & 3) == 2 ? (res.status == 200 ? 1000 : 0) : 4096;
    FUZZ_CHECK(res.body.size() <= limit);
    FUZZ_CHECK(answer.find(std::to_string(res.status)) != std::string::npos);
  }
  return 0;
}
