/*
 * Builds the Authorization header value from credentials, a SigningInput, a region, a service and
 * a timestamp. authorization() drives the rest: canonicalRequest() flattens the input to text,
 * stringToSign() puts the hash of that text below the timestamp and scope, and signature() signs
 * the result with a derived key. The header lines and the list of signed names both come from
 * canonicalHeaders(), so they agree in names and order.
 */
#include "platform/s3/sigv4.hpp"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/crypto/crypto.hpp"

namespace platform::s3 {

namespace {

std::string hmac(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  // The digest is raw bytes and may hold zeros, so it is copied by length; signature() feeds it
  // back in as the next key.
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xf];
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Leading and trailing blanks dropped, inner runs of blanks made one space.
std::string trimValue(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // A blank is only noted here and written before the next visible character, so leading and
      // trailing ones vanish: "  a \t b " gives "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Names that differ only in case are merged, values joined in the order given: "X-A: 1" and "x-a:
// 2" become x-a with "1,2". Names are then unique, so the sort is by name alone.
std::vector<std::pair<std::string, std::string>> canonicalHeaders(const SigningInput& in) {
  std::vector<std::pair<std::string, std::string>> hs;
  for (const auto& [name, value] : in.headers) {
    std::string n = lower(name);
    std::string v = trimValue(value);
    auto it = std::find_if(hs.begin(), hs.end(), [&](const auto& h) { return h.first == n; });
    if (it != hs.end()) {
      it->second += "," + v;
    } else {
      hs.emplace_back(std::move(n), std::move(v));
    }
  }
  std::sort(hs.begin(), hs.end());
  return hs;
}

}  // namespace

std::string sha256Hex(std::string_view data) {
  return platform::crypto::sha256Hex(data);
}

std::string uriEncode(std::string_view s, bool keepSlash) {
  std::string out;
  out.reserve(s.size());
  // Works on bytes, not characters: a space gives %20, and a two-byte UTF-8 character gives two
  // escapes.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keepSlash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string signedHeaders(const SigningInput& in) {
  std::string out;
  for (const auto& [name, value] : canonicalHeaders(in)) {
    if (!out.empty()) out += ';';
    out += name;
  }
  return out;
}

std::string canonicalRequest(const SigningInput& in) {
  std::vector<std::pair<std::string, std::string>> query;
  for (const auto& [k, v] : in.query) query.emplace_back(uriEncode(k, false), uriEncode(v, false));
  // Sorted after encoding because the order can change: "a:" becomes "a%3A" and goes before "a0",
  // while unencoded it would go after.
  std::sort(query.begin(), query.end());
  std::string qs;
  for (const auto& [k, v] : query) {
    if (!qs.empty()) qs += '&';
    qs += k + "=" + v;
  }
  std::string headers;
  for (const auto& [name, value] : canonicalHeaders(in)) headers += name + ":" + value + "\n";
  // Each header line already ends in a newline, so the one added here leaves the blank line the
  // format needs before the signed names.
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", in.method, in.canonicalURI.empty() ? "/" : in.canonicalURI, qs,
                     headers, signedHeaders(in), in.payloadHash);
}

std::string credentialScope(std::string_view amzDate, std::string_view region, std::string_view service) {
  return fmt::format("{}/{}/{}/aws4_request", amzDate.substr(0, 8), region, service);
}

std::string stringToSign(std::string_view amzDate, std::string_view scope, std::string_view canonical) {
  return fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amzDate, scope, sha256Hex(canonical));
}

std::string signature(std::string_view secret, std::string_view amzDate, std::string_view region,
                      std::string_view service, std::string_view toSign) {
  // Each HMAC is the key of the next, in the order date, region, service, terminator. These must
  // be the same values as in the credential scope.
  std::string key = hmac("AWS4" + std::string(secret), amzDate.substr(0, 8));
  key = hmac(key, region);
  key = hmac(key, service);
  key = hmac(key, "aws4_request");
  return hex(hmac(key, toSign));
}

std::string authorization(const Credentials& creds, const SigningInput& in, std::string_view region,
                          std::string_view service, std::string_view date) {
  std::string scope = credentialScope(date, region, service);
  std::string toSign = stringToSign(date, scope, canonicalRequest(in));
  // Only the key id and the secret are used from creds; a session token is signed only if
  // in.headers carries it.
  return fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}", creds.accessKeyId,
                     scope, signedHeaders(in),
                     signature(creds.secretAccessKey, date, region, service, toSign));
}

std::string amzDate(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // UTC, as the literal Z in the format promises.
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace platform::s3
