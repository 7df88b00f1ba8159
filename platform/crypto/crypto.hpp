// Password hashing (bcrypt in the $2a$ form), SHA-256, secure random bytes and constant-time comparison.
// bcrypt is slow on purpose: call it through runBlocking, never on an I/O thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.hpp"

namespace platform::crypto {

inline constexpr size_t kBcryptMaxPasswordBytes = 72;

// "$2a$<cost>$..." for the password. A password longer than 72 bytes, or holding a NUL byte, is refused:
// bcrypt would look at its first 72 bytes only, or stop at the NUL, and two such passwords would share a
// hash.
Result<std::string> bcryptHash(std::string_view password, int cost = 10);
// No error when the password matches the hash; "mismatched hash and password" when it does not, and for
// every password bcryptHash refuses.
Error bcryptCompare(std::string_view hash, std::string_view password);

std::string sha256Hex(std::string_view data);
// n bytes from the operating system's secure random source, as 2n lower-case hex digits.
Result<std::string> randomHex(size_t bytes);
// A number drawn uniformly from [0, n) with the secure random source (n > 0).
Result<uint64_t> randomBelow(uint64_t n);
// A random (version 4) UUID in its 36-character text form.
Result<std::string> uuidV4();
bool constantTimeEquals(std::string_view a, std::string_view b);

// Standard base64 (RFC 4648 alphabet) with its padding and nothing else: no blanks, no line breaks, no
// URL-safe letters, a length that is a multiple of 4, at most two "=" and only at the end. No value for
// anything else.
std::optional<std::string> base64Decode(std::string_view in);

const boost::system::error_category& category();
enum class Errc { mismatchedHashAndPassword = 1, passwordTooLong, hashFailed, randomFailed, passwordHasNul };
boost::system::error_code make_error_code(Errc e);

}  // namespace platform::crypto

template <>
struct boost::system::is_error_code_enum<platform::crypto::Errc> : std::true_type {};
