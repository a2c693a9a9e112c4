// The command line of the built program: arguments, standard input, standard
// output and exit statuses, run for real.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol.hpp"
#include "run_program.hpp"
#include "temp_dir_test.hpp"

namespace apply_patch {
namespace {

namespace fs = std::filesystem;

// Compared for equality with everything on standard error, so a change of the program's wording,
// down to the final newline, has to be made here too.
const std::string kUsage = "only --version-json is supported; patch requests are stdin JSON\n";

using Outcome = testing::ProgramResult;

// What a run changes about the program's surroundings. With nothing set, the input comes from a
// file, the output is collected, and the working directory stays in place.
struct Options {
  std::optional<int> stdin_fd;   // instead of a file holding the input
  std::optional<int> stdout_fd;  // instead of a file collecting the output
  bool remove_working_directory = false;
};

// The caller still owns the descriptor after the run: tests go on to read from it or close it
// themselves.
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

class CommandLine : public testing::TempDirTest {
 protected:
  // Runs the program in the temporary directory with the arguments and input.
  Outcome run(const std::vector<std::string>& args, const std::string& input, const Options& options = Options()) {
    testing::ProgramRun program{.args = args, .directory = root(), .input = input};
    program.stdin_fd = options.stdin_fd;
    program.stdout_fd = options.stdout_fd;
    if (options.remove_working_directory) {
      // rmdir removes only an empty directory, so a test that sets this option must not have put
      // files into root() before the run.
      program.in_child = [this] { return ::rmdir(root().c_str()) == 0; };
    }
    const Outcome outcome = testing::run_program(program);
    // Puts an empty directory back under the same name, so root() is usable again once run
    // returns.
    if (options.remove_working_directory) fs::create_directory(root());
    return outcome;
  }
};

TEST_F(CommandLine, AnythingButNoArgumentsOrExactlyVersionJsonIsAUsageError) {
  // The flag has to match byte for byte: a shorter or longer spelling, another case, a trailing
  // space or a second argument is refused. In the last entry 0xC3 opens a two-byte sequence, but
  // 0x28 is no continuation byte (0x28 & 0xC0 is 0, not 0x80).
  const std::vector<std::vector<std::string>> usage_errors = {
      {"--version-json", "extra"}, {"extra", "--version-json"}, {"--VERSION-JSON"}, {"--version"},
      {"--version-jso"},           {"--version-json="},         {"--version-json "}, {"--help"},
      {"-h"},                      {""},                        {"-"},
      {"--version-json\xff"},      {"\xc3\x28"},  // not UTF-8
  };
  for (const auto& args : usage_errors) {
    // A well-formed request waits on standard input, so a program that ignored its arguments and
    // served it would not end with the usage text.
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
  // With the write end closed, this read cannot block: it gives 0 if the program consumed the
  // bytes, and all 6 if it left them alone.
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
  // 0xE9 opens a three-byte sequence, but the closing quote 0x22 follows it. The check covers the
  // raw bytes, so the fault is reported as a failed read and not as a JSON answer with status 1.
  Outcome outcome = run({}, "{\"patch\":\"caf\xe9\"}");
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "failed to read stdin: stream did not contain valid UTF-8\n");

  // A directory can be opened for reading, but read on it fails with EISDIR, which gives a real
  // read error without any fault injection.
  const int directory = ::open(root().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory, 0);
  outcome = run({}, "", with_stdin(directory));
  ::close(directory);
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "failed to read stdin: Is a directory (os error 21)\n");
}

// A host may hand over its pipe with O_NONBLOCK set; the request arrives
// later than the program starts to read.
TEST_F(CommandLine, WaitsForInputOnANonBlockingStandardInput) {
  int pipe_fds[2];
  // Without O_CLOEXEC the program would inherit a copy of the write end, and its own input would
  // never reach end of file after the writer closes.
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(pipe_fds[0], F_SETFL, ::fcntl(pipe_fds[0], F_GETFL) | O_NONBLOCK), 0);
  std::thread writer([write_end = pipe_fds[1]] {
    const std::string request = R"({"patch":"*** Begin Patch\n*** Add File: late.txt\n+late\n*** End Patch\n"})";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The first 10 bytes are exactly {"patch":" and the pause after them lets the pipe run empty
    // again in the middle of the request, not just before it.
    EXPECT_EQ(::write(write_end, request.data(), 10), 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(::write(write_end, request.data() + 10, request.size() - 10), static_cast<ssize_t>(request.size() - 10));
    ::close(write_end);
  });
  const Outcome outcome = run({}, "", with_stdin(pipe_fds[0]));
  // Joined before any check that could leave the test, since destroying a joinable std::thread
  // ends the whole process.
  writer.join();
  ::close(pipe_fds[0]);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(read_file("late.txt"), "late\n");
}

TEST_F(CommandLine, AppliesARequestInTheWorkingDirectoryInEitherForm) {
  const std::string patch = R"("*** Begin Patch\n*** Add File: sub/new.txt\n+hello \u00e9\n*** End Patch\n")";
  for (const std::string& request : {"{\"patch\":" + patch + "}\n", "[" + patch + "]"}) {
    const Outcome outcome = run({}, request);
    EXPECT_EQ(outcome.status, 0) << request;
    EXPECT_EQ(outcome.err, "");
    ASSERT_TRUE(outcome.out.ends_with("\n"));
    // The first newline is also the last byte, so the answer is a single line.
    EXPECT_EQ(outcome.out.find('\n'), outcome.out.size() - 1);
    EXPECT_NE(outcome.out.find(R"("ok":true,"partial":false,"planned_paths":["sub/new.txt"],)"), std::string::npos)
        << outcome.out;
    EXPECT_EQ(read_file("sub/new.txt"), "hello \u00e9\n");
    // Makes the second form create the directory again instead of finding the first form's result.
    fs::remove_all(at("sub"));
  }
}

TEST_F(CommandLine, RejectedRequestsAndPatchesAnswerWithStatusOneAndChangeNothing) {
  struct Case {
    std::string request;
    std::string error;
  };
  // Columns count bytes from 1 and point at the last byte read: in {"patch":null} the null fills
  // columns 10 to 13. In the second case a real newline follows 10 bytes of JSON and the 15 of the
  // first patch line, hence column 26.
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
    // The kind follows from the error text, so a new case that fails in planning with another
    // message needs this condition extended.
    const FailureKind kind = c.error.starts_with("missing file") ? FailureKind::Context : FailureKind::Parse;
    EXPECT_EQ(outcome.out, to_json(failure_response(kind, c.error)) + "\n") << c.request;
    EXPECT_TRUE(fs::is_empty(root())) << c.request;
  }
}

// Writing to a pipe without a reader raises SIGPIPE, which by default kills the process; status 2
// with a message requires the program to see the failed write instead.
TEST_F(CommandLine, AClosedStandardOutputIsReportedWithStatusTwo) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::close(pipe_fds[0]);
  // Covers both the version record and the answer to an empty request, as each is written to
  // standard output.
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
  // The patch itself could be applied, so the missing directory is the only reason to fail.
  const Outcome outcome = run({}, R"({"patch":"*** Begin Patch\n*** Add File: a\n+x\n*** End Patch"})", options);
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "failed to determine the working directory: No such file or directory (os error 2)\n");
}

}  // namespace
}  // namespace apply_patch
