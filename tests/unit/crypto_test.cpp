// Password hashing and the other crypto helpers.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <optional>
#include <thread>

#include "platform/core/blocking.hpp"
#include "platform/crypto/crypto.hpp"

namespace {
namespace crypto = platform::crypto;

// Exercises password hashing, base64 decoding, digests, random text and comparison against fixed
// values or known formats, and then the pool that takes blocking work off an event loop. The
// hashing tests make a hash at the low cost of 4 and feed it back to bcryptCompare, which returns
// an error, so a false result means that the password matches. The last test runs a coroutine on
// its own io_context and compares the thread ids seen before, during and after the blocking call.
TEST(Bcrypt, HashesInTheStoredFormAndCompares) {
  auto [hash, err] = crypto::bcryptHash("correct horse:battery", 4);
  ASSERT_FALSE(err);
  EXPECT_TRUE(hash.starts_with("$2a$04$")) << hash;
  // The 7 characters of "$2a$04$", 22 of salt and 31 of digest make 60.
  EXPECT_EQ(hash.size(), 60u);
  EXPECT_FALSE(crypto::bcryptCompare(hash, "correct horse:battery"));
  EXPECT_TRUE(
      crypto::bcryptCompare(hash, "correct horse:batterY").is(crypto::Errc::mismatchedHashAndPassword));
  EXPECT_TRUE(crypto::bcryptCompare("not a hash", "x"));
  EXPECT_TRUE(crypto::bcryptCompare("", ""));
  // a hash made elsewhere at cost 10 in the $2a$ form
  EXPECT_FALSE(
      crypto::bcryptCompare("$2a$10$abcdefghijklmnopqrstuumOX3wqKQuHY/PTmnb0O6AUk/AWAuQ1W", "demo-password"));
}

TEST(Bcrypt, RefusesPasswordsLongerThan72Bytes) {
  // bcrypt reads no more than 72 bytes of a password, so without a length check these two would
  // give the same result.
  std::string p72(72, 'a'), p73(73, 'a');
  auto [hash, err] = crypto::bcryptHash(p72, 4);
  ASSERT_FALSE(err);
  EXPECT_TRUE(crypto::bcryptHash(p73, 4).err.is(crypto::Errc::passwordTooLong));
  // the longer password must not pass for the 72-byte one it begins with
  EXPECT_TRUE(crypto::bcryptCompare(hash, p73));
}

// The s suffix builds each string with its full length; a plain literal would be cut at its first
// NUL and the cases would test nothing.
TEST(Bcrypt, RefusesPasswordsHoldingANulByte) {
  using namespace std::string_literals;
  auto [hash, err] = crypto::bcryptHash("secret", 4);
  ASSERT_FALSE(err);
  // crypt would stop at the NUL and take these for "secret"
  for (const std::string& p : {"secret\0"s, "secret\0tail"s, "\0"s}) {
    EXPECT_TRUE(crypto::bcryptHash(p, 4).err.is(crypto::Errc::passwordHasNul));
    EXPECT_TRUE(crypto::bcryptCompare(hash, p).is(crypto::Errc::mismatchedHashAndPassword));
  }
}

TEST(Base64, DecodesOnlyPaddedStandardText) {
  struct Case {
    std::string_view in;
    std::optional<std::string> out;
  };
  // "+/+/" covers the last two letters of the alphabet: 62, 63, 62, 63 as six-bit groups join into
  // the bytes fb ff bf.
  const Case cases[] = {
      {"", ""},
      {"YWYuTgKfxJ7lvWLtt7kcdoH=", "ada:demo-password"},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"+/+/", "\xfb\xff\xbf"},
      {"AA==", std::string(1, '\0')},
      {"YQ", std::nullopt},        // padding left out
      {"YQ=", std::nullopt},       // padding cut short
      {"Y===", std::nullopt},      // three "="
      {"YQ=a", std::nullopt},      // text after the padding
      {"YQ==YWJj", std::nullopt},  // padding inside
      {" YWJj", std::nullopt},     // blanks, which OpenSSL alone would skip
      {"YWJj ", std::nullopt},
      {"YWJ\nYWJj", std::nullopt},
      {"-_-_", std::nullopt},  // URL-safe letters
      {"YW*j", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(crypto::base64Decode(c.in), c.out) << c.in;
}

TEST(Crypto, DigestRandomAndComparison) {
  EXPECT_EQ(crypto::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto a = crypto::randomHex(32), b = crypto::randomHex(32);
  ASSERT_FALSE(a.err);
  // Each of the 32 random bytes becomes two hex digits.
  EXPECT_EQ(a.value.size(), 64u);
  EXPECT_NE(a.value, b.value);
  EXPECT_EQ(a.value.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto uuid = crypto::uuidV4().value;
  ASSERT_EQ(uuid.size(), 36u);
  // Position 14 holds the UUID's version. Position 19 holds the variant, whose top two bits are
  // 10, which leaves 8, 9, a or b.
  EXPECT_EQ(uuid[14], '4');
  EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos);
  for (size_t i = 0; i < uuid.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    EXPECT_EQ(dash, uuid[i] == '-') << uuid;
    if (!dash) {
      EXPECT_NE(std::string("0123456789abcdef").find(uuid[i]), std::string::npos) << uuid;
    }
  }
  EXPECT_TRUE(crypto::constantTimeEquals("same", "same"));
  EXPECT_FALSE(crypto::constantTimeEquals("same", "sama"));
  EXPECT_FALSE(crypto::constantTimeEquals("same", "same!"));
}

TEST(BlockingPool, RunsOffTheCallerAndResumesOnIt) {
  boost::asio::io_context io;
  std::thread::id caller, worker, resumed;
  int value = 0;
  // co_spawn only queues the coroutine; it runs inside io.run() below, on this thread. The lambdas
  // capture locals by reference, so these must outlive that run.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        caller = std::this_thread::get_id();
        auto work = [&] {
          worker = std::this_thread::get_id();
          return 42;
        };
        value = co_await platform::runBlocking(work);
        resumed = std::this_thread::get_id();
        auto fail = []() -> int { throw std::runtime_error("x"); };
        // An exception thrown on the worker has to reach the awaiting coroutine instead of ending
        // the pool's thread.
        EXPECT_THROW(co_await platform::runBlocking(fail), std::runtime_error);
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(value, 42);
  EXPECT_NE(worker, caller);
  EXPECT_EQ(resumed, caller);
}

}  // namespace
