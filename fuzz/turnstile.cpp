// The site-verify service's answer to a bot check, as the verifier reads it over the HTTP client: only a
// readable 200 saying success lets a request through; every other answer is a refusal (failed) or the
// service counted as unavailable, and the secret key never reaches a log record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio.hpp>

#include "peer.hpp"
#include "public/turnstile.hpp"
#include "support.hpp"

namespace asio = boost::asio;

namespace {

constexpr const char* kSecret = "0x4AAAAAAAfuzzSecretKey";

struct Fixture {
  asio::io_context ioc{1};
  fuzzsupport::ScriptedPeer peer{ioc};
  Fixture() {
    fuzzsupport::installCheckingLog(kSecret);
    setenv(public_::TURNSTILE_ENABLED_ENV, "true", 1);
    setenv(public_::TURNSTILE_SECRET_KEY_ENV, kSecret, 1);
    std::string origin = "http://127.0.0.1:" + std::to_string(peer.port());
    setenv(public_::TURNSTILE_SITEVERIFY_ORIGIN_ENV, origin.c_str(), 1);
  }
};

asio::awaitable<void> verify(platform::Error& out, bool& done) {
  public_::CloudflareVerifier verifier;  // its own connection pool: each input on a fresh connection
  out = co_await verifier.Verify(platform::Context::background(), "XXXX.DUMMY.TOKEN", "203.0.113.9");
  done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* f = new Fixture;
  // A peer that says the secret itself may have it repeated in an error; the client must not add it.
  if (std::string_view(reinterpret_cast<const char*>(data), size).find(kSecret) != std::string_view::npos)
    return 0;
  std::string answer(reinterpret_cast<const char*>(data), size);
  f->peer.start(fuzzsupport::answerWith(answer));
  platform::Error err;
  bool done = false;
  asio::co_spawn(f->ioc, verify(err, done), asio::detached);
  while (!done) f->ioc.run_one();
  f->peer.stop();
  f->ioc.poll();
  f->ioc.restart();

  if (!err) {
    // passed: the answer was a 200 whose body said success
    FUZZ_CHECK(answer.find("200") != std::string::npos);
    FUZZ_CHECK(answer.find("true") != std::string::npos);
  } else {
    FUZZ_CHECK(err.is(public_::ErrTurnstileFailed.code()) || err.is(public_::ErrTurnstileUnavailable.code()));
  }
  return 0;
}
