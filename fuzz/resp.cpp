// The Redis reply parser: a stream of server bytes, fed whole and then again in small chunks, must give
// the same replies and the same verdict either way, within its limits.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/redis/resp.hpp"

using platform::redis::Parser;
using platform::redis::ParserLimits;
using platform::redis::Reply;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the chunk size, so splits inside every token are tried.
  size_t chunk = 1 + data[0] % 16;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  ParserLimits limits{64 * 1024, 8};

  std::vector<Reply> whole;
  Parser a(limits);
  bool wholeFailed = static_cast<bool>(a.feed(in, [&](Reply&& r) { whole.push_back(std::move(r)); }));

  std::vector<Reply> pieces;
  Parser b(limits);
  bool piecesFailed = false;
  for (size_t i = 0; i < in.size() && !piecesFailed; i += chunk)
    piecesFailed =
        static_cast<bool>(b.feed(in.substr(i, chunk), [&](Reply&& r) { pieces.push_back(std::move(r)); }));

  if (wholeFailed != piecesFailed) __builtin_trap();
  if (whole != pieces) __builtin_trap();
  return 0;
}
