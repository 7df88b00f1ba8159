// Real servers for integration tests: redis-server and mariadbd started in a temporary folder on a free
// loopback port, stopped (and the folder removed) when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A loopback TCP port nobody listens on right now.
int freePort();

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "basquin-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A child process with its output in a log file; killed (SIGKILL after SIGTERM) when destroyed.
class Process {
 public:
  Process() = default;
  Process(std::vector<std::string> argv, const std::filesystem::path& logFile);
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  void stop();
  bool running() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Waits until something accepts TCP connections on 127.0.0.1:port.
bool waitForPort(int port, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Certificates for TLS tests, made with the openssl command: a CA and a server certificate it signed.
struct TlsFiles {
  std::filesystem::path caCert;
  std::filesystem::path caKey;
  std::filesystem::path serverCert;
  std::filesystem::path serverKey;
};
// Writes the files into dir; subjectAltName is the server certificate's ("IP:127.0.0.1,DNS:localhost").
TlsFiles makeTlsFiles(const std::filesystem::path& dir, const std::string& subjectAltName);

struct RedisOptions {
  std::vector<std::string> extraArgs;  // appended to the command line ("--requirepass", "x", ...)
  // When set the server speaks TLS only, on port(), with this certificate; clients are not asked for one.
  std::optional<TlsFiles> tls;
};

class RedisServer {
 public:
  explicit RedisServer(RedisOptions options = {});
  ~RedisServer();
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  void stop();
  void start();                                 // again, on the same port and folder
  pid_t pid() const { return process_.pid(); }  // to stall it with SIGSTOP
  // Runs redis-cli against this server and gives its output ("PING" -> "PONG").
  std::string cli(const std::vector<std::string>& args) const;
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  RedisOptions options_;
  TempDir dir_{"basquin-redis"};
  int port_;
  Process process_;
};

// A Redis Cluster on loopback: `primaries` primaries with `replicasPerPrimary` replicas each, slots spread
// by redis-cli --cluster create; returns once every node reports the cluster ok and the replicas are synced.
class RedisCluster {
 public:
  explicit RedisCluster(int primaries = 3, int replicasPerPrimary = 1);
  ~RedisCluster();
  const std::vector<std::unique_ptr<RedisServer>>& nodes() const { return nodes_; }
  std::vector<std::string> addresses() const;
  // redis-cli on the node that serves the address ("127.0.0.1:port").
  std::string cli(const std::string& address, const std::vector<std::string>& args) const;
  // The node ID of the node at address.
  std::string nodeId(const std::string& address) const;
  // The address of the primary that serves slot, from the nodes' own view.
  std::string primaryOf(unsigned slot) const;
  // Waits until every replica has what its primary has (replication offsets equal).
  void waitForReplicas() const;

 private:
  std::vector<std::unique_ptr<RedisServer>> nodes_;
};

struct MariaDbOptions {
  std::vector<std::string> extraArgs;  // appended to mariadbd's command line ("--ssl-cert=...", ...)
};

// One mariadbd with a root account on TCP (password "root") and a database "basquin".
class MariaDbServer {
 public:
  MariaDbServer();
  explicit MariaDbServer(MariaDbOptions options);
  ~MariaDbServer();
  int port() const { return port_; }
  std::string host() const { return "127.0.0.1"; }
  std::string user() const { return "root"; }
  std::string password() const { return "root"; }
  std::string database() const { return "basquin"; }
  // Runs SQL through the mariadb client; gives its output (tab-separated, no column names).
  std::string sql(const std::string& statements, const std::string& database = "basquin") const;
  void stop();
  void start();
  pid_t pid() const { return process_.pid(); }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_{"basquin-mariadb"};
  int port_;
  Process process_;
  MariaDbOptions options_;
};

// Stops a process with SIGSTOP for its own life and lets it go on (SIGCONT) when it ends, whatever the test
// did meanwhile: a stalled server, not a dead one.
class Stall {
 public:
  explicit Stall(pid_t pid);
  ~Stall();
  Stall(const Stall&) = delete;
  Stall& operator=(const Stall&) = delete;
  void release();

 private:
  pid_t pid_;
};

// Runs a command and gives its standard output; throws when it exits non-zero.
std::string run(const std::vector<std::string>& argv, const std::string& input = {});

}  // namespace testsupport
