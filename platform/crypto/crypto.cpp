/*
 * Puts libcrypt's bcrypt and OpenSSL's digest, random source and base64 decoder behind plain
 * values and Error results. Hashing and comparing go through the same password check, so a
 * password that bcryptHash refuses cannot match in bcryptCompare either. The random functions
 * report a failed source as an error and never fall back to a weaker one. The digest context is
 * kept per thread, so concurrent hashing needs no lock.
 */
#include "platform/crypto/crypto.hpp"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

#include "platform/core/error_category.hpp"

namespace platform::crypto {
namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string toHex(const unsigned char* p, size_t n) {
  std::string out(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[p[i] >> 4];
    out[2 * i + 1] = kHex[p[i] & 0xf];
  }
  return out;
}

// crypt takes a terminated text: a NUL would end the password early, and bcrypt reads 72 bytes at most.
Error unhashable(std::string_view password) {
  if (password.size() > kBcryptMaxPasswordBytes) return Error(Errc::passwordTooLong);
  if (password.find('\0') != std::string_view::npos) return Error(Errc::passwordHasNul);
  return {};
}

}  // namespace

const boost::system::error_category& category() {
  // There must be a single instance: categories without an id compare by address, and Error::is
  // depends on that comparison.
  static const ErrorCategory<Errc> c("crypto", "crypto error",
                                     {{Errc::mismatchedHashAndPassword,
                                       "crypto/bcrypt: hashedPassword is not the hash of the given password"},
                                      {Errc::passwordTooLong, "bcrypt: password length exceeds 72 bytes"},
                                      {Errc::hashFailed, "bcrypt: hashing failed"},
                                      {Errc::randomFailed, "crypto/rand: the secure random source failed"},
                                      {Errc::passwordHasNul, "bcrypt: password contains a NUL byte"}});
  return c;
}

boost::system::error_code make_error_code(Errc e) {
  return {static_cast<int>(e), category()};
}

Result<std::string> bcryptHash(std::string_view password, int cost) {
  if (Error err = unhashable(password)) return {{}, err};
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in, libcrypt draws the salt from the system's source. A cost it
  // does not accept makes this call fail.
  if (crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), nullptr, 0, salt, sizeof salt) == nullptr)
    return {{}, Error(Errc::hashFailed)};
  std::string pw(password);  // crypt wants a terminated text
  crypt_data data{};
  const char* hash = crypt_rn(pw.c_str(), salt, &data, sizeof data);
  // A plain memset on a buffer about to be freed may be optimised away; OPENSSL_cleanse is not.
  // Only this copy is wiped, the caller's text stays as it was.
  OPENSSL_cleanse(pw.data(), pw.size());
  // A leading star is libcrypt's failure token and cannot begin a real hash.
  if (hash == nullptr || hash[0] == '*') return {{}, Error(Errc::hashFailed)};
  // hash points into the local data, so the result has to be a copy.
  return {hash, {}};
}

Error bcryptCompare(std::string_view hash, std::string_view password) {
  // Every failure in this function gives the same error, so an unusable password looks like a
  // wrong one.
  if (unhashable(password)) return Error(Errc::mismatchedHashAndPassword);
  // crypt_rn picks its algorithm from the prefix, so this keeps other hash kinds out.
  if (!hash.starts_with("$2")) return Error(Errc::mismatchedHashAndPassword);
  std::string pw(password), setting(hash);
  crypt_data data{};
  // A stored hash begins with its prefix, cost and salt, so it serves as the setting; the right
  // password then reproduces the whole text.
  const char* computed = crypt_rn(pw.c_str(), setting.c_str(), &data, sizeof data);
  OPENSSL_cleanse(pw.data(), pw.size());
  if (computed == nullptr || computed[0] == '*' || !constantTimeEquals(computed, hash))
    return Error(Errc::mismatchedHashAndPassword);
  return {};
}

std::string sha256Hex(std::string_view data) {
  // Every session lookup hashes its token: the algorithm is fetched once and each thread keeps a context,
  // where a one-shot digest fetches and allocates both on every call.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(),
                                                                           &EVP_MD_CTX_free};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // If the fetch, the context or any step fails, the one-shot call digests the data again from the
  // start. A context left half fed does no harm, as the next call initialises it anew.
  if (sha256 == nullptr || !ctx || EVP_DigestInit_ex2(ctx.get(), sha256, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), md, &len) != 1)
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return toHex(md, len);
}

// Gives two digits per byte, so 16 bytes make 32 characters. The count must fit an int, which is
// what RAND_bytes takes.
Result<std::string> randomHex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(bytes)) != 1) return {{}, Error(Errc::randomFailed)};
  return {toHex(buf.data(), bytes), {}};
}

Result<uint64_t> randomBelow(uint64_t n) {
  if (n == 0) return {0, Error::fromText("crypto: empty range")};
  // Draws above the largest multiple of n are thrown away, so every result is equally likely.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    uint64_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1)
      return {0, Error(Errc::randomFailed)};
    if (v < limit) return {v % n, {}};
  }
}

Result<std::string> uuidV4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return {{}, Error(Errc::randomFailed)};
  // Sets the version to 4 and the variant bits to 10, leaving 122 random bits: 0xff becomes 0x4f
  // in b[6] and 0xbf in b[8].
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  // Filled with dashes first, so the loop only has to step over positions 8, 13, 18 and 23.
  std::string text(36, '-');
  size_t at = 0;
  for (size_t i = 0; i < sizeof b; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;  // past a dash
    text[at++] = kHex[b[i] >> 4];
    text[at++] = kHex[b[i] & 0x0f];
  }
  return {std::move(text), {}};
}

// The time taken does not show where two texts differ, but unequal lengths return at once.
bool constantTimeEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string> base64Decode(std::string_view in) {
  // OpenSSL's block decoder skips blanks at either end and takes "=" inside the text; the form is checked
  // here and the decoding left to it.
  if (in.size() % 4 != 0 || in.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
    return std::nullopt;
  size_t pad = 0;
  while (pad < in.size() && in[in.size() - 1 - pad] == '=') ++pad;
  if (pad > 2) return std::nullopt;
  auto alphabet = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  };
  // The padding is outside the checked range, so an equals sign anywhere earlier is refused.
  if (!std::all_of(in.begin(), in.end() - static_cast<std::ptrdiff_t>(pad), alphabet)) return std::nullopt;
  // Each four characters decode to three bytes, with padding read as zero bits. The surplus is cut
  // afterwards: TWE= decodes to three bytes and one is removed, leaving Ma.
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0 || static_cast<size_t>(n) != out.size()) return std::nullopt;
  out.resize(out.size() - pad);
  return out;
}

}  // namespace platform::crypto
