/*
 * Stores handler chains in one tree of path segments per method and runs each request through the
 * chain its path leads to. Registration copies the engine-wide middleware, then the group's, then
 * the handlers into one finished chain, so serving needs no further assembly. serve() settles the
 * client address first, then tries a match, then a redirect to the path with its trailing slash
 * added or removed, and last the not-found chain. Matches point into the tree, so the router must
 * outlive the requests it serves.
 */
#include "platform/http/router.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace platform::http {

// A node without a route is merely a step on the way to longer paths and does not match by itself.
// The transparent comparator lets statics be searched by string_view without building a string.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> param;
  std::string paramName;
  std::optional<std::string> route;
  Chain chain;
};

namespace {

// "/a/b/" -> {"a", "b", ""}; "/" -> {""}
std::vector<std::string_view> segments(std::string_view path) {
  // The empty last segment is kept on purpose: it makes "/a/b/" a different route from "/a/b". The
  // views point into path.
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

using Params = std::vector<std::pair<std::string, std::string>>;

template <class Node>
const Node* find(const Node* node, const std::vector<std::string_view>& segs, size_t i, Params& params) {
  if (i == segs.size()) return node->route ? node : nullptr;
  std::string_view seg = segs[i];
  if (auto it = node->statics.find(seg); it != node->statics.end()) {
    // A static segment that leads nowhere does not end the search. With "/a/b" and "/:x/c"
    // registered, "/a/c" enters "a", finds no "c" there, and comes back to match with x = "a".
    if (const Node* n = find(it->second.get(), segs, i + 1, params)) return n;
  }
  // An empty segment fills no parameter, so "/users/" does not match "/users/:id".
  if (node->param && !seg.empty()) {
    params.emplace_back(node->paramName, std::string(seg));
    if (const Node* n = find(node->param.get(), segs, i + 1, params)) return n;
    // The failed branch takes its value back, so params holds just the values of the path that
    // finally matches.
    params.pop_back();
  }
  return nullptr;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

boost::asio::awaitable<void> answerNotFound(Exchange& x) {
  x.text(404, "404 page not found");
  co_return;
}

}  // namespace

std::string joinPaths(std::string_view base, std::string_view relative) {
  if (relative.empty()) return std::string(base);
  std::string out(base);
  // Dropping one closing slash before adding one keeps the joint single: "/" + "api" gives "/api",
  // and "/api/" + "/cart" gives "/api/cart".
  if (!out.empty() && out.back() == '/') out.pop_back();
  if (relative.front() != '/') out += '/';
  out += relative;
  return out;
}

Router::Router() {
  // This handler must stay last in the chain: use() inserts in front of the last element and needs
  // one to be there.
  notFound_.push_back(answerNotFound);
}
Router::~Router() = default;

void Router::use(HandlerFunc middleware) {
  // Routes copy engine_ when they are registered, so middleware added later misses the existing
  // ones, though it still joins the not-found chain.
  engine_.push_back(middleware);
  notFound_.insert(notFound_.end() - 1, std::move(middleware));
}

void Router::useAlsoOnRefusals(HandlerFunc middleware) {
  refusals_.push_back(middleware);
  use(std::move(middleware));
}

RouteGroup Router::root() {
  return RouteGroup(*this, "/", {});
}

RouteGroup RouteGroup::group(std::string_view relativePath, Chain middleware) const {
  // The parent's middleware is copied, so later groups do not affect each other. Engine-wide
  // middleware is left out here, because handle() puts it in front and it would otherwise run
  // twice.
  Chain all = middleware_;
  all.insert(all.end(), middleware.begin(), middleware.end());
  return RouteGroup(*router_, joinPaths(prefix_, relativePath), std::move(all));
}

void RouteGroup::handle(std::string_view method, std::string_view relativePath, Chain handlers) const {
  Chain chain = router_->engine_;
  chain.insert(chain.end(), middleware_.begin(), middleware_.end());
  chain.insert(chain.end(), handlers.begin(), handlers.end());
  router_->add(method, joinPaths(prefix_, relativePath), std::move(chain));
}

void Router::add(std::string_view method, const std::string& path, Chain chain) {
  if (path.empty() || path.front() != '/')
    throw std::invalid_argument("route path must begin with '/': " + path);
  auto it = std::find_if(trees_.begin(), trees_.end(), [&](const auto& t) { return t.first == method; });
  if (it == trees_.end()) {
    trees_.emplace_back(std::string(method), std::make_unique<Node>());
    it = trees_.end() - 1;
  }
  Node* node = it->second.get();
  for (std::string_view seg : segments(path)) {
    if (!seg.empty() && seg.front() == ':') {
      std::string name(seg.substr(1));
      // Routes that have a parameter at the same place share one child node, so they must agree on
      // its name: "/u/:id" and "/u/:name/x" cannot both be registered.
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->paramName = name;
      } else if (node->paramName != name) {
        throw std::invalid_argument("conflicting parameter names at " + path);
      }
      node = node->param.get();
    } else {
      auto& child = node->statics[std::string(seg)];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
  }
  // Refusing a second registration also keeps an existing route and chain from being replaced
  // under a Match that points to them.
  if (node->route) throw std::invalid_argument("route registered twice: " + std::string(method) + " " + path);
  node->route = path;
  node->chain = std::move(chain);
}

std::vector<std::pair<std::string, std::string>> Router::routes() const {
  std::vector<std::pair<std::string, std::string>> out;
  std::vector<const Node*> pending;
  for (const auto& [method, tree] : trees_) {
    pending.push_back(tree.get());
    // Walks the tree with a stack of its own instead of recursion. The visiting order does not
    // matter, since the result is sorted at the end.
    while (!pending.empty()) {
      const Node* node = pending.back();
      pending.pop_back();
      if (node->route) out.emplace_back(method, *node->route);
      for (const auto& [segment, child] : node->statics) pending.push_back(child.get());
      if (node->param) pending.push_back(node->param.get());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<Router::Match> Router::match(std::string_view method, std::string_view path) const {
  auto it = std::find_if(trees_.begin(), trees_.end(), [&](const auto& t) { return t.first == method; });
  if (it == trees_.end() || path.empty() || path.front() != '/') return std::nullopt;
  Match m;
  const Node* n = find(it->second.get(), segments(path), 0, m.params);
  if (n == nullptr) return std::nullopt;
  // Both pointers refer to the node itself, which its parent owns by unique_ptr, so registering
  // further routes does not move it.
  m.route = &*n->route;
  m.chain = &n->chain;
  return m;
}

bool Router::trusted(const IP& ip) const {
  for (const auto& b : trusted_) {
    if (b.contains(ip)) return true;
  }
  return false;
}

std::string Router::clientIP(const Exchange& x) const {
  IP peer = IP::from(x.peer());
  if (trusted(peer)) {
    // Every proxy on the way may add a line of its own: read apart, the first line (which the client
    // wrote) would choose the address.
    std::string forwardedFor;
    const auto& req = x.request();
    for (auto [it, end] = req.equal_range("X-Forwarded-For"); it != end; ++it) {
      if (!forwardedFor.empty()) forwardedFor += ',';
      forwardedFor += it->value();
    }
    for (std::string_view value : {std::string_view(forwardedFor), x.header("X-Real-IP")}) {
      if (value.empty()) continue;
      // walk from the nearest hop outwards; the first untrusted hop is the client
      while (true) {
        size_t comma = value.rfind(',');
        std::string_view item = comma == std::string_view::npos ? value : value.substr(comma + 1);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        auto ip = IP::parse(item);
        // An entry that is no address ends the walk through this header; X-Real-IP is tried next,
        // and then the peer itself.
        if (!ip) break;
        if (comma == std::string_view::npos || !trusted(*ip)) return std::string(item);
        value = value.substr(0, comma);
      }
    }
  }
  return peer.toString();
}

boost::asio::awaitable<void> Router::serve(Exchange& x) const {
  // Set before any handler runs, so that middleware can already read the address.
  x.setClientIP(clientIP(x));
  if (auto m = match(x.method(), x.path())) {
    x.bindRoute(*m->route, std::move(m->params), m->chain);
    co_await x.next();
    co_return;
  }
  const std::string& path = x.path();
  std::string_view raw = x.rawPath();
  // (a slash written as %2F is no trailing slash to take away or add)
  if (path.size() > 1 && !raw.empty() && (path.back() == '/') == (raw.back() == '/')) {
    // "/cart/" is tried as "/cart" and "/cart" as "/cart/". The size test above keeps "/" from
    // becoming an empty path.
    std::string other = path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
    if (match(x.method(), other)) {
      bool get = x.method() == "GET";
      // From the path as received: the decoded one could carry CR, LF or a second "?" into the header.
      std::string location(raw.back() == '/' ? raw.substr(0, raw.size() - 1) : raw);
      if (raw.back() != '/') location += '/';
      if (!x.rawQuery().empty()) location += "?" + std::string(x.rawQuery());
      x.setHeader("Location", location);
      if (get) {
        x.text(301, "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n",
               "text/html; charset=utf-8");
      } else {
        // A 307 makes the client repeat the same method and body, which a 301 does not ensure for
        // a POST.
        x.status(307);
      }
      co_return;
    }
  }
  // The empty route tells middleware that nothing matched; the engine-wide middleware still runs
  // around the 404.
  x.bindRoute("", {}, &notFound_);
  co_await x.next();
}

boost::asio::awaitable<void> Router::refuse(Exchange& x) const {
  x.setClientIP(clientIP(x));
  // This chain has no answering handler at its end: the last next() simply returns, and the answer
  // already in x stands unless middleware changes it.
  x.bindRoute("", {}, &refusals_);
  co_await x.next();
}

}  // namespace platform::http
