// Request signing against the published Signature Version 4 vectors, and where credentials and region
// come from.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/s3/client.hpp"
#include "platform/s3/config.hpp"
#include "platform/s3/sigv4.hpp"

namespace s3 = platform::s3;

namespace {

constexpr const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct Vector {
  const char* name;
  s3::SigningInput input;
  s3::Credentials creds;
  const char* region;
  const char* service;
  const char* date;
  const char* canonicalHash;  // SHA-256 of the canonical request, as the string to sign carries it
  const char* signature;
};

s3::Credentials suiteKeys() {
  return {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", std::nullopt, ""};
}

TEST(SigV4, PublishedVectors) {
  const std::vector<Vector> vectors = {
      {"get-vanilla",
       {"GET", "/", {}, {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}, kEmpty},
       suiteKeys(),
       "us-east-1",
       "service",
       "20150830T123600Z",
       "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-key-case",
       {"GET",
        "/",
        {{"Param2", "value2"}, {"Param1", "value1"}},
        {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}},
        kEmpty},
       suiteKeys(),
       "us-east-1",
       "service",
       "20150830T123600Z",
       nullptr,
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"post-vanilla",
       {"POST", "/", {}, {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}, kEmpty},
       suiteKeys(),
       "us-east-1",
       "service",
       "20150830T123600Z",
       nullptr,
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"S3 GET Object with a range",
       {"GET",
        "/test.txt",
        {},
        {{"Host", "examplebucket.s3.amazonaws.com"},
         {"Range", "bytes=0-9"},
         {"x-amz-content-sha256", kEmpty},
         {"x-amz-date", "20130524T000000Z"}},
        kEmpty},
       {"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "", std::nullopt, ""},
       "us-east-1",
       "s3",
       "20130524T000000Z",
       "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    std::string canonical = s3::canonicalRequest(v.input);
    std::string scope = s3::credentialScope(v.date, v.region, v.service);
    std::string toSign = s3::stringToSign(v.date, scope, canonical);
    if (v.canonicalHash != nullptr) {
      EXPECT_EQ(s3::sha256Hex(canonical), v.canonicalHash);
      EXPECT_EQ(toSign, std::string("AWS4-HMAC-SHA256\n") + v.date + "\n" + scope + "\n" + v.canonicalHash);
    }
    EXPECT_EQ(s3::signature(v.creds.secretAccessKey, v.date, v.region, v.service, toSign), v.signature);
    EXPECT_EQ(s3::authorization(v.creds, v.input, v.region, v.service, v.date),
              "AWS4-HMAC-SHA256 Credential=" + v.creds.accessKeyId + "/" + scope +
                  ", SignedHeaders=" + s3::signedHeaders(v.input) + ", Signature=" + v.signature);
  }
}

TEST(SigV4, CanonicalRequestOfTheVanillaCase) {
  s3::SigningInput in{
      "GET", "/", {}, {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}, kEmpty};
  EXPECT_EQ(s3::canonicalRequest(in),
            std::string("GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
                        "host;x-amz-date\n") +
                kEmpty);
}

TEST(SigV4, HeaderValuesAndEncoding) {
  // Values trimmed and inner blanks folded; repeated headers joined in order; names sorted.
  s3::SigningInput in{"GET",
                      "/",
                      {{"a b", "c/d"}},
                      {{"My-Header1", "  value1  value2 "}, {"my-header1", "x"}, {"Host", "h"}},
                      "UNSIGNED-PAYLOAD"};
  EXPECT_EQ(s3::canonicalRequest(in),
            "GET\n/\na%20b=c%2Fd\nhost:h\nmy-header1:value1 value2,x\n\nhost;my-header1\nUNSIGNED-PAYLOAD");
  EXPECT_EQ(s3::uriEncode("logos/fb 1/ü~.png", true), "logos/fb%201/%C3%BC~.png");
  EXPECT_EQ(s3::uriEncode("a/b+c", false), "a%2Fb%2Bc");
  EXPECT_EQ(s3::amzDate(std::chrono::system_clock::from_time_t(1440938160)), "20150830T123600Z");
}

TEST(S3Errors, CodeAndMessageOfAnXMLAnswer) {
  std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>NoSuchKey</Code><Message>The specified key "
      "does not "
      "exist.</Message><Key>a.png</Key></Error>";
  EXPECT_EQ(s3::xmlElement(body, "Code"), "NoSuchKey");
  EXPECT_EQ(s3::xmlElement(body, "Message"), "The specified key does not exist.");
  EXPECT_EQ(s3::xmlElement("<html>bad gateway</html>", "Code"), "");
}

TEST(S3Timestamps, ExpirationForms) {
  auto base = std::chrono::system_clock::from_time_t(1797357600);  // 2026-12-15T18:00:00Z
  EXPECT_EQ(s3::parseTimestamp("2026-12-15T18:00:00Z"), base);
  EXPECT_EQ(s3::parseTimestamp("2026-12-15T18:00:00.123Z"), base);
  EXPECT_EQ(s3::parseTimestamp("2026-12-15T20:00:00+02:00"), base);
  EXPECT_FALSE(s3::parseTimestamp("tomorrow"));
  EXPECT_FALSE(s3::parseTimestamp("2026-12-15T18:00:00"));
}

// A temporary home with optional shared files, and an environment of our own.
class CredentialChain : public ::testing::Test {
 protected:
  void SetUp() override {
    home = std::filesystem::temp_directory_path() /
           ("basquin-aws-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(home / ".aws");
    vars["HOME"] = home.string();
    vars["AWS_EC2_METADATA_DISABLED"] = "true";
  }
  void TearDown() override { std::filesystem::remove_all(home); }

  void write(const std::string& rel, const std::string& text) { std::ofstream(home / rel) << text; }
  platform::Result<s3::Config> load() {
    auto env = [this](const std::string& n) -> std::optional<std::string> {
      auto it = vars.find(n);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    return s3::loadDefaultConfig(env, nullptr);
  }
  // The key ID of the static credentials the chain chose, and their source.
  std::pair<std::string, std::string> chosen() {
    auto [cfg, err] = load();
    EXPECT_FALSE(err) << err.message();
    if (err) return {};
    // Static providers answer at once; drive the awaitable on a throwaway context.
    boost::asio::io_context io;
    s3::Credentials out;
    auto provider = cfg.credentials;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto r = co_await provider->retrieve(platform::Context::background());
          out = r.value;
        },
        boost::asio::detached);
    io.run();
    return {out.accessKeyId, out.source};
  }

  std::filesystem::path home;
  std::map<std::string, std::string> vars;
};

TEST_F(CredentialChain, EnvironmentBeforeFilesAndCredentialsFileBeforeConfig) {
  write(".aws/credentials", "[default]\naws_access_key_id = FROMCREDS\naws_secret_access_key = s\n");
  write(".aws/config",
        "[default]\nregion = eu-west-1\naws_access_key_id = FROMCONFIG\naws_secret_access_key = s\n");
  vars["AWS_ACCESS_KEY_ID"] = "FROMENV";
  vars["AWS_SECRET_ACCESS_KEY"] = "secret";
  EXPECT_EQ(chosen(), std::make_pair(std::string("FROMENV"), std::string("environment")));

  vars.erase("AWS_SECRET_ACCESS_KEY");  // half a pair in the environment is skipped
  EXPECT_EQ(chosen().first, "FROMCREDS");

  std::filesystem::remove(home / ".aws/credentials");
  EXPECT_EQ(chosen(), std::make_pair(std::string("FROMCONFIG"), std::string("profile default")));
}

TEST_F(CredentialChain, NamedProfileAndFileLocations) {
  write("creds",
        "[default]\naws_access_key_id = DEF\naws_secret_access_key = s\n"
        "# comment\n[ops]\naws_access_key_id=OPS\naws_secret_access_key=s\naws_session_token=t\n");
  write("conf", "[profile ops]\nregion = ca-central-1\n[default]\nregion = us-west-2\n");
  vars["AWS_SHARED_CREDENTIALS_FILE"] = (home / "creds").string();
  vars["AWS_CONFIG_FILE"] = (home / "conf").string();
  vars["AWS_PROFILE"] = "ops";
  EXPECT_EQ(chosen(), std::make_pair(std::string("OPS"), std::string("profile ops")));
  EXPECT_EQ(load().value.region, "ca-central-1");

  vars["AWS_PROFILE"] = "missing";
  auto [cfg, err] = load();
  EXPECT_TRUE(err.is(s3::make_error_code(s3::errc::bad_config))) << err.message();
}

TEST_F(CredentialChain, RegionOrderAndEndpointOverride) {
  write(".aws/config", "[default]\nregion = from-file\n");
  write(".aws/credentials", "[default]\naws_access_key_id = K\naws_secret_access_key = s\n");
  EXPECT_EQ(load().value.region, "from-file");
  vars["AWS_DEFAULT_REGION"] = "from-default";
  EXPECT_EQ(load().value.region, "from-default");
  vars["AWS_REGION"] = "from-region";
  auto cfg = load().value;
  EXPECT_EQ(cfg.region, "from-region");
  EXPECT_EQ(cfg.endpoint, "https://s3.from-region.amazonaws.com");
  EXPECT_FALSE(cfg.pathStyle);

  vars["AWS_ENDPOINT_URL"] = "http://127.0.0.1:9000/";
  EXPECT_EQ(load().value.endpoint, "http://127.0.0.1:9000");
  vars["AWS_ENDPOINT_URL_S3"] = "http://127.0.0.1:9001";
  cfg = load().value;
  EXPECT_EQ(cfg.endpoint, "http://127.0.0.1:9001");
  EXPECT_TRUE(cfg.pathStyle);

  std::filesystem::remove(home / ".aws/config");
  vars.erase("AWS_REGION");
  vars.erase("AWS_DEFAULT_REGION");
  EXPECT_TRUE(load().err.is(s3::make_error_code(s3::errc::no_region)));
}

TEST_F(CredentialChain, ContainerThenInstanceMetadataWhenNoStaticKeys) {
  vars["AWS_REGION"] = "us-east-1";
  EXPECT_TRUE(load().err.is(s3::make_error_code(s3::errc::no_credentials)));  // metadata service disabled

  vars.erase("AWS_EC2_METADATA_DISABLED");
  EXPECT_EQ(load().value.credentials->name(), "instance metadata");

  vars["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = "http://169.254.170.23/v1/credentials";
  EXPECT_EQ(load().value.credentials->name(), "container");
  // Plain HTTP to anywhere else would hand the authorization token to a stranger.
  vars["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = "http://example.org/creds";
  EXPECT_TRUE(load().err.is(s3::make_error_code(s3::errc::bad_config)));
  vars["AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"] = "/v2/credentials/x";  // the relative form wins
  EXPECT_EQ(load().value.credentials->name(), "container");

  vars["AWS_ACCESS_KEY_ID"] = "K";
  vars["AWS_SECRET_ACCESS_KEY"] = "s";
  EXPECT_EQ(load().value.credentials->name(), "environment");
}

TEST_F(CredentialChain, ContainerCredentialsGoOnlyToTheAgentOrThisMachine) {
  const std::string rel = "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
                    full = "AWS_CONTAINER_CREDENTIALS_FULL_URI";
  struct Case {
    std::string variable, value;
    std::optional<std::string> url;  // none: refused
  };
  const std::vector<Case> cases = {
      {rel, "/v2/credentials/abc?x=1", "http://169.254.170.2/v2/credentials/abc?x=1"},
      // Pasted after the agent's address, these would name another host (and hand it the token); the
      // parser keeps the first a path (its "/." changes nothing once the path is normalised).
      {rel, "//evil.example/creds", "http://169.254.170.2/.//evil.example/creds"},
      {rel, "@127.0.0.1:8080/creds", std::nullopt},
      {rel, ".evil.example/creds", std::nullopt},
      {rel, ":8080/creds", std::nullopt},
      {rel, "creds", std::nullopt},
      {full, "http://127.0.0.1:51679/creds", "http://127.0.0.1:51679/creds"},
      {full, "http://127.8.9.1/creds", "http://127.8.9.1/creds"},
      {full, "http://[::1]:8080/creds", "http://[::1]:8080/creds"},
      {full, "http://169.254.170.23/v1/credentials", "http://169.254.170.23/v1/credentials"},
      {full, "http://[fd00:ec2::23]/v1/credentials", "http://[fd00:ec2::23]/v1/credentials"},
      {full, "https://creds.example.org/v1", "https://creds.example.org/v1"},
      // Plain http to a host name goes wherever the name's resolver says; to other addresses, in the clear.
      {full, "http://localhost:8080/creds", std::nullopt},
      {full, "http://127.evil.example/creds", std::nullopt},
      {full, "http://169.254.170.2.evil.example/creds", std::nullopt},
      {full, "http://169.254.169.254/creds", std::nullopt},
      {full, "http://10.0.0.5/creds", std::nullopt},
  };
  for (const auto& c : cases) {
    vars.erase(rel);
    vars.erase(full);
    vars[c.variable] = c.value;
    auto env = [this](const std::string& n) -> std::optional<std::string> {
      auto it = vars.find(n);
      return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    auto [url, err] = s3::containerCredentialsURL(env);
    if (c.url) {
      EXPECT_FALSE(err) << c.value << ": " << err.message();
      EXPECT_EQ(url, c.url) << c.value;
    } else {
      EXPECT_TRUE(err.is(s3::make_error_code(s3::errc::bad_config)))
          << c.value << " gave " << url.value_or("none");
    }
  }
}

}  // namespace
