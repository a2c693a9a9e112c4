// Child processes for the probe tests and benchmarks: start a program with a
// changed environment, read its output, and always stop and reap it again by
// its process id, also when a test fails half-way.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace probes_testing {

// Environment changes: a value sets the variable, nullopt removes it.
using EnvironmentChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct StartOptions {
  bool captureStdout = false;  // readable through stdoutFd()
  int inheritFd = -1;          // this descriptor becomes descriptor 3 in the child
  bool silenceStderr = true;   // standard error goes to /dev/null
  std::string stderrFile;      // when set, standard error goes to this file instead
};

// An owned child process: the destructor terminates (SIGTERM, then SIGKILL
// after a grace period) and reaps it unless it was already waited for.
class ChildProcess {
 public:
  static std::expected<ChildProcess, std::string> start(const std::vector<std::string>& argv,
                                                        const EnvironmentChanges& environment,
                                                        const StartOptions& options = {});
  // An object that owns no process yet (to be assigned later).
  static ChildProcess none() { return ChildProcess(-1, -1); }
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  int stdoutFd() const { return stdout_; }

  // Reads one line (without its line feed) from the captured output;
  // nullopt at end of file or when `timeout` passes first.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);

  // Sends `signal` and reaps the process; returns its wait status.
  int stop(int signal);

  // Sends `signal` (SIGSTOP, SIGCONT, ...) and leaves the process running.
  int signal(int signal) const;

  // True once the process has ended (it is reaped then).
  bool exited();

 private:
  ChildProcess(pid_t pid, int stdoutFd) : pid_(pid), stdout_(stdoutFd) {}
  void release();

  pid_t pid_ = -1;
  int stdout_ = -1;
  std::string buffered_;
};

struct RunResult {
  int status = -1;  // exit status; 128 + signal number when killed; -1 when it could not start
  std::string out;
  std::string err;
};

// Runs a program to its end with the given environment changes and returns
// its status and both output streams. A run that outlives `timeout` is
// killed (status 128 + SIGKILL).
RunResult run(const std::vector<std::string>& argv, const EnvironmentChanges& environment,
              std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Runs a program to its end with its standard output on a pipe whose
// reading end is already closed; `out` stays empty.
RunResult runIntoClosedPipe(const std::vector<std::string>& argv, const EnvironmentChanges& environment);

// Polls `ready` every 20 ms until it holds or `timeout` passes; returns
// whether it held.
bool waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout);

// A fresh temporary directory, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A copy of a program of the build tree that any user may run: the tests
// run some programs as a throwaway user, who cannot enter a checkout kept
// in a folder only its owner may enter (a home folder, a `mktemp -d`). The
// copy lies in a temporary folder open to all, made once per process and
// removed when it ends; the same program gives the same copy. The path
// itself when it cannot be copied.
std::string reachableProgram(const std::string& path);

}  // namespace probes_testing
