// Test support: runs the built program as the host does, standard input
// empty, every signal at its default disposition (a harness that ignores
// SIGPIPE would hide how the program meets a closed pipe), and captures its
// status, what it printed and its peak memory.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace grounding::test_support {

struct ProgramRun {
  std::vector<std::string> arguments;  // after the program's name
  // Standard output and error go to ".stdout" and ".stderr" in this directory.
  std::filesystem::path captureDirectory;
  // Standard output goes here instead, and is not read back (a device such as /dev/full).
  std::optional<std::filesystem::path> stdoutPath;
  // Standard output is a pipe whose reading end is already closed.
  bool stdoutClosedPipe = false;
  std::optional<std::filesystem::path> workingDirectory;  // the test's own when absent
  std::vector<std::string> extraEnvironment;              // ahead of the inherited variables
};

struct ProgramOutcome {
  bool spawned = false;
  int status = -1;  // the exit status, or 128 + the signal
  std::string out;
  std::string err;
  long peakKilobytes = 0;  // the program's own peak resident memory
};

inline std::string readWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// When BRENVIK_TEST_OUTPUT_DIR names a directory, every record the program
// wrote (status 0) is kept there too, one file per run, so that the record's
// schema is checked against every real output of these tests.
inline void keepRecord(const ProgramOutcome& outcome) {
  const char* directory = std::getenv("BRENVIK_TEST_OUTPUT_DIR");
  if (directory == nullptr || *directory == '\0' || outcome.status != 0 || outcome.out.empty()) return;
  static unsigned counter = 0;
  const std::string name =
      "grounding-record-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".json";
  std::ofstream(std::filesystem::path(directory) / name, std::ios::binary) << outcome.out;
}

inline ProgramOutcome runProgram(const ProgramRun& run) {
  const std::filesystem::path outPath = run.stdoutPath.value_or(run.captureDirectory / ".stdout");
  const std::filesystem::path errPath = run.captureDirectory / ".stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  int closedPipe[2] = {-1, -1};
  if (run.stdoutClosedPipe) {
    if (::pipe2(closedPipe, O_CLOEXEC) != 0) return {};
    ::close(closedPipe[0]);
    posix_spawn_file_actions_adddup2(&actions, closedPipe[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (run.workingDirectory) posix_spawn_file_actions_addchdir_np(&actions, run.workingDirectory->c_str());
  std::string program = GROUNDING_BINARY;
  std::vector<std::string> words = run.arguments;
  std::vector<char*> argv{program.data()};
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> variables = run.extraEnvironment;
  for (char** entry = environ; *entry != nullptr; ++entry) variables.emplace_back(*entry);
  std::vector<char*> environment;
  for (std::string& variable : variables) environment.push_back(variable.data());
  environment.push_back(nullptr);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attributes, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  ProgramOutcome outcome;
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environment.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (closedPipe[1] >= 0) ::close(closedPipe[1]);
  if (spawned != 0) return outcome;
  outcome.spawned = true;
  int status = 0;
  struct rusage usage {};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  outcome.peakKilobytes = usage.ru_maxrss;
  outcome.out = run.stdoutPath || run.stdoutClosedPipe ? "" : readWholeFile(outPath);
  outcome.err = readWholeFile(errPath);
  keepRecord(outcome);
  return outcome;
}

}  // namespace grounding::test_support
