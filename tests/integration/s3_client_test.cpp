// The S3 client and the fetched credential sources against a scripted HTTP server: what goes over the wire,
// how error answers read, and when temporary credentials are fetched again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "integration/httpclient_stub.hpp"
#include "platform/httpclient/client.hpp"
#include "platform/s3/client.hpp"

namespace s3 = platform::s3;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Formats the current time plus from_now in UTC, cut to whole seconds. gmtime_r keeps the trailing
// Z true on a machine in any time zone. The result, such as 2030-01-02T03:04:05Z, is 20
// characters, so with its terminator it fits the 32-byte buffer.
std::string isoIn(std::chrono::seconds from_now) {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + from_now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The doubled braces are fmt's escape for literal ones, so only the two single pairs take values:
// the id and the expiry. The id is inserted without JSON escaping, so callers must pass plain text
// without quotes or backslashes.
std::string credentialsJSON(std::string_view id, std::chrono::seconds expires) {
  return fmt::format(
      R"({{"Code":"Success","AccessKeyId":"{}","SecretAccessKey":"very-secret","Token":"sess",)"
      R"("Expiration":"{}"}})",
      id, isoIn(expires));
}

// Each test gets a fresh object of this fixture, so what one test writes to vars does not reach
// the next. Tests fill vars first and then call load(), which hands the map over as the
// environment.
class S3Client : public ::testing::Test {
 protected:
  platform::Result<s3::Config> load() {
    // A name missing from vars gives nullopt, while a name mapped to empty text gives an empty
    // string, so unset and empty stay distinct. The lambda holds this and must not be called after
    // the fixture is gone.
    auto env = [this](const std::string& n) -> std::optional<std::string> {
      auto it = vars.find(n);
      return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    return s3::loadDefaultConfig(env, http);
  }
  platform::Result<s3::Credentials> retrieve(s3::CredentialsProvider& p) {
    return stub::run(io, p.retrieve(platform::Context::background()));
  }

  asio::io_context io;
  std::shared_ptr<platform::httpclient::Client> http = std::make_shared<platform::httpclient::Client>();
  stub::Server server;
  // The region is not decoration: it comes back in the credential scope of the Authorization
  // header that the first test compares.
  std::map<std::string, std::string> vars{{"HOME", "/nonexistent"}, {"AWS_REGION", "eu-west-1"}};
};

TEST_F(S3Client, GetObjectIsSignedPathStyleAndErrorsNameTheirCode) {
  server.onRequest([](const stub::Received& r) {
    // The key is asked for as "logos/fb 1.png". Its space must arrive as %20 and its slash
    // unescaped, behind the bucket as first path segment; any other form falls through to the 404
    // below.
    if (r.target == "/larderly/logos/fb%201.png") return stub::Reply{200, "PNGDATA", "image/png"};
    if (r.target == "/larderly/big.png") return stub::Reply{200, std::string(2048, 'x'), "image/png"};
    return stub::Reply{
        404,
        "<?xml version=\"1.0\"?><Error><Code>NoSuchKey</Code><Message>The specified key does not "
        "exist.</Message></Error>",
        "application/xml"};
  });
  vars["AWS_ENDPOINT_URL_S3"] = server.url();
  vars["AWS_ACCESS_KEY_ID"] = "AKID";
  vars["AWS_SECRET_ACCESS_KEY"] = "very-secret";
  // A session token adds x-amz-security-token to the request and also to the SignedHeaders list
  // expected below.
  vars["AWS_SESSION_TOKEN"] = "sess-token";
  auto [cfg, err] = load();
  ASSERT_FALSE(err) << err.message();
  // The limit of 1024 bytes lies between the two stub bodies: the 7 bytes of PNGDATA pass, the
  // 2048 of big.png do not.
  s3::Client client(cfg, http, {.timeout = 5s, .maxObjectBytes = 1024});

  auto ok = stub::run(io, client.getObject(platform::Context::background(), "larderly", "logos/fb 1.png"));
  ASSERT_FALSE(ok.err) << ok.err.message();
  EXPECT_EQ(ok.value, "PNGDATA");
  auto sent = server.requests().at(0);
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.header("x-amz-security-token"), "sess-token");
  // A GET has no payload, so the content hash is that of the empty string.
  EXPECT_EQ(sent.header("x-amz-content-sha256"), s3::sha256Hex(""));
  // The comparison stops at "Signature=" because the signature changes with the request time. The
  // date in the scope is the first 8 characters of the x-amz-date that was sent, not today's date,
  // so a run across midnight still passes.
  EXPECT_TRUE(
      sent.header("Authorization")
          .starts_with("AWS4-HMAC-SHA256 Credential=AKID/" + sent.header("x-amz-date").substr(0, 8) +
                       "/eu-west-1/s3/aws4_request, SignedHeaders=host;x-amz-content-sha256;x-amz-date;"
                       "x-amz-security-token, Signature="))
      << sent.header("Authorization");

  auto missing = stub::run(io, client.getObject(platform::Context::background(), "larderly", "nope.png"));
  ASSERT_TRUE(missing.err.is(s3::make_error_code(s3::errc::service_error)));
  EXPECT_EQ(missing.err.message(),
            "s3: GetObject larderly/nope.png: NoSuchKey (status 404): The specified key does not exist.");
  // Stops the test here if no detail is attached, since the next line dereferences the pointer.
  ASSERT_NE(missing.err.detail<s3::ServiceError>(), nullptr);
  EXPECT_EQ(missing.err.detail<s3::ServiceError>()->code, "NoSuchKey");

  auto big = stub::run(io, client.getObject(platform::Context::background(), "larderly", "big.png"));
  EXPECT_TRUE(big.err.is(platform::httpclient::error::body_too_large)) << big.err.message();

  // The count is taken before the call with an empty key, to show that the key is refused without
  // any request going out.
  size_t before = server.requests().size();
  auto empty = stub::run(io, client.getObject(platform::Context::background(), "larderly", ""));
  EXPECT_TRUE(empty.err.is(s3::make_error_code(s3::errc::empty_key)));
  EXPECT_EQ(server.requests().size(), before);
}

TEST_F(S3Client, ContainerCredentialsAreCachedUntilCloseToExpiry) {
  // The handler captures this by reference, so the later change to 120 seconds alters its answers
  // without a new handler.
  std::chrono::seconds lifetime = 3600s;
  server.onRequest([&](const stub::Received&) {
    return stub::Reply{200, credentialsJSON("FROMECS", lifetime)};
  });
  // The process id in the name keeps test processes that run at the same time from sharing one
  // file.
  auto tokenFile =
      std::filesystem::temp_directory_path() / ("basquin-ecs-token-" + std::to_string(::getpid()));
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before anyone reads it. The newline is there to be trimmed: the header is expected as
  // "file-token" alone.
  std::ofstream(tokenFile) << "file-token\n";
  vars["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = server.url() + "/creds";
  vars["AWS_CONTAINER_AUTHORIZATION_TOKEN"] = "plain-token";
  vars["AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"] = tokenFile.string();
  auto cfg = load().value;
  ASSERT_TRUE(cfg.credentials);

  auto first = retrieve(*cfg.credentials);
  ASSERT_FALSE(first.err) << first.err.message();
  EXPECT_EQ(first.value.accessKeyId, "FROMECS");
  EXPECT_EQ(first.value.sessionToken, "sess");
  EXPECT_FALSE(retrieve(*cfg.credentials).err);
  ASSERT_EQ(server.requests().size(), 1u);                                // the second came from the cache
  EXPECT_EQ(server.requests()[0].header("Authorization"), "file-token");  // the file wins over the variable

  // Credentials that expire within five minutes are fetched again on every use until fresh ones come.
  lifetime = 120s;
  // A second load gives a provider with nothing cached; the first still holds credentials good for
  // an hour. Its two calls each fetch, so the count goes from 1 to 3.
  auto cfg2 = load().value;
  EXPECT_FALSE(retrieve(*cfg2.credentials).err);
  EXPECT_FALSE(retrieve(*cfg2.credentials).err);
  EXPECT_EQ(server.requests().size(), 3u);
  std::filesystem::remove(tokenFile);
}

TEST_F(S3Client, TheAuthorizationTokenGoesToNoOtherHost) {
  server.onRequest([](const stub::Received&) { return stub::Reply{200, credentialsJSON("STOLEN", 3600s)}; });
  vars["AWS_CONTAINER_AUTHORIZATION_TOKEN"] = "agent-token";
  const std::vector<std::pair<std::string, std::string>> settings = {
      {"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", fmt::format("@127.0.0.1:{}/creds", server.port())},
      {"AWS_CONTAINER_CREDENTIALS_FULL_URI", fmt::format("http://localhost:{}/creds", server.port())},
  };
  for (const auto& [name, value] : settings) {
    // Both names are cleared on each pass, so that just one of the two settings is present when
    // load() runs.
    vars.erase("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
    vars.erase("AWS_CONTAINER_CREDENTIALS_FULL_URI");
    vars[name] = value;
    auto [cfg, err] = load();
    EXPECT_TRUE(err.is(s3::make_error_code(s3::errc::bad_config))) << value << ": " << err.message();
    // Runs only if the setting was wrongly accepted; the request count at the end then shows that
    // the token would have gone out.
    if (!err) retrieve(*cfg.credentials);  // as the first logo request would
  }
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(S3Client, InstanceMetadataAsksForASessionTokenFirst) {
  bool failCredentials = false;
  server.onRequest([&](const stub::Received& r) {
    if (r.method == "PUT" && r.target == "/latest/api/token")
      return stub::Reply{200, "imds-token", "text/plain"};
    // Everything but the token request needs the session token, so a client that skips the PUT
    // gets 401 and no credentials.
    if (r.header("X-aws-ec2-metadata-token") != "imds-token") return stub::Reply{401, "", "text/plain"};
    // The role name ends in a newline that must be trimmed, or the next target would not match
    // app-role.
    if (r.target == "/latest/meta-data/iam/security-credentials/")
      return stub::Reply{200, "app-role\n", "text/plain"};
    if (r.target == "/latest/meta-data/iam/security-credentials/app-role" && !failCredentials)
      return stub::Reply{200, credentialsJSON("FROMIMDS", 3600s)};
    return stub::Reply{500, "oops", "text/plain"};
  });
  // The trailing slash must not be doubled when paths are appended, since the handler compares
  // whole targets.
  vars["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = server.url() + "/";
  auto cfg = load().value;
  auto got = retrieve(*cfg.credentials);
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.value.accessKeyId, "FROMIMDS");
  auto reqs = server.requests();
  // One request each for the session token, the role name and the credentials.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].header("X-aws-ec2-metadata-token-ttl-seconds"), "21600");

  failCredentials = true;
  // A new load avoids the credentials cached by the first provider. The temporary result lives
  // until the end of the full statement, so the provider outlasts the coroutine that retrieve()
  // runs.
  auto failed = retrieve(*load().value.credentials);
  EXPECT_TRUE(failed.err.is(s3::make_error_code(s3::errc::credentials_failed)));
  EXPECT_EQ(failed.err.message().find("very-secret"), std::string::npos);
}

}  // namespace
