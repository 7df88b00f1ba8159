// What the fuzz targets share: a log handler that checks every record it is given, and the trap that
// turns a broken invariant into a crash libFuzzer keeps.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/parse.hpp>

#include "platform/log/json_handler.hpp"
#include "platform/log/log.hpp"
#include "platform/log/sink.hpp"

namespace fuzzsupport {

// A broken invariant: says which, then aborts so libFuzzer saves the input.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  __builtin_trap();
}
#define FUZZ_CHECK(cond)                     \
  do {                                       \
    if (!(cond)) ::fuzzsupport::fail(#cond); \
  } while (0)

// Records are written as they are in production, but kept off the terminal; each line must stay one
// JSON object whatever bytes the input put into its attributes.
class CheckingSink final : public platform::log::Sink {
 public:
  explicit CheckingSink(std::string secret) : secret_(std::move(secret)) {}
  platform::Error write(std::string_view lines) override {
    if (!secret_.empty()) FUZZ_CHECK(lines.find(secret_) == std::string_view::npos);
    while (!lines.empty()) {
      size_t nl = lines.find('\n');
      FUZZ_CHECK(nl != std::string_view::npos);
      boost::system::error_code ec;
      auto v = boost::json::parse(lines.substr(0, nl), ec);
      FUZZ_CHECK(!ec && v.is_object());
      lines.remove_prefix(nl + 1);
    }
    return {};
  }

 private:
  std::string secret_;  // a text no record may hold
};

inline void installCheckingLog(std::string secret = {}) {
  static const bool once = [&] {
    platform::log::setDefault(std::make_shared<platform::log::JsonHandler>(
        std::make_shared<CheckingSink>(secret),
        platform::log::JsonHandlerOptions{platform::log::Level::Debug, true}));
    return true;
  }();
  (void)once;
}

}  // namespace fuzzsupport
