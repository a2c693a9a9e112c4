// The command line of the built program: arguments, standard input, standard
// output and exit statuses, run for real.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol.hpp"

namespace apply_patch {
namespace {

namespace fs = std::filesystem;

const std::string kUsage = "only --version-json is supported; patch requests are stdin JSON\n";

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

struct Options {
  std::optional<int> stdin_fd;   // instead of a file holding the input
  std::optional<int> stdout_fd;  // instead of a file collecting the output
  bool remove_working_directory = false;
};

Options with_stdin(int fd) {
  Options options;
  options.stdin_fd = fd;
  return options;
}

Options with_stdout(int fd) {
  Options options;
  options.stdout_fd = fd;
  return options;
}

class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "apply-patch-cli-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directory(dir_ / "work");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the program in dir_/work with the arguments and input; waits at most
  // 30 seconds for it.
  Outcome run(const std::vector<std::string>& args, const std::string& input, const Options& options = Options()) {
    write(dir_ / "stdin", input);
    const fs::path out_path = dir_ / "stdout";
    const fs::path err_path = dir_ / "stderr";
    const fs::path work = dir_ / "work";
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int in = options.stdin_fd ? *options.stdin_fd : ::open((dir_ / "stdin").c_str(), O_RDONLY);
      const int out = options.stdout_fd ? *options.stdout_fd
                                        : ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) _exit(126);
      if (::chdir(work.c_str()) != 0) _exit(126);
      if (options.remove_working_directory && ::rmdir(work.c_str()) != 0) _exit(126);
      std::vector<char*> argv = {const_cast<char*>(APPLY_PATCH_BINARY)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(APPLY_PATCH_BINARY, argv.data());
      _exit(127);
    }
    Outcome outcome;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "the program did not end";
        return outcome;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (!options.stdout_fd) outcome.out = read(out_path);
    outcome.err = read(err_path);
    if (options.remove_working_directory) fs::create_directory(work);
    return outcome;
  }

  static void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  fs::path dir_;
};

TEST_F(CommandLine, AnythingButNoArgumentsOrExactlyVersionJsonIsAUsageError) {
  const std::vector<std::vector<std::string>> usage_errors = {
      {"--version-json", "extra"}, {"extra", "--version-json"}, {"--VERSION-JSON"}, {"--version"},
      {"--version-jso"},           {"--version-json="},         {"--version-json "}, {"--help"},
      {"-h"},                      {""},                        {"-"},
      {"--version-json\xff"},      {"\xc3\x28"},  // not UTF-8
  };
  for (const auto& args : usage_errors) {
    const Outcome outcome = run(args, "{\"patch\":\"\"}");
    EXPECT_EQ(outcome.status, 2) << args[0];
    EXPECT_EQ(outcome.out, "") << args[0];
    EXPECT_EQ(outcome.err, kUsage) << args[0];
  }
}

TEST_F(CommandLine, VersionJsonPrintsTheRecordAndLeavesStandardInputUnread) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The write end stays open: a program that read its input to the end would
  // wait forever.
  ASSERT_EQ(::write(pipe_fds[1], "unread", 6), 6);
  const Outcome outcome = run({"--version-json"}, "", with_stdin(pipe_fds[0]));
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, version_json() + "\n");
  EXPECT_EQ(outcome.err, "");
  ::close(pipe_fds[1]);
  char buffer[16];
  EXPECT_EQ(::read(pipe_fds[0], buffer, sizeof buffer), 6);
  ::close(pipe_fds[0]);
}

TEST_F(CommandLine, EmptyInputGetsTheParseFailureResponse) {
  const Outcome outcome = run({}, "");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, to_json(failure_response(FailureKind::Parse,
                                                  "invalid request JSON: EOF while parsing a value at line 1 column 0")) +
                             "\n");
  EXPECT_EQ(outcome.err, "");
}

TEST_F(CommandLine, UnreadableInputEndsWithStatusTwoAndNothingOnStandardOutput) {
  Outcome outcome = run({}, "{\"patch\":\"caf\xe9\"}");
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "failed to read stdin: stream did not contain valid UTF-8\n");

  const int directory = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory, 0);
  outcome = run({}, "", with_stdin(directory));
  ::close(directory);
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "failed to read stdin: Is a directory (os error 21)\n");
}

TEST_F(CommandLine, AppliesARequestInTheWorkingDirectoryInEitherForm) {
  const std::string patch = R"("*** Begin Patch\n*** Add File: sub/new.txt\n+hello \u00e9\n*** End Patch\n")";
  for (const std::string& request : {"{\"patch\":" + patch + "}\n", "[" + patch + "]"}) {
    const Outcome outcome = run({}, request);
    EXPECT_EQ(outcome.status, 0) << request;
    EXPECT_EQ(outcome.err, "");
    ASSERT_TRUE(outcome.out.ends_with("\n"));
    EXPECT_EQ(outcome.out.find('\n'), outcome.out.size() - 1);
    EXPECT_NE(outcome.out.find(R"("ok":true,"partial":false,"planned_paths":["sub/new.txt"],)"), std::string::npos)
        << outcome.out;
    EXPECT_EQ(read(dir_ / "work" / "sub" / "new.txt"), "hello \u00e9\n");
    fs::remove_all(dir_ / "work" / "sub");
  }
}

TEST_F(CommandLine, RejectedRequestsAndPatchesAnswerWithStatusOneAndChangeNothing) {
  struct Case {
    std::string request;
    std::string error;
  };
  const Case cases[] = {
      {R"({"patch":"*** Begin Patch\n*** Add File: a\n*** End Patch","dry_run":true})",
       "invalid request JSON: unknown field `dry_run`, expected `patch` at line 1 column 68"},
      {"{\"patch\":\"*** Begin Patch\n*** Add File: a\n*** End Patch\"}",
       "invalid request JSON: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 26"},
      {R"({"patch":null})", "invalid request JSON: invalid type: null, expected a string at line 1 column 13"},
      {R"(["*** Begin Patch\n*** Add File: a\n*** End Patch", "x"])",
       "invalid request JSON: trailing characters at line 1 column 53"},
      {R"({"patch":"*** Begin Patch\n*** End Patch"})", "patch contains no hunks"},
      {R"({"patch":"*** Begin Patch\n*** Delete File: missing\n*** End Patch"})", "missing file for delete: missing"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = run({}, c.request);
    EXPECT_EQ(outcome.status, 1) << c.request;
    EXPECT_EQ(outcome.err, "");
    const FailureKind kind = c.error.starts_with("missing file") ? FailureKind::Context : FailureKind::Parse;
    EXPECT_EQ(outcome.out, to_json(failure_response(kind, c.error)) + "\n") << c.request;
    EXPECT_TRUE(fs::is_empty(dir_ / "work")) << c.request;
  }
}

TEST_F(CommandLine, AClosedStandardOutputIsReportedWithStatusTwo) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::close(pipe_fds[0]);
  for (const auto& args : {std::vector<std::string>{"--version-json"}, std::vector<std::string>{}}) {
    const Outcome outcome = run(args, "", with_stdout(pipe_fds[1]));
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err, "failed to write to stdout: Broken pipe (os error 32)\n");
  }
  ::close(pipe_fds[1]);
}

TEST_F(CommandLine, AVanishedWorkingDirectoryIsReportedWithStatusTwo) {
  Options options;
  options.remove_working_directory = true;
  const Outcome outcome = run({}, R"({"patch":"*** Begin Patch\n*** Add File: a\n+x\n*** End Patch"})", options);
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "failed to determine the working directory: No such file or directory (os error 2)\n");
}

}  // namespace
}  // namespace apply_patch
