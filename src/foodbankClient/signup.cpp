/*
 * Issues and checks the email verification codes of client signup, binds the request bodies and
 * finds the family behind a signup token. Each address has three Redis keys: the hash of its code,
 * the count of wrong guesses, and a marker that holds off another code for 60 seconds.
 * CreateAndSaveEmailVerificationToken writes the hash, clears the count and sets the marker, in
 * that order, and CheckEmailVerificationCode later judges a guess against the first two in one
 * script. Both sides must build the hash text in the same way, because the script compares it byte
 * for byte.
 */
#include "foodbankClient/signup.hpp"

#include <fmt/format.h>

#include "larderlyGlobal/genericHelpers.hpp"
#include "platform/core/error_category.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/json/read.hpp"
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

// Values start at 1 because an error_code of 0 means success.
enum class SignupErrc { inProgress = 1 };
// The local static is built on first use, so it is ready when kInProgress is initialised below,
// and its errors share one category object.
const boost::system::error_category& signupCategory() {
  static const platform::ErrorCategory<SignupErrc> c(
      "foodbankClient.signup", "signup error",
      {{SignupErrc::inProgress, "email verification already in progress"}});
  return c;
}
const boost::system::error_code kInProgress(static_cast<int>(SignupErrc::inProgress), signupCategory());

}  // namespace

// Makes a string value even for empty text. Hashes are stored and compared in the serialized form
// of this value, quotes included.
boost::json::value jsonString(std::string_view s) {
  boost::json::value v;
  v.emplace_string() = s;
  return v;
}

// An empty last name is left out, while the foodbank name is written even when empty.
std::string SignupDetails::toJSON() const {
  std::string out;
  platform::json::Writer w(out);
  w.beginObject();
  if (!LastName.empty()) w.field("last_name", LastName);
  w.field("foodbank_name", FoodbankName).endObject();
  return out;
}

// The object is returned even when reading failed, so callers must look at the error first. The
// forgotten user name and password routes bind with this too and use only the email.
Result<EmailVerificationObject> bindEmailVerificationObject(std::string_view body) {
  EmailVerificationObject o;
  Error err =
      platform::json::readBody(body, platform::json::Fields().field("email", o.Email).field("code", o.Code));
  return {std::move(o), std::move(err)};
}

// The fields hold what the sender wrote, ids and token included; nothing is compared with the
// database here.
Result<FoodbankClient> bindFoodbankClient(std::string_view body) {
  FoodbankClient c;
  Error err = platform::json::readBody(body, platform::json::Fields()
                                                 .field("id", c.ID)
                                                 .field("first_name", c.FirstName)
                                                 .field("last_name", c.LastName)
                                                 .field("family_id", c.FamilyID)
                                                 .field("user_name", c.Username)
                                                 .field("email", c.Email)
                                                 .field("email_alerts", c.EmailAlerts)
                                                 .field("email_verification_code", c.EmailVerificationCode)
                                                 .field("password", c.Password)
                                                 .field("token", c.Token));
  return {std::move(c), std::move(err)};
}

// The text is formatted before the address is moved into the detail. The detail lets a caller
// recognise this case and read the token and address without parsing the message.
Error emailVerificationInProgress(std::string token, std::string email) {
  std::string text = fmt::format("email verification already in porgress for {}", email);
  ErrEmailVerificationInProgress detail;
  detail.Token = std::move(token);
  detail.Email = std::move(email);
  return Error::withDetail(kInProgress, std::move(text), std::move(detail));
}

// Goes by the type of the attached detail, so an error that carried only the code kInProgress
// would not be recognised.
bool IsEmailVerificationInProgress(const Error& err) {
  return err.detail<ErrEmailVerificationInProgress>() != nullptr;
}

std::string signupTokenKey(std::string_view token) {
  return fmt::format("foodbank:client:signupTokens:{}", token);
}
std::string emailVerificationKey(std::string_view address) {
  return fmt::format("foodbank:client:emailVerification:{{{}}}", address);
}
std::string emailVerificationAttemptsKey(std::string_view address) {
  return fmt::format("foodbank:client:emailVerificationAttempts:{{{}}}", address);
}
// Has no braces because it is used by itself and may lie in any slot.
std::string emailVerificationReverseKey(std::string_view address) {
  return fmt::format("foodbank:client:emailVerificationReverse:{}", address);
}

