#include "foodbankClient/signup.hpp"

#include <fmt/format.h>

#include "larderlyGlobal/genericHelpers.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/json/bind.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"
#include "platform/mailbox/mailbox.hpp"
#include "platform/text/unicode.hpp"
#include "redis/redis.hpp"

namespace foodbankClient {
namespace log = platform::log;
using platform::Context;
using platform::Error;
using platform::Result;

namespace {

class SignupCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "foodbankClient.signup"; }
  std::string message(int) const override { return "email verification already in progress"; }
};
const SignupCategory& signupCategory() {
  static const SignupCategory c;
  return c;
}
const boost::system::error_code kInProgress(1, signupCategory());

}  // namespace

boost::json::value jsonString(std::string_view s) {
  boost::json::value v;
  v.emplace_string() = s;
  return v;
}

std::string SignupDetails::toJSON() const {
  std::string out;
  platform::json::Writer w(out);
  w.beginObject();
  if (!LastName.empty()) w.field("last_name", LastName);
  w.field("foodbank_name", FoodbankName).endObject();
  return out;
}

Result<EmailVerificationObject> bindEmailVerificationObject(std::string_view body) {
  EmailVerificationObject o;
  platform::json::Binder b(body);
  b.field("email", o.Email).field("code", o.Code);
  return {std::move(o), b.error()};
}

Result<FoodbankClient> bindFoodbankClient(std::string_view body) {
  FoodbankClient c;
  platform::json::Binder b(body);
  b.field("id", c.ID)
      .field("first_name", c.FirstName)
      .field("last_name", c.LastName)
      .field("family_id", c.FamilyID)
      .field("user_name", c.Username)
      .field("email", c.Email)
      .field("email_alerts", c.EmailAlerts)
      .field("email_verification_code", c.EmailVerificationCode)
      .field("password", c.Password)
      .field("token", c.Token);
  return {std::move(c), b.error()};
}

Error emailVerificationInProgress(std::string token, std::string email) {
  std::string text = fmt::format("email verification already in porgress for {}", email);
  ErrEmailVerificationInProgress detail;
  detail.Token = std::move(token);
  detail.Email = std::move(email);
  return Error::withDetail(kInProgress, std::move(text), std::move(detail));
}

bool IsEmailVerificationInProgress(const Error& err) {
  return err.detail<ErrEmailVerificationInProgress>() != nullptr;
}

std::string signupTokenKey(std::string_view token) {
  return fmt::format("foodbank:client:signupTokens:{}", token);
}
std::string emailVerificationKey(std::string_view address) {
  return fmt::format("foodbank:client:emailVerification:{}", address);
}
std::string emailVerificationAttemptsKey(std::string_view address) {
  return fmt::format("foodbank:client:emailVerificationAttempts:{}", address);
}
std::string emailVerificationReverseKey(std::string_view address) {
  return fmt::format("foodbank:client:emailVerificationReverse:{}", address);
}

boost::asio::awaitable<Result<family::Family>> ValidateClientSignupToken(const Context& ctx,
                                                                         std::string token) {
  using R = Result<family::Family>;
  auto [familyID, err] = co_await redis::RedisGetObject<int64_t>(ctx, signupTokenKey(token));
  if (err) co_return R{{}, err};
  auto [household, famErr] = co_await family::GetFamilyByID_DB(ctx, familyID);
  if (famErr) co_return R{{}, famErr};
  Error loadErr = co_await household.LoadMembers(ctx);
  co_return R{std::move(household), loadErr};
}

boost::asio::awaitable<Result<std::string>> CheckIfTokenExistsForEmail(const Context& ctx,
                                                                       std::string address) {
  co_return co_await redis::RedisGetObject<std::string>(ctx, emailVerificationReverseKey(address));
}

Result<std::string> newEmailVerificationCode() {
  auto [n, err] = platform::crypto::randomBelow(1'000'000);
  if (err) return {{}, err};
  return {fmt::format("{:0{}d}", n, larderlyGlobal::CLIENT_EMAIL_VERIFY_CODE_DIGITS), {}};
}

std::string hashVerificationCode(std::string_view address, std::string_view code) {
  std::string data;
  data.reserve(address.size() + 1 + code.size());
  data.append(address);
  data.push_back('\0');
  data.append(code);
  return platform::crypto::sha256Hex(data);
}

boost::asio::awaitable<Result<std::string>> CreateAndSaveEmailVerificationToken(const Context& ctx,
                                                                                std::string address) {
  using R = Result<std::string>;
  auto [stored, lockErr] = co_await CheckIfTokenExistsForEmail(ctx, address);
  if (!lockErr) co_return R{stored, emailVerificationInProgress(stored, address)};
  if (!redis::IsNil(lockErr)) co_return R{{}, lockErr};

  auto [code, randErr] = newEmailVerificationCode();
  if (randErr) co_return R{{}, randErr};
  boost::json::value hash = jsonString(hashVerificationCode(address, code));
  if (Error err = co_await redis::RedisInsertObject(ctx, emailVerificationKey(address), hash,
                                                    larderlyGlobal::CLIENT_EMAIL_VERIFY_VALID_PERIOD))
    co_return R{code, err};
  auto [removed, delErr] = co_await redis::RedisDeleteKeys(ctx, emailVerificationAttemptsKey(address));
  if (delErr) co_return R{code, delErr};
  boost::json::value empty = jsonString("");
  Error err = co_await redis::RedisInsertObject(ctx, emailVerificationReverseKey(address), empty,
                                                std::chrono::seconds(60));
  co_return R{code, err};
}

bool isFullVerificationCode(std::string_view code) {
  if (code.size() != static_cast<size_t>(larderlyGlobal::CLIENT_EMAIL_VERIFY_CODE_DIGITS)) return false;
  for (char c : code)
    if (c < '0' || c > '9') return false;
  return true;
}

boost::asio::awaitable<Result<bool>> CheckEmailVerificationCode(const Context& ctx, std::string address,
                                                                std::string code) {
  using R = Result<bool>;
  if (!isFullVerificationCode(code)) co_return R{false, {}};
  auto [stored, err] = co_await redis::RedisGetObject<std::string>(ctx, emailVerificationKey(address));
  if (redis::IsNil(err)) co_return R{false, {}};
  if (err) co_return R{false, err};
  if (platform::crypto::constantTimeEquals(stored, hashVerificationCode(address, code)))
    co_return R{true, {}};

  auto [wrong, countErr] = co_await redis::RedisIncrementAndGetKey(
      ctx, emailVerificationAttemptsKey(address), larderlyGlobal::CLIENT_EMAIL_VERIFY_VALID_PERIOD);
  if (countErr) co_return R{false, countErr};
  if (wrong >= larderlyGlobal::CLIENT_EMAIL_VERIFY_MAX_WRONG) {
    log::printf("Email verification code deleted after {} wrong guesses\n", wrong);
    auto [removed, delErr] = co_await redis::RedisDeleteKeys(ctx, emailVerificationKey(address),
                                                             emailVerificationAttemptsKey(address));
    if (delErr) co_return R{false, delErr};
  }
  co_return R{false, {}};
}

boost::asio::awaitable<Result<bool>> FoodbankClient::VerifyClientEmail(const Context& ctx) const {
  auto [mailbox, err] = platform::mailbox::Parse(Email);
  if (err) co_return Result<bool>{false, {}};
  co_return co_await CheckEmailVerificationCode(ctx, mailbox.address, EmailVerificationCode);
}

std::string cleanFirstName(std::string_view name) {
  return platform::text::trimSpace(platform::text::toLower(name));
}

}  // namespace foodbankClient
