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
#include "platform/json/bind.hpp"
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
  platform::json::Binder binder(body);
  binder.field("email", s).field("id", i).field("enabled", b).field("", s);
  if (binder.error()) FUZZ_CHECK(binder.error().message().starts_with("json: "));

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
    (void)raw.getString(key, str);
    (void)raw.getInt64(key, num);
    (void)raw.getBool(key, flag);
  }
  return 0;
}
