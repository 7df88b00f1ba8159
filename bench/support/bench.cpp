/*
 * Starts and stops child processes, runs shell commands, and turns wrk's text report into numbers.
 * runWrk builds a command line, hands it to capture for the combined output, then searches that
 * text with one regular expression per figure, converting times to milliseconds. Failures to run a
 * command or to get a rate surface as exceptions, while a figure missing from the report keeps its
 * default of zero.
 */
#include "support/bench.hpp"
#include "support/servers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <thread>

namespace bench {

// The test harness already knows how to find a free port and wait for a listener.
int freePort() {
  return testsupport::freePort();
}

bool waitForPort(int port, int timeoutMs) {
  return testsupport::waitForPort(port, std::chrono::milliseconds(timeoutMs));
}

Child::Child(std::vector<std::string> argv, std::vector<std::string> env, const std::string& output) {
  pid_ = ::fork();
  if (pid_ == 0) {
    int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    // putenv keeps the pointer rather than a copy. The strings belong to the forked child's own
    // memory and outlive the exec call, and the parent's environment is untouched.
    for (auto& e : env) ::putenv(e.data());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
}

// SIGKILL cannot be caught, so the wait ends without the child's cooperation; waiting also reaps
// it, leaving no zombie.
Child::~Child() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

namespace {

double toMs(double value, const std::string& unit) {
  if (unit == "us") return value / 1000;
  if (unit == "s") return value * 1000;
  return value;
}

}  // namespace

std::string capture(const std::string& cmd) {
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("cannot run: " + cmd);
  std::string out;
  std::array<char, 4096> buf;
  while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  // pclose gives the shell's wait status, so a non-zero exit throws with whatever output was read.
  if (::pclose(p) != 0) throw std::runtime_error("failed: " + cmd + "\n" + out);
  return out;
}

void shell(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

WrkResult runWrk(const std::string& url, int connections, int threads, int seconds,
                 const std::string& extra) {
  // wrk exits 0 on socket errors and non-2xx answers: those are read from its report.
  std::string out =
      capture("wrk --latency -t" + std::to_string(threads) + " -c" + std::to_string(connections) + " -d" +
              std::to_string(seconds) + "s " + extra + " '" + url + "' 2>&1");
  WrkResult r;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))")))
    r.requestsPerSecond = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(\s50%\s+([0-9.]+)(us|ms|s))")))
    r.p50Ms = toMs(std::stod(m[1]), m[2]);
  if (std::regex_search(out, m, std::regex(R"(\s99%\s+([0-9.]+)(us|ms|s))")))
    r.p99Ms = toMs(std::stod(m[1]), m[2]);
  // The Latency row reads average, deviation, maximum; two columns are skipped to take the third.
  if (std::regex_search(out, m, std::regex(R"(Latency\s+\S+\s+\S+\s+([0-9.]+)(us|ms|s))")))
    r.maxMs = toMs(std::stod(m[1]), m[2]);
  if (std::regex_search(out, m, std::regex(R"(([0-9]+) requests in)"))) r.requests = std::stol(m[1]);
  if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses:\s+([0-9]+))")))
    r.non2xx = std::stol(m[1]);
  for (const char* pattern : {R"(Socket errors:[^\n]*)", R"(Non-2xx or 3xx responses:[^\n]*)"})
    if (std::regex_search(out, m, std::regex(pattern))) r.errors += std::string(m[0]) + "; ";
  if (r.requestsPerSecond == 0) throw std::runtime_error("wrk gave no rate: " + out);
  return r;
}

// Takes its own copy to sort. An even count gives the upper middle value: 1, 2, 3, 4 yields index
// 2, which is 3.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace bench
