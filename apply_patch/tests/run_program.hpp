// Runs the built program as a child process: arguments, a working directory
// and standard input in; standard output, standard error and the exit status
// out.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace apply_patch::testing {

struct ProgramRun {
  // The program to run: the built one unless set (see reachable_program).
  std::string program{};
  std::vector<std::string> args{};
  std::filesystem::path directory{};  // the working directory
  std::string input{};                // standard input, unless stdin_fd is set
  // Feeds the input through a pipe, as the host does, instead of a regular
  // file, whose size the program takes as a hint for its read.
  bool input_through_pipe = false;
  std::optional<int> stdin_fd{};   // instead of the input
  std::optional<int> stdout_fd{};  // instead of capturing standard output
  // Runs in the child once it is in the working directory, just before exec;
  // false ends the child with status 126. Standard output and standard error
  // are regular files by then, so a file-size limit set here holds for them
  // too.
  std::function<bool()> in_child{};
};

struct ProgramResult {
  int status = -1;  // the exit status, or 128 + the signal that ended the program
  std::string out{};
  std::string err{};
};

namespace run_program_detail {

using File = std::unique_ptr<std::FILE, decltype(&std::fclose)>;

// An unnamed temporary file that the child gets only through dup2.
inline File anonymous_file() {
  File file(std::tmpfile(), &std::fclose);
  if (file) ::fcntl(::fileno(file.get()), F_SETFD, FD_CLOEXEC);
  return file;
}

inline bool write_all(int fd, const std::string& bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n <= 0) return false;
    data += n, left -= static_cast<std::size_t>(n);
  }
  return true;
}

