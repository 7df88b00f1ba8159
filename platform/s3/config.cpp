/*
 * Works out a client's region, endpoint and credentials source from environment variables and the
 * shared files. loadDefaultConfig() drives it: it reads both files through readProfile(), settles
 * region and endpoint, then takes the first credentials source that fits and wraps it in a
 * provider. Keys found locally go into a StaticProvider, while the two service-backed providers
 * share the cache and refresh logic of RefreshingProvider and differ only in fetch(). Their first
 * request happens in retrieve(), not during loading. The cache is the only state that changes
 * after construction, and a mutex guards it.
 */
#include "platform/s3/config.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "platform/core/error_category.hpp"
#include "platform/httpclient/client.hpp"
#include "platform/httpclient/url.hpp"

namespace platform::s3 {

namespace {

using namespace std::chrono_literals;

// Text of nothing but whitespace gives an empty string. For " ab\r\n" b is 1 and e is 2, so two
// characters are kept.
std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// The first match wins when a key is repeated. A missing profile reads like a missing key, but a
// key present with no text gives an empty string, not none.
std::optional<std::string> value(const std::optional<Profile>& p, std::string_view key) {
  if (!p) return std::nullopt;
  for (const auto& [k, v] : *p) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// The whole file, or none when it cannot be read (an absent file is no error: the source is skipped).
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A variable that is set but empty counts as unset, so the search moves on to the next source.
std::optional<std::string> nonEmpty(const Getenv& env, const char* name) {
  auto v = env(name);
  if (v && !v->empty()) return v;
  return std::nullopt;
}

// Hands out the same credentials on each call, without any refresh. Its name is the source
// recorded in them, such as "environment".
class StaticProvider : public CredentialsProvider {
 public:
  explicit StaticProvider(Credentials c) : creds_(std::move(c)) {}
  boost::asio::awaitable<Result<Credentials>> retrieve(const Context&) override {
    co_return Result<Credentials>{creds_, {}};
  }
  std::string name() const override { return creds_.source; }

 private:
  Credentials creds_;
};

Error fetchError(std::string_view source, std::string_view why) {
  return Error(make_error_code(errc::credentials_failed), fmt::format("s3: {} credentials: {}", source, why));
}

// The JSON both the container and the metadata service answer with.
Result<Credentials> parseCredentialsJSON(std::string_view body, std::string source) {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return {{}, fetchError(source, "answer is not a JSON object")};
  const auto& o = v.get_object();
  auto text = [&](std::string_view k) -> std::string {
    auto* p = o.if_contains(k);
    return p && p->is_string() ? std::string(p->get_string()) : std::string();
  };
  // An answer without a Code is accepted; one that has a Code must say "Success".
  if (auto code = text("Code"); !code.empty() && code != "Success")
    return {{}, fetchError(source, "answer code " + code)};
  Credentials c;
  c.accessKeyId = text("AccessKeyId");
  c.secretAccessKey = text("SecretAccessKey");
  c.sessionToken = text("Token");
  c.source = std::move(source);
  // Without an Expiration, retrieve() keeps credentials that have no expiry for good. One that is
  // present but unreadable must therefore fail here, or temporary keys would be cached as
  // permanent. From here on the errors use c.source, because source has been moved from.
  if (auto exp = text("Expiration"); !exp.empty()) {
    c.expires = parseTimestamp(exp);
    if (!c.expires) return {{}, fetchError(c.source, "unreadable Expiration")};
  }
  if (!c.complete()) return {{}, fetchError(c.source, "answer lacks AccessKeyId or SecretAccessKey")};
  return {std::move(c), {}};
}

// Temporary credentials: fetched on first use and again once they are within five minutes of expiring.
// Concurrent refreshes may both fetch; the later result wins, and no lock is held while fetching.
class RefreshingProvider : public CredentialsProvider {
 public:
  RefreshingProvider(std::shared_ptr<httpclient::Client> http, std::string name)
      : http_(std::move(http)), name_(std::move(name)) {}

  boost::asio::awaitable<Result<Credentials>> retrieve(const Context& ctx) override {
    {
      // The scope ends before the co_await below: a coroutine may resume on another thread, and a
      // std::mutex must be unlocked by the thread that locked it.
      std::lock_guard lock(mu_);
      // With an expiry of 18:00 the cached copy serves until just before 17:55; from 17:55 on,
      // each call fetches.
      if (cached_ && (!cached_->expires || std::chrono::system_clock::now() + 5min < *cached_->expires))
        co_return Result<Credentials>{*cached_, {}};
    }
    auto fetched = co_await fetch(ctx);
    // A failed fetch leaves the cache as it was and returns its error, so the next call tries
    // again.
    if (!fetched.err) {
      std::lock_guard lock(mu_);
      cached_ = fetched.value;
    }
    co_return fetched;
  }
  std::string name() const override { return name_; }

 protected:
  // Called without the lock, possibly by several coroutines at once, so an implementation must not
  // change members unguarded. A result without an error is cached, so every failure has to be
  // reported in err.
  virtual boost::asio::awaitable<Result<Credentials>> fetch(const Context& ctx) = 0;

  // One bounded call to a credentials service.
  boost::asio::awaitable<Result<httpclient::Response>> call(const Context& ctx, httpclient::Request req) {
    // The two seconds apply to each call, not to a whole fetch: three calls in a row may take
    // about six, unless the caller's own deadline comes first.
    Context bounded = ctx.withDeadline(Context::Clock::now() + 2s);
    if (ctx.deadline && *ctx.deadline < *bounded.deadline) bounded.deadline = ctx.deadline;
    co_return co_await http_->send(bounded, std::move(req));
  }

  std::shared_ptr<httpclient::Client> http_;
  std::string name_;

 private:
  std::mutex mu_;
  std::optional<Credentials> cached_;
};

// Gets credentials with a single GET. The URL must already have passed containerCredentialsURL(),
// since fetch() sends the token there without checking the address again.
class ContainerProvider : public RefreshingProvider {
 public:
  ContainerProvider(std::shared_ptr<httpclient::Client> http, std::string url,
                    std::optional<std::string> token, std::optional<std::string> tokenFile)
      : RefreshingProvider(std::move(http), "container"),
        url_(std::move(url)),
        token_(std::move(token)),
        tokenFile_(std::move(tokenFile)) {}

 protected:
  boost::asio::awaitable<Result<Credentials>> fetch(const Context& ctx) override {
    httpclient::Request req;
    req.url = url_;
    // The token file is read on every fetch: the orchestrator rotates it.
    std::optional<std::string> token = token_;
    // A token file takes precedence over a token given directly, and an unreadable file fails the
    // fetch instead of falling back to that token. Trimming drops the newline such files often end
    // with, which must not get into a header value.
    if (tokenFile_) {
      token = readFile(*tokenFile_);
      if (!token)
        co_return Result<Credentials>{{}, fetchError(name_, "cannot read the authorization token file")};
      *token = trim(*token);
    }
    if (token) req.headers.set("Authorization", *token);
    req.headers.set("Accept", "application/json");
    auto [resp, err] = co_await call(ctx, std::move(req));
    if (err) co_return Result<Credentials>{{}, fetchError(name_, err.message())};
    if (resp.status != 200)
      co_return Result<Credentials>{{}, fetchError(name_, fmt::format("status {}", resp.status))};
    co_return parseCredentialsJSON(resp.body, name_);
  }

 private:
  std::string url_;
  std::optional<std::string> token_;
  std::optional<std::string> tokenFile_;
};

// Gets credentials in up to three calls that build on each other: a PUT for a session token, a GET
// for the role name and a GET for that role's keys. The first one that fails ends the fetch.
class InstanceProvider : public RefreshingProvider {
 public:
  InstanceProvider(std::shared_ptr<httpclient::Client> http, std::string endpoint)
      : RefreshingProvider(std::move(http), "instance metadata"), endpoint_(std::move(endpoint)) {}

 protected:
  boost::asio::awaitable<Result<Credentials>> fetch(const Context& ctx) override {
    using R = Result<Credentials>;
    // IMDSv2: a session token first. Only a service that does not know the token call (404, 405) is
    // asked without one; 403 means the service is switched off.
    std::optional<std::string> token;
    {
      httpclient::Request req;
      req.method = "PUT";
      req.url = endpoint_ + "/latest/api/token";
      // Asks for a token valid for six hours. It lives only in this fetch, where it serves the two
      // GETs below; the next refresh asks for a new one.
      req.headers.set("X-aws-ec2-metadata-token-ttl-seconds", "21600");
      auto [resp, err] = co_await call(ctx, std::move(req));
      if (err) co_return R{{}, fetchError(name_, err.message())};
      if (resp.status == 200) {
        token = trim(resp.body);
      } else if (resp.status != 404 && resp.status != 405) {
        co_return R{{}, fetchError(name_, fmt::format("token status {}", resp.status))};
      }
    }
    auto get = [&](std::string path) {
      httpclient::Request req;
      req.url = endpoint_ + path;
      // Without a token, after a 404 or 405, the header is left out entirely rather than sent
      // empty.
      if (token) req.headers.set("X-aws-ec2-metadata-token", *token);
      return req;
    };
    auto roleReq = get("/latest/meta-data/iam/security-credentials/");
    auto [roles, err] = co_await call(ctx, std::move(roleReq));
    if (err) co_return R{{}, fetchError(name_, err.message())};
    if (roles.status != 200) co_return R{{}, fetchError(name_, fmt::format("role status {}", roles.status))};
    // Only the first line counts: "app\nother" gives "app". Without a newline find() returns npos
    // and substr() takes the whole body.
    std::string role = trim(roles.body.substr(0, roles.body.find('\n')));
    if (role.empty()) co_return R{{}, fetchError(name_, "no role attached")};
    // The role name comes from an answer, so it is encoded before it becomes part of a path.
    auto credReq = get("/latest/meta-data/iam/security-credentials/" + uriEncode(role, false));
    auto [creds, credErr] = co_await call(ctx, std::move(credReq));
    if (credErr) co_return R{{}, fetchError(name_, credErr.message())};
    if (creds.status != 200)
      co_return R{{}, fetchError(name_, fmt::format("credentials status {}", creds.status))};
    co_return parseCredentialsJSON(creds.body, name_);
  }

 private:
  std::string endpoint_;
};

// The agent that serves a relative URI, and the link-local addresses container agents listen on.
constexpr std::string_view kContainerAgent = "169.254.170.2";
// Entries must be valid IP literals: plainHttpAllowed() parses them with the overload of
// make_address() that throws.
constexpr std::array<std::string_view, 3> kAgentAddresses = {"169.254.170.2", "169.254.170.23",
                                                             "fd00:ec2::23"};

// Plain HTTP carries the authorization token in the clear, so it goes only to a loopback IP address or an
// agent's address, written as an address: a host name is whatever its resolver says it is.
bool plainHttpAllowed(const httpclient::Target& t) {
  if (!t.hostIsAddress) return false;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(t.host, ec);
  if (ec) return false;
  if (address.is_loopback()) return true;
  // Compares parsed addresses rather than text, so another spelling of the same IPv6 address, such
  // as "fd00:ec2:0::23", matches too.
  return std::any_of(kAgentAddresses.begin(), kAgentAddresses.end(),
                     [&](std::string_view agent) { return address == boost::asio::ip::make_address(agent); });
}

Error configError(std::string text) {
  return Error(make_error_code(errc::bad_config), std::move(text));
}

}  // namespace

const boost::system::error_category& category() {
  // One object for the whole process: error codes hold a pointer to their category, so it must
  // outlive them. Initialization of a local static is thread-safe.
  static const ErrorCategory<errc> c("s3", "s3: unknown error",
                                     {{errc::no_region, "s3: no region configured"},
                                      {errc::no_credentials, "s3: no credentials found"},
                                      {errc::bad_config, "s3: unusable configuration"},
                                      {errc::credentials_failed, "s3: could not fetch credentials"},
                                      {errc::service_error, "s3: error answer"},
                                      {errc::empty_key, "s3: empty object key"}});
  return c;
}

// Found by argument-dependent lookup when an errc is converted to an error_code, which the
// is_error_code_enum specialization in the header enables.
boost::system::error_code make_error_code(errc e) {
  return {static_cast<int>(e), category()};
}

Getenv processEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    // Copied at once, because a later change to the environment may invalidate the pointer
    // getenv() returned.
    return std::string(v);
  };
}

