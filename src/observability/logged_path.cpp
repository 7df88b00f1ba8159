#include "observability/logged_path.hpp"

#include <array>

namespace observability {

namespace {

// Route parameters whose values are credentials (the signup token is one).
constexpr std::array<std::string_view, 1> kSecretParams{"token"};

bool secretParam(std::string_view segment) {
  if (segment.empty() || segment.front() != ':') return false;
  for (auto name : kSecretParams)
    if (segment.substr(1) == name) return true;
  return false;
}

// The next "/"-separated segment of s (after its leading "/"), as the router splits a path.
std::string_view nextSegment(std::string_view& s) {
  size_t slash = s.find('/');
  std::string_view seg = s.substr(0, slash);
  s = slash == std::string_view::npos ? std::string_view{} : s.substr(slash + 1);
  return seg;
}

}  // namespace

std::string loggedPath(std::string_view path, std::string_view route) {
  if (route.find(':') == std::string_view::npos || path.empty() || path.front() != '/' ||
      route.front() != '/')
    return std::string(path);
  std::string out;
  out.reserve(path.size());
  std::string_view p = path.substr(1), r = route.substr(1);
  bool masked = false;
  for (;;) {
    bool last = p.find('/') == std::string_view::npos;
    if (last != (r.find('/') == std::string_view::npos)) return std::string(path);  // not aligned
    std::string_view seg = nextSegment(p);
    std::string_view tmpl = nextSegment(r);
    out += '/';
    if (secretParam(tmpl)) {
      out += "***";
      masked = true;
    } else {
      out += seg;
    }
    if (last) break;
  }
  return masked ? out : std::string(path);
}

}  // namespace observability