boost::asio::awaitable<Result<family::Family>> ValidateClientSignupToken(const Context& ctx,
                                                                         std::string token) {
  using R = Result<family::Family>;
  // The key holds the family's id. It is read and not removed, so the same token can be validated
  // again while the key lives.
  auto [familyID, err] = co_await redis::RedisGetObject<int64_t>(ctx, signupTokenKey(token));
  if (err) co_return R{{}, err};
  auto [household, famErr] = co_await family::GetFamilyByID_DB(ctx, familyID);
  if (famErr) co_return R{{}, famErr};
  Error loadErr = co_await household.LoadMembers(ctx);
  // When loading the members fails, the family is returned along with the error and must not be
  // taken as complete.
  co_return R{std::move(household), loadErr};
}

// Callers go by the error: none means the marker still lives, nil means a new code may be made,
// and anything else leaves the question open.
boost::asio::awaitable<Result<std::string>> CheckIfTokenExistsForEmail(const Context& ctx,
                                                                       std::string address) {
  co_return co_await redis::RedisGetObject<std::string>(ctx, emailVerificationReverseKey(address));
}

// Draws from 0 to 999999 and pads with zeros: with six digits, 42 becomes "000042". The bound and
// the digit count must be changed together, or codes could come out longer than
// isFullVerificationCode accepts.
Result<std::string> newEmailVerificationCode() {
  auto [n, err] = platform::crypto::randomBelow(1'000'000);
  if (err) return {{}, err};
  return {fmt::format("{:0{}d}", n, larderlyGlobal::CLIENT_EMAIL_VERIFY_CODE_DIGITS), {}};
}

// With the address in the hash, the same code gives different hashes for two addresses.
std::string hashVerificationCode(std::string_view address, std::string_view code) {
  std::string data;
  data.reserve(address.size() + 1 + code.size());
  data.append(address);
  // The zero byte marks where the address ends; without it "a1" with "23" and "a" with "123" would
  // hash alike.
  data.push_back('\0');
  data.append(code);
  return platform::crypto::sha256Hex(data);
}

boost::asio::awaitable<Result<std::string>> CreateAndSaveEmailVerificationToken(const Context& ctx,
                                                                                std::string address) {
  using R = Result<std::string>;
  auto [stored, lockErr] = co_await CheckIfTokenExistsForEmail(ctx, address);
  // While the marker lives no new code is made, and the error's detail carries the address.
  if (!lockErr) co_return R{stored, emailVerificationInProgress(stored, address)};
  if (!redis::IsNil(lockErr)) co_return R{{}, lockErr};

  auto [code, randErr] = newEmailVerificationCode();
  if (randErr) co_return R{{}, randErr};
  boost::json::value hash = jsonString(hashVerificationCode(address, code));
  // Only the hash is stored; the code itself leaves through the return value. It is returned
  // beside an error as well, so callers must test the error before using it.
  if (Error err = co_await redis::RedisInsertObject(ctx, emailVerificationKey(address), hash,
                                                    larderlyGlobal::CLIENT_EMAIL_VERIFY_VALID_PERIOD))
    co_return R{code, err};
  // Wrong guesses at an earlier code must not burden this one: a count left at the limit would
  // make the script refuse even the right code.
  auto [removed, delErr] = co_await redis::RedisDeleteKeys(ctx, emailVerificationAttemptsKey(address));
  if (delErr) co_return R{code, delErr};
  boost::json::value empty = jsonString("");
  // The marker is set last, so a failure in an earlier step does not block the next request for a
  // minute.
  Error err = co_await redis::RedisInsertObject(ctx, emailVerificationReverseKey(address), empty,
                                                std::chrono::seconds(60));
  co_return R{code, err};
}

// Takes ASCII digits only and the exact length: with six digits "012345" passes, "12345" and
// "+12345" do not.
bool isFullVerificationCode(std::string_view code) {
  if (code.size() != static_cast<size_t>(larderlyGlobal::CLIENT_EMAIL_VERIFY_CODE_DIGITS)) return false;
  for (char c : code)
    if (c < '0' || c > '9') return false;
  return true;
}