// Reads line by line and skips what it cannot use instead of failing. A section that appears twice
// is merged in file order, so value() finds the earlier setting. A section without keys gives an
// empty profile, which still counts as found.
std::optional<Profile> readProfile(std::string_view text, std::string_view section) {
  std::optional<Profile> out;
  bool inSection = false;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    // Comments are recognized only at the start of a line; a '#' after a value stays part of it.
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t.front() == '[') {
      size_t close = t.find(']');
      // For "[profile dev]" close is 12, and the 11 characters from 1 on give "profile dev". A
      // header without a closing bracket gets an empty name, which ends the current section so
      // that its keys are not added to the wrong profile.
      std::string name = close == std::string::npos ? std::string() : trim(t.substr(1, close - 1));
      inSection = name == section;
      if (inSection && !out) out.emplace();
      continue;
    }
    if (!inSection) continue;
    // Splits at the first '=', so a value may itself contain more of them.
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    out->emplace_back(trim(t.substr(0, eq)), trim(t.substr(eq + 1)));
  }
  return out;
}

std::optional<std::chrono::system_clock::time_point> parseTimestamp(std::string_view text) {
  std::tm tm{};
  int consumed = 0;
  std::string s(text);
  // %n stores how many characters were read but does not count as a conversion, so success is 6.
  // For "2026-12-15T18:00:00Z" consumed becomes 19, leaving "Z" as the rest.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &consumed) != 6)
    return std::nullopt;
  // std::tm counts years from 1900 and months from 0: 2026-12 becomes 126 and 11.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  std::string_view rest = text.substr(static_cast<size_t>(consumed));
  // Fractional digits are skipped, not rounded, so the result is never later than the time
  // written.
  if (!rest.empty() && rest[0] == '.') {
    size_t i = 1;
    while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) ++i;
    rest = rest.substr(i);
  }
  long offset = 0;
  if (rest == "Z" || rest == "z") {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int h = 0, m = 0;
    if (std::sscanf(std::string(rest.substr(1)).c_str(), "%2d:%2d", &h, &m) != 2) return std::nullopt;
    offset = (rest[0] == '+' ? 1 : -1) * (h * 3600L + m * 60L);
  } else {
    return std::nullopt;
  }
  // timegm() reads the fields as UTC whatever the local zone, where mktime() would apply the local
  // one. The offset is then subtracted: 18:00:00+02:00 has offset 7200 and becomes 16:00:00 UTC.
  std::time_t t = timegm(&tm);
  return std::chrono::system_clock::from_time_t(t - offset);
}

