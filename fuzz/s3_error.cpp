// The XML body of an S3 error answer: the code and message read from it are what lies between their tags.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/s3/client.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  for (const char* name : {"Code", "Message", "RequestId"}) {
    std::string v = platform::s3::xmlElement(body, name);
    if (!v.empty()) {
      FUZZ_CHECK(body.find(std::string("<") + name + ">" + v + "</" + name + ">") != std::string_view::npos);
      FUZZ_CHECK(v.find(std::string("</") + name + ">") == std::string::npos);
    }
  }
  return 0;
}
