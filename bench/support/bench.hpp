// Helpers shared by the benchmarks: child processes, free ports, shell commands and wrk runs.
#pragma once

#include <string>
#include <vector>

namespace bench {

int freePort();
bool waitForPort(int port, int timeoutMs = 20000);

// A child process; stdout and stderr go to the given file (or /dev/null); killed when the object goes.
class Child {
 public:
  Child(std::vector<std::string> argv, std::vector<std::string> env = {},
        const std::string& output = "/dev/null");
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  int pid() const { return pid_; }

 private:
  int pid_;
};

struct WrkResult {
  double requestsPerSecond = 0;
  double p50Ms = 0;
  double p99Ms = 0;
  double maxMs = 0;
  long requests = 0;   // completed in the run
  long non2xx = 0;     // answers outside 2xx and 3xx
  std::string errors;  // wrk's socket-error and non-2xx lines ("...; "), empty when there were none
};

// Runs wrk against url and reads its rate and latency percentiles; `extra` is passed to wrk as it is
// (headers, a script).
WrkResult runWrk(const std::string& url, int connections, int threads, int seconds,
                 const std::string& extra = "");

// The standard output of a shell command; throws when it fails.
std::string capture(const std::string& cmd);
// Runs a shell command; throws when it fails.
void shell(const std::string& cmd);

// Median of the values.
double median(std::vector<double> v);

}  // namespace bench