Result<std::optional<std::string>> containerCredentialsURL(const Getenv& env) {
  using R = Result<std::optional<std::string>>;
  // When set, the relative URI decides alone: if it is unusable the result is an error, and the
  // full URI is not tried.
  if (auto rel = nonEmpty(env, "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
    // A path and query on the agent, put in place by the URL parser: pasted after the address as text,
    // "@host:port/..." would turn the address into a user name and send the token to that host.
    auto path = boost::urls::parse_origin_form(*rel);
    if (!path) return R{{}, configError("s3: AWS_CONTAINER_CREDENTIALS_RELATIVE_URI is no absolute path")};
    boost::urls::url u(fmt::format("http://{}", kContainerAgent));
    u.set_encoded_path(path->encoded_path());
    if (path->has_query()) u.set_encoded_query(path->encoded_query());
    std::string url(u.buffer());
    auto [t, err] = httpclient::parseTarget(url);
    // Checks the finished URL as the parser sees it. The base names no port, so plain http must
    // come out as port 80.
    if (err || t.tls || t.host != kContainerAgent || t.port != "80")
      return R{{},
               configError("s3: AWS_CONTAINER_CREDENTIALS_RELATIVE_URI leads away from the container agent")};
    return R{std::move(url), {}};
  }
  if (auto full = nonEmpty(env, "AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
    auto [t, err] = httpclient::parseTarget(*full);
    if (err) return R{{}, configError("s3: unusable AWS_CONTAINER_CREDENTIALS_FULL_URI: " + err.message())};
    // https may lead to any host; the address check applies to plain http only.
    if (!t.tls && !plainHttpAllowed(t))
      return R{{},
               configError("s3: AWS_CONTAINER_CREDENTIALS_FULL_URI must be https, or http to a loopback IP "
                           "address or a container agent's address")};
    return R{*full, {}};
  }
  return R{std::nullopt, {}};
}

// Settles region, endpoint and credentials in that order and returns at the first error or the
// first usable source. A region is required even with an endpoint override, because getObject()
// signs with it.
Result<Config> loadDefaultConfig(const Getenv& env, std::shared_ptr<httpclient::Client> http) {
  Config cfg;
  std::string home = env("HOME").value_or("");
  auto envProfile = nonEmpty(env, "AWS_PROFILE");
  std::string profile = envProfile.value_or("default");
  std::string credPath = nonEmpty(env, "AWS_SHARED_CREDENTIALS_FILE").value_or(home + "/.aws/credentials");
  std::string confPath = nonEmpty(env, "AWS_CONFIG_FILE").value_or(home + "/.aws/config");

  std::optional<Profile> credProfile;
  std::optional<Profile> confProfile;
  if (auto text = readFile(credPath)) credProfile = readProfile(*text, profile);
  if (auto text = readFile(confPath)) {
    // The two files name sections differently: profile dev is "[dev]" in the credentials file and
    // "[profile dev]" in the config file. The default profile is "[default]" in both, with
    // "[profile default]" tried second in the config file.
    confProfile = readProfile(*text, profile == "default" ? "default" : "profile " + profile);
    if (!confProfile && profile == "default") confProfile = readProfile(*text, "profile default");
  }
  // Only a profile named through AWS_PROFILE must exist. Without that variable, missing files or
  // sections are normal and the search goes on.
  if (envProfile && !credProfile && !confProfile)
    return {{},
            configError(fmt::format("s3: profile {} is in neither {} nor {}", profile, credPath, confPath))};

  if (auto r = nonEmpty(env, "AWS_REGION")) {
    cfg.region = *r;
  } else if (auto d = nonEmpty(env, "AWS_DEFAULT_REGION")) {
    cfg.region = *d;
  } else if (auto p = value(confProfile, "region")) {
    cfg.region = *p;
  }
  // Also reached when the profile has a region key with no text.
  if (cfg.region.empty()) return {{}, Error(make_error_code(errc::no_region))};

  auto endpoint = nonEmpty(env, "AWS_ENDPOINT_URL_S3");
  if (!endpoint) endpoint = nonEmpty(env, "AWS_ENDPOINT_URL");
  if (auto e = endpoint) {
    std::string url = *e;
    while (url.ends_with('/')) url.pop_back();
    if (auto [t, err] = httpclient::parseTarget(url); err)
      return {{}, configError("s3: unusable endpoint URL: " + err.message())};
    cfg.endpoint = url;
    cfg.pathStyle = true;
  } else {
    // pathStyle stays false here, so getObject() puts the bucket in front of this host.
    cfg.endpoint = "https://s3." + cfg.region + ".amazonaws.com";
  }

  // 1. The environment.
  Credentials c;
  c.accessKeyId = nonEmpty(env, "AWS_ACCESS_KEY_ID").value_or("");
  c.secretAccessKey = nonEmpty(env, "AWS_SECRET_ACCESS_KEY").value_or("");
  c.sessionToken = nonEmpty(env, "AWS_SESSION_TOKEN").value_or("");
  c.source = "environment";
  // An incomplete set is dropped as a whole: the access key, secret and session token come from
  // one source and are never mixed.
  if (c.complete()) {
    cfg.credentials = std::make_shared<StaticProvider>(std::move(c));
    return {std::move(cfg), {}};
  }
  // 2. The shared files: the credentials file's keys before the config file's.
  for (const auto* p : {&credProfile, &confProfile}) {
    Credentials f;
    f.accessKeyId = value(*p, "aws_access_key_id").value_or("");
    f.secretAccessKey = value(*p, "aws_secret_access_key").value_or("");
    f.sessionToken = value(*p, "aws_session_token").value_or("");
    f.source = "profile " + profile;
    if (f.complete()) {
      cfg.credentials = std::make_shared<StaticProvider>(std::move(f));
      return {std::move(cfg), {}};
    }
  }
  // 3. Container credentials.
  auto [containerURL, containerErr] = containerCredentialsURL(env);
  // A bad container setting stops the search; it does not fall through to the metadata service.
  if (containerErr) return {{}, containerErr};
  if (containerURL) {
    cfg.credentials = std::make_shared<ContainerProvider>(
        http, *containerURL, nonEmpty(env, "AWS_CONTAINER_AUTHORIZATION_TOKEN"),
        nonEmpty(env, "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"));
    return {std::move(cfg), {}};
  }
  // 4. The instance metadata service.
  auto disabled = env("AWS_EC2_METADATA_DISABLED").value_or("");
  // Makes "TRUE" and "True" count as well; other values, such as "1", do not disable the service.
  // The cast is needed because tolower() is undefined for negative char values.
  for (auto& ch : disabled) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (disabled == "true") return {{}, Error(make_error_code(errc::no_credentials))};
  std::string imds = nonEmpty(env, "AWS_EC2_METADATA_SERVICE_ENDPOINT").value_or("http://169.254.169.254");
  while (imds.ends_with('/')) imds.pop_back();
  // Nothing is contacted here, so on a machine without the service loading still succeeds and the
  // error appears at the first retrieve().
  cfg.credentials = std::make_shared<InstanceProvider>(http, imds);
  return {std::move(cfg), {}};
}

}  // namespace platform::s3