namespace {

// One guess, inside Redis, so that no other guess comes between its comparison and its count: a used-up
// code is not compared at all, a wrong guess is counted before the answer goes back, and the guess that
// reaches the limit deletes the code and the count.
// KEYS: the code's hash, the wrong-guess count (one slot). ARGV: the guess's hash as the code key holds it,
// the wrong guesses that end a code, the count's window in seconds.
// Gives {right (0 or 1), wrong guesses counted, code deleted (0 or 1)}; {0, 0, 0} when there is no code.
// (Lua keeps every string interned: the equality test is one pointer comparison, whatever the content.)
constexpr std::string_view kCheckCode = R"lua(
local stored = redis.call('GET', KEYS[1])
if not stored then return {0, 0, 0} end
local limit = tonumber(ARGV[2])
local wrong = tonumber(redis.call('GET', KEYS[2])) or 0
if wrong >= limit then return {0, wrong, 0} end
if stored == ARGV[1] then return {1, wrong, 0} end
wrong = redis.call('INCR', KEYS[2])
if redis.call('TTL', KEYS[2]) < 0 then redis.call('EXPIRE', KEYS[2], ARGV[3]) end
if wrong < limit then return {0, wrong, 0} end
redis.call('DEL', KEYS[1], KEYS[2])
return {0, wrong, 1}
)lua";

// The defaults describe a refused guess, so an outcome that was never filled in does not verify
// anything.
struct GuessOutcome {
  bool right = false;
  int64_t wrong = 0;
  bool deleted = false;
};

// The shape is checked in full before elements are read by index. A reply of another form is an
// error and not a wrong guess, so the two are not confused.
Result<GuessOutcome> readGuessOutcome(const platform::redis::Reply& r) {
  using Type = platform::redis::Reply::Type;
  if (r.type != Type::Array || r.elements.size() != 3)
    return {{}, Error(platform::redis::Errc::protocol, "redis: unexpected reply to the code check")};
  for (const auto& e : r.elements)
    if (e.type != Type::Integer)
      return {{}, Error(platform::redis::Errc::protocol, "redis: unexpected reply to the code check")};
  return {GuessOutcome{r.elements[0].integer == 1, r.elements[1].integer, r.elements[2].integer == 1}, {}};
}

}  // namespace

// False without an error covers malformed, wrong, expired and used-up codes alike; an error means
// that Redis failed or gave an odd reply. A right guess deletes nothing, so the code can be
// checked again until it expires.
boost::asio::awaitable<Result<bool>> CheckEmailVerificationCode(const Context& ctx, std::string address,
                                                                std::string code) {
  using R = Result<bool>;
  // An incomplete code is refused without asking Redis and so does not use up a guess.
  if (!isFullVerificationCode(code)) co_return R{false, {}};
  // The order is fixed by the script: the hash is KEYS[1] and the count KEYS[2].
  std::vector<std::string> keys{emailVerificationKey(address), emailVerificationAttemptsKey(address)};
  // The guess's hash in the form the code key holds it: a JSON string, as a new code is stored.
  std::vector<std::string> args{
      platform::json::serialize(jsonString(hashVerificationCode(address, code))),
      std::to_string(larderlyGlobal::CLIENT_EMAIL_VERIFY_MAX_WRONG),
      std::to_string(redis::expireSeconds(larderlyGlobal::CLIENT_EMAIL_VERIFY_VALID_PERIOD))};
  auto [reply, err] =
      co_await redis::RedisEval(ctx, std::string(kCheckCode), std::move(keys), std::move(args));
  if (err) co_return R{false, err};
  auto [guess, replyErr] = readGuessOutcome(reply);
  if (replyErr) co_return R{false, replyErr};
  // With a limit of 5, the fifth wrong guess gives {0, 5, 1} and is logged; a sixth finds no code
  // and gives {0, 0, 0}.
  if (guess.deleted) log::printf("Email verification code deleted after {} wrong guesses\n", guess.wrong);
  co_return R{guess.right, {}};
}

// An address that does not parse counts as unverified, not as an error. The parsed address is used
// instead of the raw field, and it must equal the one the code was made for, since it is part of
// both the keys and the hash.
boost::asio::awaitable<Result<bool>> FoodbankClient::VerifyClientEmail(const Context& ctx) const {
  auto [mailbox, err] = platform::mailbox::Parse(Email);
  if (err) co_return Result<bool>{false, {}};
  co_return co_await CheckEmailVerificationCode(ctx, mailbox.address, EmailVerificationCode);
}

// The login matches one text against user names and emails, so a user name with "@" could pass for
// someone's address. An empty name is allowed here.
bool isUsernameAllowed(std::string_view username) {
  return username.find('@') == std::string_view::npos;
}

// Lowers the case and trims the ends, so " Ann " and "ann" compare as equal.
std::string cleanFirstName(std::string_view name) {
  return platform::text::trimSpace(platform::text::toLower(name));
}

}  // namespace foodbankClient
