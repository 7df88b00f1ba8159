/*
 * Splits and decodes a received request for handlers to read, and gathers their answer in a
 * response that is held here, not sent. The constructor splits and decodes the target once, while
 * the query and cookie lookups parse their text again on each call. Once bindRoute() has supplied
 * a route, its parameters and a chain, next() passes the exchange from one handler to the
 * following one by a shared index. The first status set wins, but body text from later calls is
 * appended.
 */
#include "platform/http/exchange.hpp"

#include <stdexcept>

#include <fmt/format.h>
#include <boost/asio/use_awaitable.hpp>

namespace platform::http {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass, so what an escape produces is not decoded again: "%2541" becomes
// "%41", not "A".
std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: in "a%4" the "%" is at 1, and 1 + 2 reaches the size
      // of 3, so the text is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%2F" hi is 2 and lo is 15, and 2 << 4 | 15 gives 47, the code of '/'.
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// The views point into the text given to splitTarget, so a Target must not outlive that text.
struct Target {
  std::string_view path, query;
  bool valid = true;
};

// "/p?q#f" and "http://host/p?q" -> the path and the query, undecoded.
Target splitTarget(std::string_view target) {
  Target t;
  if (!target.starts_with('/')) {
    size_t scheme = target.find("://");
    if (scheme != std::string_view::npos) {
      size_t slash = target.find('/', scheme + 3);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    } else {
      t.valid = false;
    }
  }
  // The fragment is cut first because a "?" behind the "#" belongs to it: "/p#a?b" has no query.
  size_t hash = target.find('#');
  if (hash != std::string_view::npos) target = target.substr(0, hash);
  size_t q = target.find('?');
  if (q != std::string_view::npos) {
    t.query = target.substr(q + 1);
    target = target.substr(0, q);
  }
  t.path = target;
  return t;
}

void checkHeader(std::string_view name, std::string_view value) {
  if (!safeHeaderText(name) || !safeHeaderText(value))
    throw std::invalid_argument(
        fmt::format("header {:?} refused: CR, LF or NUL in its name or value", std::string(name)));
}

}  // namespace

bool safeHeaderText(std::string_view s) {
  // a plain loop: find_first_of searches the three-byte set once for every byte of the text
  for (char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

std::optional<std::string> queryUnescape(std::string_view s) {
  return unescape(s, true);
}
std::optional<std::string> pathUnescape(std::string_view s) {
  return unescape(s, false);
}

Exchange::Exchange(Request request, boost::asio::ip::address peer)
    : request_(std::move(request)), peer_(std::move(peer)) {
  // absolute-form targets ("http://host/path") are read for their path
  Target target = splitTarget(request_.target());
  validTarget_ = target.valid;
  rawQuery_ = std::string(target.query);
  auto decoded = pathUnescape(target.path);
  // A malformed escape does not stop construction: path_ then keeps the encoded text, and
  // validTarget() is what tells the two cases apart.
  if (!decoded) validTarget_ = false;
  path_ = decoded ? std::move(*decoded) : std::string(target.path);
  response_.version(request_.version());
  response_.result(bhttp::status::ok);
}

// Splits the target again on each call, and the view usually points into request_, so it must not
// be kept across a change of the target. path_ and rawQuery_ keep what the constructor read.
std::string_view Exchange::rawPath() const {
  return splitTarget(request_.target()).path;
}

std::string_view Exchange::header(std::string_view name) const {
  auto it = request_.find(name);
  return it == request_.end() ? std::string_view{} : std::string_view(it->value());
}

std::optional<std::string> Exchange::query(std::string_view key) const {
  std::string_view rest = rawQuery_;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    // A piece holding ';' is skipped whole: "a=1;b=2&a=3" gives "3" for "a".
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    size_t eq = piece.find('=');
    auto name = queryUnescape(piece.substr(0, eq));
    if (!name || *name != key) continue;
    auto value = queryUnescape(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
    // A value with a malformed escape does not end the search: "a=%zz&a=1" gives "1".
    if (value) return value;
  }
  return std::nullopt;
}

std::string_view Exchange::param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

std::optional<std::string> Exchange::cookie(std::string_view name) const {
  // Beast keeps fields of the same name next to each other, so the loop can stop at the first
  // other name.
  for (auto it = request_.find(bhttp::field::cookie);
       it != request_.end() && it->name() == bhttp::field::cookie; ++it) {
    std::string_view rest = it->value();
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      // The size test keeps a lone quote from counting as both the opening and the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

void Exchange::status(unsigned code) {
  // A later code is ignored without an error; discardAnswer() clears the flag and lets a new one
  // be set.
  if (written_) return;
  response_.result(code);
  written_ = true;
}

void Exchange::setHeader(std::string_view name, std::string_view value) {
  checkHeader(name, value);
  response_.set(name, value);
}
void Exchange::addHeader(std::string_view name, std::string_view value) {
  checkHeader(name, value);
  response_.insert(name, value);
}

void Exchange::discardAnswer() {
  response_ = Response{};
  response_.version(request_.version());
  response_.result(bhttp::status::ok);
  written_ = false;
}

void Exchange::text(unsigned code, std::string_view body, std::string_view contentType) {
  status(code);
  // A content type set earlier is kept here, whereas data() replaces it.
  if (response_.find(bhttp::field::content_type) == response_.end())
    response_.set(bhttp::field::content_type, contentType);
  response_.body().append(body);
}

void Exchange::json(unsigned code, std::string body) {
  data(code, "application/json; charset=utf-8", std::move(body));
}

void Exchange::data(unsigned code, std::string_view contentType, std::string body) {
  status(code);
  response_.set(bhttp::field::content_type, contentType);
  if (response_.body().empty()) {
    response_.body() = std::move(body);
  } else {
    response_.body().append(body);
  }
}

namespace {
boost::asio::awaitable<void> endOfChain() {
  co_return;
}
}  // namespace

// The next handler's own awaitable, not one wrapped in a coroutine of this function: every layer of
// middleware would otherwise cost a frame more.
boost::asio::awaitable<void> Exchange::next() {
  if (chain_ == nullptr || index_ >= chain_->size()) return endOfChain();
  // The index moves on before the call, so a next() inside h reaches the following handler and not
  // h again. h refers into the chain, which must therefore outlive the awaitable.
  const HandlerFunc& h = (*chain_)[index_++];
  return h(*this);
}

// The chain is borrowed, not copied, and must live until it has run. Resetting the index makes a
// newly bound chain start at its first handler.
void Exchange::bindRoute(std::string route, std::vector<std::pair<std::string, std::string>> params,
                         const Chain* chain) {
  route_ = std::move(route);
  params_ = std::move(params);
  chain_ = chain;
  index_ = 0;
}

}  // namespace platform::http
