// Request bodies read into records: every record the routes bind (signup, verification, recovery,
// reset) and the pass-through bodies of the cart, appointment and guest routes. Whatever the bytes, a
// record binds or gives a "json: ..." error, and a pass-through body written back reads the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "foodbankClient/signup.hpp"
#include "monoclient/raw.hpp"
#include "platform/json/read.hpp"
#include "support.hpp"

namespace {

template <class R>
void expectBindsOrSaysWhy(const R& result) {
  const auto& err = result.err;
  if (err) FUZZ_CHECK(!err.message().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);

  expectBindsOrSaysWhy(foodbankClient::bindEmailVerificationObject(body));
  expectBindsOrSaysWhy(foodbankClient::bindFoodbankClient(body));
  expectBindsOrSaysWhy(foodbankClient::bindPasswordResetRequest(body));

  // every kind of field, including the ones only some records have
  std::string s;
  int64_t i = 0;
  bool b = false;
  for (auto keys : {platform::json::KeyMatch::exact, platform::json::KeyMatch::anyCase}) {
    platform::json::Fields fields(keys);
    fields.field("email", s).field("id", i).field("enabled", b).field("", s);
    platform::Error err = platform::json::readBody(body, fields);
    if (err) FUZZ_CHECK(err.message().starts_with("json: "));
  }

  auto [raw, err] = monoclient::Raw::ParseBody(body);
  if (err) return 0;
  std::string text = raw.toJSON();
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  FUZZ_CHECK(!ec && v.is_object());
  auto [again, err2] = monoclient::Raw::Parse(text);
  FUZZ_CHECK(!err2);
  FUZZ_CHECK(again.members() == raw.members());
  FUZZ_CHECK(again.toJSON() == text);
  for (const auto& [key, value] : raw.members()) {
    std::string str;
    int64_t num = 0;
    bool flag = false;
    for (platform::Error err : {raw.read(platform::json::Fields().field(key, str)),
                                raw.read(platform::json::Fields().field(key, num)),
                                raw.read(platform::json::Fields().field(key, flag))})
      if (err) FUZZ_CHECK(err.message().starts_with("json: "));
  }
  return 0;
}
