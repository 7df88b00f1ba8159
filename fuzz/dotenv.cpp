// .env lines: any text parses into a map, without a crash, and a key never carries the syntax around it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/core/dotenv.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& [key, value] : platform::parseDotEnv(text)) {
    FUZZ_CHECK(!key.empty());
    FUZZ_CHECK(key.find('\n') == std::string::npos);
    FUZZ_CHECK(key.find('=') == std::string::npos);
    (void)value;
  }
  return 0;
}
