/*
 * Starts programs with fork and exec, carries their output through pipes and reaps them by process
 * id. Both ways in, ChildProcess::start and runChild, go through spawn, and they end in waitFor,
 * which polls so that a wait has a limit. A ChildProcess holds a process id and the reading end of
 * a pipe, with -1 standing for "nothing owned"; its destructor and move assignment give both up
 * through release. runChild keeps no object: it drains both streams first and collects the status
 * afterwards.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

extern char** environ;

namespace probes_testing {
namespace {

constexpr auto kGracePeriod = std::chrono::seconds(3);

// Changes apply in order on top of this process's own environment, so the last one for a name
// wins: DISPLAY set to ":1" and then to nullopt ends up removed.
std::vector<std::string> buildEnvironment(const EnvironmentChanges& changes) {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    // Only the first equals sign separates: "A=b=c" is the name "A" with the value "b=c".
    const auto equals = text.find('=');
    if (equals != std::string::npos) {
      variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      variables[name] = *value;
    } else {
      variables.erase(name);
    }
  }
  std::vector<std::string> result;
  for (const auto& [name, value] : variables) {
    result.push_back(name + "=" + value);
  }
  return result;
}

// The result points into `strings`, which must outlive it and stay unchanged. The closing null is
// how exec finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (std::string& text : strings) {
    result.push_back(text.data());
  }
  result.push_back(nullptr);
  return result;
}

// Follows the shell's convention: exit(3) gives 3, death by SIGKILL (9) gives 137.
int exitCode(int waitStatus) {
  if (WIFEXITED(waitStatus)) {
    return WEXITSTATUS(waitStatus);
  }
  if (WIFSIGNALED(waitStatus)) {
    return 128 + WTERMSIG(waitStatus);
  }
  return -1;
}

// Waits for `pid` up to `timeout`; returns its wait status, or nullopt.
std::optional<int> waitFor(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      return status;
    }
    if (done < 0 && errno != EINTR) {
      // A process that cannot be waited for counts as finished with status -1, not as a timeout;
      // otherwise callers would go on to send SIGKILL to an id that may no longer be theirs.
      return -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Forks and executes. Everything the child touches is prepared before the
// fork, so the child calls only async-signal-safe functions.
pid_t spawn(const std::vector<std::string>& argv, const EnvironmentChanges& changes, int stdinFd,
            int stdoutFd, int stderrFd, int fd3) {
  std::vector<std::string> arguments = argv;
  std::vector<std::string> environment = buildEnvironment(changes);
  std::vector<char*> argp = pointers(arguments);
  std::vector<char*> envp = pointers(environment);
  const pid_t pid = fork();
  if (pid != 0) {
    return pid;
  }
  // The program starts the way a user's process does: every signal at its
  // default action and none blocked, whatever the test runner changed.
  struct sigaction defaultAction {};
  // exec resets caught signals by itself, but ignored signals and the blocked mask would carry
  // over into the program.
  defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&defaultAction.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) {
      sigaction(signal, &defaultAction, nullptr);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Standard streams first: their sources are descriptors above 2, which
  // the move to descriptor 3 below could otherwise overwrite.
  if (stdinFd >= 0) {
    // The copy made by dup2 lacks the close-on-exec flag of its source, so it survives the exec. A
    // negative source leaves the inherited stream in place.
    dup2(stdinFd, 0);
  }
  if (stdoutFd >= 0) {
    dup2(stdoutFd, 1);
  }
  if (stderrFd >= 0) {
    dup2(stderrFd, 2);
  }
  if (fd3 == 3) {
    // dup2 of a descriptor onto itself changes nothing, so here the close-on-exec flag has to be
    // cleared by hand.
    fcntl(3, F_SETFD, 0);
  } else if (fd3 >= 0) {
    dup2(fd3, 3);
  }
  // Descriptors inherited from the test runner without close-on-exec go here; a stray writing end
  // of a pipe would keep its reader from seeing end of file.
  for (int fd = fd3 >= 0 ? 4 : 3; fd < 1024; ++fd) {
    close(fd);
  }
  execvpe(argp[0], argp.data(), envp.data());
  // Reached only when exec fails. The caller then sees a process that started and exited with 127,
  // not an error from spawn; _exit skips the exit handlers and stdio buffers copied from the
  // parent.
  _exit(127);
}

}  // namespace

std::expected<ChildProcess, std::string> ChildProcess::start(const std::vector<std::string>& argv,
                                                             const EnvironmentChanges& environment,
                                                             const StartOptions& options) {
  int output[2] = {-1, -1};
  if (options.captureStdout && pipe2(output, O_CLOEXEC) != 0) {
    return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  }
  const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  const int logFile = options.stderrFile.empty()
                          ? -1
                          : open(options.stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t pid = spawn(argv, environment, devNull, options.captureStdout ? output[1] : devNull,
                          logFile >= 0 ? logFile : (options.silenceStderr ? devNull : -1), options.inheritFd);
  close(devNull);
  if (logFile >= 0) {
    close(logFile);
  }
  if (options.captureStdout) {
    // While the parent held this writing end, readLine would never see end of file after the child
    // is gone.
    close(output[1]);
  }
  if (pid < 0) {
    if (options.captureStdout) {
      close(output[0]);
    }
    return std::unexpected(std::string("fork: ") + std::strerror(errno));
  }
  return ChildProcess(pid, options.captureStdout ? output[0] : -1);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdout_(std::exchange(other.stdout_, -1)),
      buffered_(std::move(other.buffered_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The process owned so far is stopped before the new one is taken over, which can block for
    // the grace period.
    release();
    pid_ = std::exchange(other.pid_, -1);
    stdout_ = std::exchange(other.stdout_, -1);
    buffered_ = std::move(other.buffered_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  if (pid_ > 0) {
    stop(SIGTERM);
  }
  // Closed after the process has ended, so that its last writes while shutting down do not meet a
  // broken pipe.
  if (stdout_ >= 0) {
    close(stdout_);
    stdout_ = -1;
  }
}

int ChildProcess::stop(int signal) {
  // This guard matters: kill() with -1 would signal every process it may reach, and with 0 the
  // whole process group.
  if (pid_ <= 0) {
    return -1;
  }
  kill(pid_, signal);
  kill(pid_, SIGCONT);  // a stopped process would hold the signal back
  std::optional<int> status = waitFor(pid_, kGracePeriod);
  if (!status) {
    kill(pid_, SIGKILL);
    status = waitFor(pid_, std::chrono::hours(1));
  }
  // Once reaped, the id may be given to another process, so it must not be used again.
  pid_ = -1;
  return status.value_or(-1);
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Looked up before the time is checked, so a line already buffered is returned even with a
    // zero timeout. After reading "a\nb\nc" the calls give "a", then "b", and "c" stays buffered
    // until its line feed arrives.
    const auto newline = buffered_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (stdout_ < 0 || left.count() <= 0) {
      return std::nullopt;
    }
    pollfd descriptor{stdout_, POLLIN, 0};
    if (poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) {
      // Timeout or interruption: the loop works out the time left anew and ends there.
      continue;
    }
    char chunk[4096];
    const ssize_t count = read(stdout_, chunk, sizeof chunk);
    if (count <= 0) {
      if (count < 0 && errno == EINTR) {
        continue;
      }
      return std::nullopt;
    }
    buffered_.append(chunk, static_cast<std::size_t>(count));
  }
}

namespace {

// run() and runIntoClosedPipe(): with `stdoutClosed` the reading end of the
// output pipe is closed before the program starts, so its first write fails.
RunResult runChild(const std::vector<std::string>& argv, const EnvironmentChanges& environment,
                   std::chrono::milliseconds timeout, bool stdoutClosed) {
  RunResult result;
  int output[2] = {-1, -1};
  int error[2] = {-1, -1};
  if (pipe2(output, O_CLOEXEC) != 0) {
    return result;
  }
  if (pipe2(error, O_CLOEXEC) != 0) {
    close(output[0]);
    close(output[1]);
    return result;
  }
  if (stdoutClosed) {
    // With no reader left, a program that does not handle SIGPIPE dies at its first write, with
    // status 128 + 13 = 141.
    close(output[0]);
    output[0] = -1;
  }
  const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = spawn(argv, environment, devNull, output[1], error[1], -1);
  close(devNull);
  close(output[1]);
  close(error[1]);
  if (pid < 0) {
    if (output[0] >= 0) {
      close(output[0]);
    }
    close(error[0]);
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Both pipes are watched together, since a child blocked on a full error pipe would never finish
  // its output. poll() skips entries with a negative descriptor, which is how a closed stream
  // drops out.
  pollfd descriptors[2] = {{output[0], POLLIN, 0}, {error[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = stdoutClosed ? 1 : 2;
  bool timedOut = false;
  while (open > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    if (poll(descriptors, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up is also reported here, though only POLLIN was asked for; the read below then
      // returns 0.
      if (descriptors[i].fd < 0 || descriptors[i].revents == 0) {
        continue;
      }
      char chunk[4096];
      const ssize_t count = read(descriptors[i].fd, chunk, sizeof chunk);
      if (count > 0) {
        sinks[i]->append(chunk, static_cast<std::size_t>(count));
      } else if (count == 0 || errno != EINTR) {
        close(descriptors[i].fd);
        descriptors[i].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& descriptor : descriptors) {
    if (descriptor.fd >= 0) {
      close(descriptor.fd);
    }
  }
  if (timedOut) {
    kill(pid, SIGKILL);
  }
  // A program can close both streams and run on, so it gets `timeout` once more: a limit of 30 s
  // can mean nearly 60 s in all.
  std::optional<int> status = waitFor(pid, timedOut ? std::chrono::hours(1) : timeout);
  if (!status) {
    kill(pid, SIGKILL);
    status = waitFor(pid, std::chrono::hours(1));
  }
  result.status = exitCode(status.value_or(-1));
  return result;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const EnvironmentChanges& environment,
              std::chrono::milliseconds timeout) {
  return runChild(argv, environment, timeout, false);
}

RunResult runIntoClosedPipe(const std::vector<std::string>& argv, const EnvironmentChanges& environment) {
  return runChild(argv, environment, std::chrono::seconds(30), true);
}

// `ready` is called at least once, and once more after the last sleep, before giving up.
bool waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

int ChildProcess::signal(int signal) const { return pid_ > 0 ? kill(pid_, signal) : -1; }

bool ChildProcess::exited() {
  if (pid_ <= 0) {
    return true;
  }
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    // The exit status is dropped here; a later stop() returns -1 and the destructor sends no
    // signal.
    pid_ = -1;
    return true;
  }
  return false;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "brenvik-probe-XXXXXX").string();
  // mkdtemp replaces the X's in place. On failure the path stays empty, which callers test for.
  if (mkdtemp(pattern.data()) != nullptr) {
    path_ = pattern;
  }
}

TempDir::~TempDir() {
  if (!path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
}

std::string reachableProgram(const std::string& path) {
  static TempDir folder;
  static std::map<std::string, std::string> copies;
  // mkdtemp makes the folder for its owner only, so it is opened to other users once, at the first
  // call.
  static const bool open = !folder.path().empty() && chmod(folder.path().c_str(), 0755) == 0;
  if (!open) {
    return path;
  }
  if (const auto found = copies.find(path); found != copies.end()) {
    return found->second;
  }
  // The number keeps programs of the same file name apart: /a/tool and /b/tool become 0-tool and
  // 1-tool.
  const std::string copy = folder.path() + "/" + std::to_string(copies.size()) + "-" +
                           std::filesystem::path(path).filename().string();
  std::error_code error;
  std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing, error);
  if (error || chmod(copy.c_str(), 0755) != 0) {
    // A failure is not remembered, so the next call tries again under the same number;
    // overwrite_existing lets it replace a partial copy.
    return path;
  }
  return copies.emplace(path, copy).first->second;
}

}  // namespace probes_testing
