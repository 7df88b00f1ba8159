/*
 * Starts redis-server and mariadbd as child processes, waits until they accept connections, and
 * drives them through their command-line clients. A server object picks its port once and keeps
 * its own folder, so that stop() followed by start() brings it back at the same address.
 * Long-lived servers go through Process, which logs to a file and ends the child; short commands
 * go through run(), which feeds standard input, collects the output and turns a failure into an
 * exception. The cluster builds on several single servers and polls them until their views agree.
 */
#include "support/servers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace testsupport {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Binding to port 0 makes the kernel choose a free port, which getsockname then reads back. The
// socket is closed again so that the server started next can bind the number itself.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

TempDir::TempDir(const std::string& prefix) {
  // mkdtemp writes the chosen name over the six X characters, so it needs a buffer it may change.
  std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

Process::Process(std::vector<std::string> argv, const fs::path& logFile) {
  std::vector<char*> args;
  // The pointers refer to the strings of argv, which is this constructor's own copy and lives
  // until the child has called execvp. The list must end with a null pointer.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_ = ::fork();
  // The child sends both output streams to the log and moves to its own process group, so that an
  // interrupt typed at the terminal reaches the tests and not the server. If execvp fails it
  // leaves with 127 through _exit, which skips the exit handlers and stdio buffers inherited from
  // the test. The constructor doesn't notice this; the server's start() does, when the port stays
  // closed.
  if (pid_ == 0) {
    int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::setpgid(0, 0);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

Process::~Process() {
  stop();
}

Process::Process(Process&& other) noexcept : pid_(other.pid_) {
  // With -1 here the moved-from object's destructor leaves the child alone.
  other.pid_ = -1;
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // The child held so far is ended first, or its pid would be lost. The self-assignment test
    // above keeps an object from stopping the very child it is to keep.
    stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

void Process::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // The child has 100 waits of 50 ms, about 5 seconds, to end by itself before SIGKILL. waitpid
  // with WNOHANG gives 0 while it still runs and its pid once it has been reaped. Setting pid_ to
  // -1 makes a second stop() do nothing, and keeps a later signal from hitting an unrelated
  // process that got the same number.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool Process::running() const {
  // Signal 0 delivers nothing and just tests whether the pid can be signalled. The check before it
  // matters because kill takes 0 and -1 as groups of processes.
  return pid_ > 0 && ::kill(pid_, 0) == 0;
}

bool waitForPort(int port, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    // Each attempt needs a fresh socket, as one whose connect failed can't portably be used again.
    // A bare TCP connection is enough, so this works for a TLS port too.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::string run(const std::vector<std::string>& argv, const std::string& input) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
  // The tool's standard error (openssl's progress lines, ...) is kept for the failure message rather than
  // written among the test report's lines.
  char errPath[] = "/tmp/basquin-run-stderr-XXXXXX";
  // The name is removed at once while the descriptor stays open, so the file goes away with its
  // last descriptor, whichever way this function ends. A file, unlike a third pipe, can't fill up
  // and block the tool.
  int errFd = ::mkstemp(errPath);
  if (errFd < 0) throw std::runtime_error("mkstemp failed");
  ::unlink(errPath);
  pid_t pid = ::fork();
  // The child must close its copy of in[1]: as long as it held one, a tool that reads to the end
  // of its input would wait forever.
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(errFd, 2);
    ::close(in[1]);
    ::close(out[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // Input is written on a second thread because both pipes have limited room. A tool that fills
  // its output pipe before reading all its input would otherwise block, while this side blocks on
  // writing to it. write may take just a part, so off moves on by what was taken. Closing in[1]
  // marks the end of input, also when input is empty.
  std::thread writer([&] {
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = ::write(in[1], input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(in[1]);
  });
  std::string output;
  std::array<char, 4096> buf;
  ssize_t n;
  while ((n = ::read(out[0], buf.data(), buf.size())) > 0) output.append(buf.data(), static_cast<size_t>(n));
  ::close(out[0]);
  writer.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::string errors;
  // The child's descriptor shares its file position with errFd, which therefore stands at the end
  // of what was written. pread with its own offset reads from the start regardless.
  for (off_t at = 0; (n = ::pread(errFd, buf.data(), buf.size(), at)) > 0; at += n)
    errors.append(buf.data(), static_cast<size_t>(n));
  ::close(errFd);
  // Death by a signal counts as failure too, as does the 127 of a command that couldn't be
  // executed.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("command failed: " + argv[0] + " (output: " + output + errors + ")");
  return output;
}

RedisServer::RedisServer(RedisOptions options) : options_(std::move(options)), port_(freePort()) {
  start();
}

RedisServer::~RedisServer() {
  stop();
}

// Call stop() first when the server is running: the new process is launched before the assignment
// to process_ ends the old one, and both would want the same port.
void RedisServer::start() {
  std::vector<std::string> argv{
      "redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1",   "--dir", dir_.path(),
      "--save",       "",       "--appendonly",        "no",     "--daemonize", "no"};
  if (options_.tls) {
    // Index 2 is the value after --port, so the order of the list above matters. Port 0 turns the
    // plain listener off, and TLS takes over the same number, which keeps port() and address()
    // valid in both modes.
    argv[2] = "0";
    argv.insert(argv.end(), {"--tls-port", std::to_string(port_), "--tls-cert-file", options_.tls->serverCert,
                             "--tls-key-file", options_.tls->serverKey, "--tls-ca-cert-file",
                             options_.tls->caCert, "--tls-auth-clients", "no"});
  }
  argv.insert(argv.end(), options_.extraArgs.begin(), options_.extraArgs.end());
  process_ = Process(argv, dir_.path() / "redis.log");
  if (!waitForPort(port_))
    throw std::runtime_error("redis-server did not start on port " + std::to_string(port_));
}

void RedisServer::stop() {
  process_.stop();
}

std::string RedisServer::cli(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"redis-cli", "-h", "127.0.0.1", "-p", std::to_string(port_)};
  if (options_.tls) argv.insert(argv.end(), {"--tls", "--cacert", options_.tls->caCert});
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

// The CA signs itself first, then the server gets a key and a signing request, and the CA signs
// that request. -nodes leaves the keys unencrypted, so that a server can load them without a
// passphrase. A failing openssl call throws from run().
TlsFiles makeTlsFiles(const fs::path& dir, const std::string& subjectAltName) {
  TlsFiles f{dir / "ca.crt", dir / "ca.key", dir / "server.crt", dir / "server.key"};
  run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-days", "2", "-subj", "/CN=basquin test CA", "-keyout", f.caKey, "-out", f.caCert});
  fs::path csr = dir / "server.csr";
  run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
       "/CN=basquin test server", "-keyout", f.serverKey, "-out", csr});
  // The alternative names are given to the signing step in a file of their own, since they aren't
  // part of the request made above. The file has to be closed, and so flushed, before openssl
  // reads it.
  fs::path ext = dir / "server.ext";
  {
    std::FILE* e = std::fopen(ext.c_str(), "w");
    if (!e) throw std::runtime_error("cannot write " + ext.string());
    std::fprintf(e, "subjectAltName=%s\n", subjectAltName.c_str());
    std::fclose(e);
  }
  run({"openssl", "x509", "-req", "-in", csr, "-CA", f.caCert, "-CAkey", f.caKey, "-CAcreateserial", "-days",
       "2", "-extfile", ext, "-out", f.serverCert});
  return f;
}

RedisCluster::RedisCluster(int primaries, int replicasPerPrimary) {
  // The defaults give 3 * (1 + 1) = 6 nodes. nodes.conf is a relative name, so each node writes it
  // in its own --dir folder.
  int total = primaries * (1 + replicasPerPrimary);
  for (int i = 0; i < total; ++i) {
    // The bus port is chosen too: port + 10000 may be taken or out of range.
    nodes_.push_back(std::make_unique<RedisServer>(
        RedisOptions{{"--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf",
                      "--cluster-node-timeout", "5000", "--cluster-port", std::to_string(freePort())}}));
  }
  std::vector<std::string> create{"redis-cli", "--cluster", "create"};
  for (const auto& a : addresses()) create.push_back(a);
  create.insert(create.end(), {"--cluster-replicas", std::to_string(replicasPerPrimary), "--cluster-yes"});
  run(create);
  // The create command's success isn't taken as proof that all nodes agree, so each is asked for
  // its own view: state ok and the full number of known nodes.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    bool ok = true;
    for (const auto& a : addresses()) {
      std::string info = cli(a, {"CLUSTER", "INFO"});
      ok = ok && info.find("cluster_state:ok") != std::string::npos &&
           info.find("cluster_known_nodes:" + std::to_string(total)) != std::string::npos;
    }
    if (ok) break;
    if (std::chrono::steady_clock::now() > until)
      throw std::runtime_error("redis cluster did not become ready");
    std::this_thread::sleep_for(100ms);
  }
  // Every node must see every replica attached before tests count on replica reads.
  until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    int linked = 0;
    for (const auto& a : addresses()) {
      std::string info = cli(a, {"INFO", "replication"});
      if (info.find("role:slave") != std::string::npos &&
          info.find("master_link_status:up") != std::string::npos)
        ++linked;
    }
    if (linked == primaries * replicasPerPrimary) break;
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("redis replicas did not link up");
    std::this_thread::sleep_for(100ms);
  }
}

RedisCluster::~RedisCluster() = default;

std::vector<std::string> RedisCluster::addresses() const {
  std::vector<std::string> out;
  for (const auto& n : nodes_) out.push_back(n->address());
  return out;
}

std::string RedisCluster::cli(const std::string& address, const std::vector<std::string>& args) const {
  // The match is on the exact text, so pass an address in the form that addresses() and
  // primaryOf() give.
  for (const auto& n : nodes_)
    if (n->address() == address) return n->cli(args);
  throw std::runtime_error("no cluster node at " + address);
}

std::string RedisCluster::nodeId(const std::string& address) const {
  std::string id = cli(address, {"CLUSTER", "MYID"});
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
  return id;
}

std::string RedisCluster::primaryOf(unsigned slot) const {
  // CLUSTER NODES lines: id addr@bus flags master ping pong epoch state slot-ranges...
  std::string nodes = cli(addresses().front(), {"CLUSTER", "NODES"});
  size_t pos = 0;
  while (pos < nodes.size()) {
    size_t end = nodes.find('\n', pos);
    if (end == std::string::npos) end = nodes.size();
    std::string line = nodes.substr(pos, end - pos);
    pos = end + 1;
    std::vector<std::string> f;
    size_t s = 0;
    while (s < line.size()) {
      size_t e = line.find(' ', s);
      if (e == std::string::npos) e = line.size();
      f.push_back(line.substr(s, e - s));
      s = e + 1;
    }
    // Flags can be combined, as in "myself,master", hence the search within the field. Primaries
    // without slots have just 8 fields and are passed over.
    if (f.size() < 9 || f[2].find("master") == std::string::npos) continue;
    for (size_t i = 8; i < f.size(); ++i) {
      if (f[i].front() == '[') continue;  // a slot being migrated or imported
      size_t dash = f[i].find('-');
      unsigned lo = static_cast<unsigned>(std::stoul(f[i].substr(0, dash)));
      unsigned hi = dash == std::string::npos ? lo : static_cast<unsigned>(std::stoul(f[i].substr(dash + 1)));
      if (slot >= lo && slot <= hi) return f[1].substr(0, f[1].find('@'));
    }
  }
  throw std::runtime_error("no primary serves slot " + std::to_string(slot));
}

void RedisCluster::waitForReplicas() const {
  auto field = [](const std::string& info, const std::string& key) -> long long {
    size_t p = info.find(key + ":");
    if (p == std::string::npos) return -1;
    return std::stoll(info.substr(p + key.size() + 1));
  };
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    bool synced = true;
    for (const auto& a : addresses()) {
      std::string info = cli(a, {"INFO", "replication"});
      if (info.find("role:slave") == std::string::npos) continue;
      // The replica's offset is read before its primary's, so writes in between can make it look
      // behind but not falsely caught up. With 1200 against 1250 another round follows after 20
      // ms.
      long long got = field(info, "slave_repl_offset");
      std::string host = "127.0.0.1";
      long long port = field(info, "master_port");
      std::string primary = cli(host + ":" + std::to_string(port), {"INFO", "replication"});
      if (got < field(primary, "master_repl_offset")) synced = false;
    }
    if (synced) return;
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("replicas did not catch up");
    std::this_thread::sleep_for(20ms);
  }
}

MariaDbServer::MariaDbServer() : port_(freePort()) {
  fs::path data = dir_.path() / "data";
  fs::create_directories(data);
  fs::create_directories(dir_.path() / "tmp");
  // Temporary tables in a folder of this server's own: servers set up side by side (the test shards) must
  // not share one.
  std::vector<std::string> install{"mariadb-install-db",
                                   "--no-defaults",
                                   "--datadir=" + data.string(),
                                   "--auth-root-authentication-method=normal",
                                   "--skip-test-db",
                                   "--tmpdir=" + (dir_.path() / "tmp").string()};
  if (::geteuid() == 0) install.push_back("--user=root");
  run(install);
  start();
  sql("ALTER USER 'root'@'localhost' IDENTIFIED BY 'root';"
      "CREATE USER IF NOT EXISTS 'root'@'127.0.0.1';"
      "ALTER USER 'root'@'127.0.0.1' IDENTIFIED BY 'root';"
      "GRANT ALL ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;"
      "CREATE DATABASE IF NOT EXISTS basquin;",
      "");
}

// The delegated constructor sets up and starts a plain server first; the extra arguments take
// effect with the restart, once accounts and database exist.
MariaDbServer::MariaDbServer(MariaDbOptions options) : MariaDbServer() {
  options_ = std::move(options);
  if (options_.extraArgs.empty()) return;
  stop();
  start();
}

MariaDbServer::~MariaDbServer() {
  stop();
}

void MariaDbServer::start() {
  fs::path data = dir_.path() / "data";
  std::vector<std::string> argv{"mariadbd",
                                "--no-defaults",
                                "--datadir=" + data.string(),
                                "--port=" + std::to_string(port_),
                                "--bind-address=127.0.0.1",
                                "--socket=" + (dir_.path() / "mysqld.sock").string(),
                                "--pid-file=" + (dir_.path() / "mysqld.pid").string(),
                                "--skip-log-bin",
                                "--innodb-buffer-pool-size=32M",
                                "--innodb-log-file-size=16M",
                                "--skip-name-resolve",
                                "--tmpdir=" + (dir_.path() / "tmp").string()};
  if (::geteuid() == 0) argv.push_back("--user=root");
  argv.insert(argv.end(), options_.extraArgs.begin(), options_.extraArgs.end());
  process_ = Process(argv, dir_.path() / "mariadbd.log");
  if (!waitForPort(port_, std::chrono::seconds(60)))
    throw std::runtime_error("mariadbd did not start on port " + std::to_string(port_));
}

void MariaDbServer::stop() {
  process_.stop();
}

std::string MariaDbServer::sql(const std::string& statements, const std::string& database) const {
  // The socket works before the root password is set and after.
  std::vector<std::string> argv{
      "mariadb", "--no-defaults", "--socket=" + (dir_.path() / "mysqld.sock").string(), "-uroot", "-N", "-B"};
  std::error_code ec;
  // The marker file records that root now has a password. The constructor's first call finds none
  // and connects without one; after its ALTER USER has succeeded the marker is made, and later
  // calls add -proot. Being in the server's folder, it also holds after a restart.
  if (fs::exists(dir_.path() / "password-set", ec)) argv.push_back("-proot");
  if (!database.empty()) argv.push_back(database);
  std::string out = run(argv, statements);
  if (statements.find("ALTER USER 'root'@'localhost'") != std::string::npos) {
    std::FILE* f = std::fopen((dir_.path() / "password-set").c_str(), "w");
    if (f) std::fclose(f);
  }
  return out;
}

// A stopped process doesn't act on SIGTERM until it continues, so calling Process::stop() during a
// stall waits the full 5 seconds and then kills.
Stall::Stall(pid_t pid) : pid_(pid) {
  ::kill(pid_, SIGSTOP);
}

Stall::~Stall() {
  release();
}

void Stall::release() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
  // Forgetting the pid makes the destructor do nothing after an early release().
  pid_ = -1;
}

}  // namespace testsupport
