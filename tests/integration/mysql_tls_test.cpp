// TLS to mariadbd through the non-blocking connection: verified against the configured authority, and
// refused when the server's certificate is not signed by it.
#include <gtest/gtest.h>

#include <fstream>

#include "integration/mysql_test_util.hpp"
#include "platform/mysql/mysql.hpp"

namespace {
using namespace platform::mysql;
using testsupport::run;

// A certificate authority and, signed by it, a certificate for "localhost".
struct Certificates {
  // The directory is initialised before the constructor body runs, so path() already works when
  // the first key is written.
  testsupport::TempDir dir{"basquin-tls"};
  std::string path(const std::string& name) const { return (dir.path() / name).string(); }

  // Makes a self-signed certificate and its key, with the name used both as file stem and as
  // common name. The key has no passphrase (-nodes), so openssl does not stop to ask for one.
  void authority(const std::string& name) const {
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", path(name + ".key"), "-out", path(name + ".pem"), "-days", "2", "-subj", "/CN=" + name});
  }
  Certificates() {
    authority("ca");
    authority("other-ca");
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // openssl reads it below.
    std::ofstream(path("ext.cnf")) << "subjectAltName=DNS:localhost\n";
    run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         path("server.key"), "-out", path("server.csr"), "-subj", "/CN=localhost"});
    // Signed by "ca" alone; "other-ca" signs nothing, which is what makes it the wrong authority
    // later.
    run({"openssl", "x509", "-req", "-in", path("server.csr"), "-CA", path("ca.pem"), "-CAkey",
         path("ca.key"), "-CAcreateserial", "-out", path("server.pem"), "-days", "2", "-extfile",
         path("ext.cnf")});
  }
};

TEST(MysqlTls, VerifiedAgainstTheGivenAuthorityAndRefusedOtherwise) {
  Certificates certs;
  testsupport::MariaDbServer db(testsupport::MariaDbOptions{{"--ssl-ca=" + certs.path("ca.pem"),
                                                             "--ssl-cert=" + certs.path("server.pem"),
                                                             "--ssl-key=" + certs.path("server.key")}});
  auto config = [&](const std::string& ca) {
    auto [c, err] = makeConfig("root", "root", "tcp(localhost:" + std::to_string(db.port()) + ")",
                               "basquin?tls=true&tls-ca=" + ca);
    EXPECT_FALSE(err) << err.message();
    return c;
  };
  const auto& ctx = platform::Context::background();

  Pool trusted = Pool::create(config(certs.path("ca.pem")), {});
  // The status row is a name and a value, so column 1 holds the cipher; it is empty on an
  // unencrypted session.
  auto [row, err] =
      mysqltest::run([&] { return trusted.queryRow(ctx, "SHOW SESSION STATUS LIKE 'Ssl_cipher'"); });
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(row.get<std::string>(1).value.empty());

  Pool untrusted = Pool::create(config(certs.path("other-ca.pem")), {});
  platform::Error refused = mysqltest::run([&] { return untrusted.ping(ctx); });
  EXPECT_TRUE(refused);
  // Failing is not enough: the error must also belong to the server category.
  EXPECT_EQ(refused.code().category(), serverCategory()) << refused.message();
}

}  // namespace