inline std::string read_from_start(int fd) {
  std::string out;
  if (::lseek(fd, 0, SEEK_SET) != 0) return out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

// When BRENVIK_TEST_OUTPUT_DIR names a directory, every line the program
// answered with (statuses 0 and 1) is kept there too, one file per run, named
// after what it must be, so that the message schemas are checked against
// every real output of these tests.
inline void keep_output(const ProgramRun& run, const ProgramResult& result) {
  const char* directory = std::getenv("BRENVIK_TEST_OUTPUT_DIR");
  if (directory == nullptr || *directory == '\0' || result.out.empty()) return;
  if (result.status != 0 && result.status != 1) return;
  static unsigned counter = 0;
  const std::string kind = run.args.empty() ? "patch-response" : "version-record";
  const std::string name = kind + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".json";
  std::ofstream(std::filesystem::path(directory) / name, std::ios::binary) << result.out;
}

// In a forked child: the standard streams, the working directory, then
// exec. Never returns.
[[noreturn]] inline void become_program(const ProgramRun& run, int in, int out, int err, std::vector<char*>& argv) {
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
  if (::chdir(run.directory.c_str()) != 0) ::_exit(126);
  // The program starts as from a shell: every signal at its default
  // disposition and none blocked, whatever the test process changed.
  for (const int signal_number : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGHUP}) ::signal(signal_number, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (run.in_child && !run.in_child()) ::_exit(126);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

}  // namespace run_program_detail

// Waits at most 30 seconds for the program; one that takes longer is killed
// and the test fails.
inline ProgramResult run_program(const ProgramRun& run) {
  using namespace run_program_detail;
  ProgramResult result;
  const File in_file = anonymous_file();
  const File out_file = anonymous_file();
  const File err_file = anonymous_file();
  if (!in_file || !out_file || !err_file) {
    ADD_FAILURE() << "no temporary file for the program's standard streams";
    return result;
  }
  int in_pipe[2] = {-1, -1};
  int in = ::fileno(in_file.get());
  if (run.stdin_fd) {
    in = *run.stdin_fd;
  } else if (run.input_through_pipe) {
    // pipe and then close-on-exec, since not every system has pipe2; the test
    // starts no other process meanwhile.
    if (::pipe(in_pipe) != 0 || ::fcntl(in_pipe[0], F_SETFD, FD_CLOEXEC) != 0 ||
        ::fcntl(in_pipe[1], F_SETFD, FD_CLOEXEC) != 0) {
      ADD_FAILURE() << "no pipe for the program's standard input";
      return result;
    }
    in = in_pipe[0];
  } else if (!write_all(in, run.input) || ::lseek(in, 0, SEEK_SET) != 0) {
    ADD_FAILURE() << "could not write the program's standard input";
    return result;
  }
  const int out = run.stdout_fd ? *run.stdout_fd : ::fileno(out_file.get());
  const int err = ::fileno(err_file.get());
  const std::string program = run.program.empty() ? std::string(APPLY_PATCH_BINARY) : run.program;
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (const auto& a : run.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const pid_t child = ::fork();
  if (child == 0) become_program(run, in, out, err, argv);
  if (in_pipe[0] >= 0) ::close(in_pipe[0]);
  if (child < 0) {
    if (in_pipe[1] >= 0) ::close(in_pipe[1]);
    ADD_FAILURE() << "fork failed";
    return result;
  }
  if (in_pipe[1] >= 0) {
    // A program that ends without reading must not take the test with it.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    write_all(in_pipe[1], run.input);
    std::signal(SIGPIPE, previous);
    ::close(in_pipe[1]);
  }

  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ADD_FAILURE() << "the program did not end";
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (!run.stdout_fd) result.out = read_from_start(out);
  result.err = read_from_start(err);
  keep_output(run, result);
  return result;
}

// Starts every run before any of them gets its input, then gives each its
// input through a pipe, so that the programs do their work at the same
// time; waits at most 60 seconds for all of them.
inline std::vector<ProgramResult> run_programs_at_once(const std::vector<ProgramRun>& runs) {
  using namespace run_program_detail;
  struct Started {
    pid_t pid = -1;
    int input = -1;
    File out{nullptr, &std::fclose};
    File err{nullptr, &std::fclose};
  };
  std::vector<Started> started(runs.size());
  const std::string built = APPLY_PATCH_BINARY;
  for (std::size_t k = 0; k < runs.size(); ++k) {
    Started& s = started[k];
    s.out = anonymous_file();
    s.err = anonymous_file();
    int in_pipe[2];
    if (!s.out || !s.err || ::pipe(in_pipe) != 0) {
      ADD_FAILURE() << "no streams for program " << k;
      continue;
    }
    ::fcntl(in_pipe[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(in_pipe[1], F_SETFD, FD_CLOEXEC);
    std::vector<char*> argv = {const_cast<char*>(runs[k].program.empty() ? built.c_str() : runs[k].program.c_str())};
    for (const auto& a : runs[k].args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    s.pid = ::fork();
    if (s.pid == 0) become_program(runs[k], in_pipe[0], ::fileno(s.out.get()), ::fileno(s.err.get()), argv);
    ::close(in_pipe[0]);
    s.input = in_pipe[1];
  }
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  for (std::size_t k = 0; k < runs.size(); ++k) {
    if (started[k].input < 0) continue;
    write_all(started[k].input, runs[k].input);
    ::close(started[k].input);
  }
  std::signal(SIGPIPE, previous);
  std::vector<ProgramResult> results(runs.size());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (std::size_t k = 0; k < runs.size(); ++k) {
    if (started[k].pid <= 0) continue;
    int status = 0;
    while (::waitpid(started[k].pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(started[k].pid, SIGKILL);
        ::waitpid(started[k].pid, &status, 0);
        ADD_FAILURE() << "program " << k << " did not end";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    results[k].status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    results[k].out = read_from_start(::fileno(started[k].out.get()));
    results[k].err = read_from_start(::fileno(started[k].err.get()));
    keep_output(runs[k], results[k]);
  }
  return results;
}

// A copy of the built program that every user can run, for tests that run
// it as another user: the build tree may lie under a folder only its owner
// can enter (a home directory of mode 0700, a mktemp -d folder). The copy
// lives in a folder of its own under the temporary directory, made once per
// test process and removed when it ends.
inline const std::string& reachable_program() {
  struct Copy {
    std::filesystem::path folder;
    std::string program;
    Copy() {
      std::string pattern = (std::filesystem::temp_directory_path() / "brenvik-apply-patch-program-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) return;
      folder = pattern;
      const std::filesystem::path copy = folder / "brenvik-apply-patch";
      std::error_code error;
      std::filesystem::copy_file(APPLY_PATCH_BINARY, copy, error);
      if (error || ::chmod(folder.c_str(), 0755) != 0 || ::chmod(copy.c_str(), 0755) != 0) return;
      program = copy.string();
    }
    ~Copy() {
      std::error_code error;
      if (!folder.empty()) std::filesystem::remove_all(folder, error);
    }
  };
  static const Copy copy;
  return copy.program;
}

}  // namespace apply_patch::testing
