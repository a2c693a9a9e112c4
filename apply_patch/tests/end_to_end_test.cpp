// The built program, run in real temporary directories with a patch request
// on its standard input.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/xattr.h>
#endif

#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <tuple>
#include <utility>
#include <string>
#include <vector>

#include "file_ops.hpp"
#include "paths.hpp"
#include "run_program.hpp"
#include "temp_dir_test.hpp"

namespace apply_patch {
namespace {

// One run as the tests judge it. The default status of -1 matches neither exit code these tests
// expect, 0 or 1, so an Outcome that was never filled from a run cannot pass their status checks.
struct Outcome {
  std::string line;  // standard output without its final line feed
  std::string errors;  // standard error
  int status = -1;
  // The response from "ok" on: the part that does not depend on the build.
  std::string tail() const {
    // Without an "ok" key the whole line comes back, so a failed comparison prints what the
    // program really wrote instead of an empty string.
    const auto at = line.find("\"ok\":");
    return at == std::string::npos ? line : line.substr(at);
  }
};

// Writes a patch as one JSON string, quotes included. Bytes above 0x7F pass through as they are,
// so UTF-8 text survives. The only control characters escaped are line feed, tab and carriage
// return; any other would land raw in the JSON, which does not allow that, so such a patch needs a
// request written by hand.
std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// A test builds its files with the inherited helpers, calls apply(), then compares the answer and
// the directory afterwards. Tests that loop over cases call TearDown() and SetUp() themselves, so
// that a case starts without the files of the one before.
class EndToEnd : public testing::TempDirTest {
 protected:
  struct Options {
    bool as_nobody = false;             // run as uid/gid 65534 (only when the test runs as root)
    rlim_t file_size_limit = 0;         // RLIMIT_FSIZE for the run, 0 for none
  };

  // Runs the program in the temporary directory with {"patch": patch}.
  Outcome apply(const std::string& patch, const Options& options) {
    testing::ProgramRun program{.directory = root(), .input = "{\"patch\":" + json_string(patch) + "}"};
    program.input_through_pipe = true;
    if (options.as_nobody) {
      // Another user may not be able to enter the directories above the built program, so a
      // reachable copy is asked for. An empty path means there is none; the check records that as
      // a failure but does not stop the run.
      program.program = testing::reachable_program();
      EXPECT_FALSE(program.program.empty()) << "no copy of the program for another user";
    }
    // The limit and the change of user belong to the child, so the test process keeps its own
    // rights and can still check files and clean up. The options are captured by value, so the
    // stored function does not depend on the caller's reference.
    program.in_child = [options] {
      if (options.file_size_limit > 0) {
        // Soft and hard limit get the same value, so an unprivileged run cannot raise the soft one
        // again.
        const struct rlimit limit = {options.file_size_limit, options.file_size_limit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
      }
      // The order matters: once the user id is 65534 the process may no longer change its groups,
      // so setuid comes last. Clearing the supplementary groups keeps root's groups from still
      // granting access. The first call that fails makes the result false.
      return !options.as_nobody || (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0);
    };
    const testing::ProgramResult result = testing::run_program(program);
    Outcome outcome{.line = result.out, .errors = result.err, .status = result.status};
    // Only one line feed is taken off. A second one would stay in the line and fail the tests that
    // compare the whole tail.
    if (!outcome.line.empty() && outcome.line.back() == '\n') outcome.line.pop_back();
    return outcome;
  }
  // An overload rather than a default argument, because GCC and Clang reject a default argument
  // that needs the member initializers of a nested class before the enclosing class is complete.
  Outcome apply(const std::string& patch) { return apply(patch, Options{}); }

  // The absolute path as the program prints it for a move's source: the links in the temporary
  // directory's own path are resolved, while the relative part is appended unchanged. Plain root()
  // would not match where that directory is itself reached through a link.
  std::string shown(const std::string& relative) const {
    return (std::filesystem::canonical(root()) / relative).string();
  }
};

// These are std::string and not character arrays, so that a test can join them to literals with +.
const std::string kBegin = "*** Begin Patch\n";
const std::string kEnd = "*** End Patch\n";

// One patch with an add, an update, a delete and a move, checked in the answer and on disk.
TEST_F(EndToEnd, AppliesAWholePatch) {
  // The file has curly quotes and trailing spaces where the patch has straight quotes and no
  // spaces, so the update applies only if lines are matched loosely. The replacement is still
  // written exactly as the patch gives it.
  write_file("src/app.py", "def main():\n    print(\u201Chello\u201D)   \n    return 0\n");
  write_file("old.txt", "old\n");
  write_file("conf/a.conf", "port = 80\n");
  const Outcome out = apply(kBegin +
                            "*** Add File: docs/new.md\n+# New\n"
                            "*** Update File: src/app.py\n@@ def main():\n-    print(\"hello\")\n+    print(\"hi\")\n"
                            "*** Delete File: old.txt\n"
                            "*** Update File: conf/a.conf\n*** Move to: conf/b.conf\n@@\n-port = 80\n+port = 81\n" +
                            kEnd);
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.errors, "");
  // Comparing the text from "ok" to its end also fixes the order of keys and changes. Paths come
  // in patch order, and a move is listed under its destination conf/b.conf, with its source only
  // in from_path.
  EXPECT_EQ(out.tail(),
            R"j("ok":true,"partial":false,"planned_paths":["docs/new.md","src/app.py","old.txt","conf/b.conf"],)j"
            R"j("applied_paths":["docs/new.md","src/app.py","old.txt","conf/b.conf"],)j"
            R"j("planned_operations":[{"kind":"add","path":"docs/new.md"},{"kind":"update","path":"src/app.py"},)j"
            R"j({"kind":"delete","path":"old.txt"},{"kind":"move","path":"conf/b.conf","from_path":"conf/a.conf"}],)j"
            R"j("operation_states":[{"kind":"add","path":"docs/new.md","state":"applied"},)j"
            R"j({"kind":"update","path":"src/app.py","state":"applied"},)j"
            R"j({"kind":"delete","path":"old.txt","state":"applied"},)j"
            R"j({"kind":"move","path":"conf/b.conf","from_path":"conf/a.conf","state":"applied"}]})j");
  EXPECT_EQ(read_file("docs/new.md"), "# New\n");
  EXPECT_EQ(read_file("src/app.py"), "def main():\n    print(\"hi\")\n    return 0\n");
  EXPECT_EQ(read_file("conf/b.conf"), "port = 81\n");
  // The exact listing shows that old.txt and conf/a.conf are gone and that no temporary file
  // stayed. Directories appear with a trailing slash.
  EXPECT_EQ(tree(), (std::vector<std::string>{"conf/", "conf/b.conf", "docs/", "docs/new.md", "src/", "src/app.py"}));
}

TEST_F(EndToEnd, StopsAtTheFailingChange) {
  // The first two cases fail while changes are being written and report "execution"; the third
  // fails in planning, reports "context" and has empty lists. Changes already made are not undone:
  // in the first case "one" stays on disk, hence partial is true, while "three" is not attempted.
  // In the second case nothing came before the failure, so partial is false.
  struct Case {
    const char* what;
    std::string patch;
    std::string tail;
    std::vector<std::string> tree;
  };
  const Case cases[] = {
      {"second of three fails", kBegin + "*** Add File: one\n+1\n*** Add File: dir\n+2\n*** Add File: three\n+3\n" + kEnd,
       R"j("ok":false,"partial":true,"planned_paths":["one","dir","three"],"applied_paths":["one"],)j"
       R"j("planned_operations":[{"kind":"add","path":"one"},{"kind":"add","path":"dir"},{"kind":"add","path":"three"}],)j"
       R"j("operation_states":[{"kind":"add","path":"one","state":"applied"},{"kind":"add","path":"dir","state":"not_applied"},)j"
       R"j({"kind":"add","path":"three","state":"not_applied"}],"failure_kind":"execution",)j"
       R"j("error":"dir: Is a directory (os error 21)"})j",
       {"dir/", "one"}},
      {"first of three fails", kBegin + "*** Add File: dir\n+1\n*** Add File: two\n+2\n*** Add File: three\n+3\n" + kEnd,
       R"j("ok":false,"partial":false,"planned_paths":["dir","two","three"],"applied_paths":[],)j"
       R"j("planned_operations":[{"kind":"add","path":"dir"},{"kind":"add","path":"two"},{"kind":"add","path":"three"}],)j"
       R"j("operation_states":[{"kind":"add","path":"dir","state":"not_applied"},{"kind":"add","path":"two","state":"not_applied"},)j"
       R"j({"kind":"add","path":"three","state":"not_applied"}],"failure_kind":"execution",)j"
       R"j("error":"dir: Is a directory (os error 21)"})j",
       {"dir/"}},
      {"planning failure touches nothing", kBegin + "*** Add File: one\n+1\n*** Delete File: missing\n" + kEnd,
       R"j("ok":false,"partial":false,"planned_paths":[],"applied_paths":[],"planned_operations":[],)j"
       R"j("operation_states":[],"failure_kind":"context","error":"missing file for delete: missing"})j",
       {"dir/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory for this case; otherwise "one", left by the first case, would appear in the
    // second one's listing. The calls must stay in this order and paired, since the framework
    // calls TearDown() once more at the end.
    TearDown();
    SetUp();
    // Adding a file under the name of this directory is what makes the first two cases fail with
    // error 21.
    make_dir("dir");
    const Outcome out = apply(c.patch);
    EXPECT_EQ(out.status, 1);
    // Failures are reported in the JSON on standard output as well; standard error stays empty.
    EXPECT_EQ(out.errors, "");
    EXPECT_EQ(out.tail(), c.tail);
    EXPECT_EQ(tree(), c.tree);
  }
}

// The source's directory is not writable for the program, so the source
// cannot be removed after the destination was installed. Root ignores
// permission bits: as root the program runs as an unprivileged user.
TEST_F(EndToEnd, MoveWhoseSourceCannotBeRemovedRestoresTheDestination) {
  const bool root_user = ::geteuid() == 0;
  std::filesystem::permissions(root(), std::filesystem::perms::all);  // reachable and writable for anyone
  write_file("locked/src.txt", "a\n", 0644);
  // The length is given because the literal ends in a NUL: "keep " is 5 bytes, \xFF is 1, " me" is
  // 3 and the NUL 1, so 10. Without it the string would stop at 9. The bytes are not valid UTF-8
  // either, so a restoration that handled them as text would show.
  const std::string old_bytes("keep \xFF me\0", 10);
  write_file("existing.bin", old_bytes, 0640);
  if (root_user) {
    // Gives the file to the user the program will run as, so the run under root resembles the
    // ordinary one, where the tester owns it.
    ASSERT_EQ(::chown(at("existing.bin").c_str(), 65534, 65534), 0);
  }
  // Mode 0755. Under root the directory belongs to root, so user 65534 may enter it and read
  // src.txt but not remove the entry.
  std::filesystem::permissions(at("locked"), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                 std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                                 std::filesystem::perms::others_exec);
  // Without root the tester owns the directory, and the owner's write bit must go too, leaving
  // 0555.
  if (!root_user) std::filesystem::permissions(at("locked"), std::filesystem::perms::owner_write, std::filesystem::perm_options::remove);
  const EndToEnd::Options options{.as_nobody = root_user};
  const std::string body = "@@\n-a\n+b\n";

  const Outcome onto_new = apply(kBegin + "*** Update File: locked/src.txt\n*** Move to: fresh.txt\n" + body + kEnd, options);
  EXPECT_EQ(onto_new.status, 1);
  // The fragment starts at the state and runs to the closing brace, so it ties not_applied to this
  // move and fixes the full error. The source is shown as an absolute path, the destination as the
  // patch spells it.
  EXPECT_NE(onto_new.tail().find(R"j("state":"not_applied"}],"failure_kind":"execution","error":"cannot remove move source )j" +
                                 shown("locked/src.txt") +
                                 R"j( after installing fresh.txt: Permission denied (os error 13); destination restored"})j"),
            std::string::npos)
      << onto_new.line;
  EXPECT_NE(onto_new.tail().find(R"j("partial":false)j"), std::string::npos);
  // For a destination that did not exist before, being restored means being removed again.
  EXPECT_FALSE(exists("fresh.txt"));
  EXPECT_EQ(read_file("locked/src.txt"), "a\n");

  const Outcome onto_existing =
      apply(kBegin + "*** Update File: locked/src.txt\n*** Move to: existing.bin\n" + body + kEnd, options);
  EXPECT_EQ(onto_existing.status, 1);
  EXPECT_NE(onto_existing.line.find("Permission denied (os error 13); destination restored"), std::string::npos)
      << onto_existing.line;
  // Here the destination had contents, so its old bytes and its mode must both come back.
  EXPECT_EQ(read_file("existing.bin"), old_bytes);
  EXPECT_EQ(mode("existing.bin"), 0640);
  // After two failed moves the listing is what it was before them: no fresh.txt and no file kept
  // aside.
  EXPECT_EQ(tree(), (std::vector<std::string>{"existing.bin", "locked/", "locked/src.txt"}));
}

// The destination of a move is kept aside under a second name, not read
// and written again: under a file-size limit that the new contents fit and
// the old ones do not, the old file still comes back whole, mode and owner
// included.
TEST_F(EndToEnd, MoveRestoresADestinationTooLargeToWriteAgain) {
  std::filesystem::permissions(root(), std::filesystem::perms::all);
  const bool root_user = ::geteuid() == 0;
  write_file("locked/src.txt", "a\n", 0644);
  // 10000 bytes against a limit of 4096: the new contents "b\n" can be written, but a copy of the
  // old file could not. The move can only be undone by giving the old file its name back.
  write_file("dest.txt", std::string(10000, 'o'), 0640);
  if (root_user) {
    ASSERT_EQ(::chown(at("dest.txt").c_str(), 65534, 65534), 0);
  }
  // Taking the write bit from owner, group and others covers both ways of running: as root the
  // program is "others" for this directory, otherwise it is the owner.
  std::filesystem::permissions(at("locked"), std::filesystem::perms::owner_write | std::filesystem::perms::group_write |
                                                 std::filesystem::perms::others_write,
                               std::filesystem::perm_options::remove);
  const Outcome out = apply(kBegin + "*** Update File: locked/src.txt\n*** Move to: dest.txt\n@@\n-a\n+b\n" + kEnd,
                            EndToEnd::Options{.as_nobody = root_user, .file_size_limit = 4096});
  EXPECT_EQ(out.status, 1);
  EXPECT_NE(out.line.find(R"j("partial":false)j"), std::string::npos) << out.line;
  EXPECT_NE(out.line.find("Permission denied (os error 13); destination restored"), std::string::npos) << out.line;
  EXPECT_EQ(read_file("dest.txt"), std::string(10000, 'o'));
  EXPECT_EQ(mode("dest.txt"), 0640);
  EXPECT_EQ(read_file("locked/src.txt"), "a\n");
  EXPECT_EQ(tree(), (std::vector<std::string>{"dest.txt", "locked/", "locked/src.txt"}));
}

// The system calls would cut a path at a NUL and change another file than
// the one the answer names.
TEST_F(EndToEnd, APathWithANulIsRefusedAndNothingIsTouched) {
  write_file("keep.txt", "keep\n");
  write_file("victim.txt", "victim\n");
  testing::ProgramRun program{.directory = root()};
  program.input = R"({"patch":"*** Begin Patch\n*** Add File: keep.txt\u0000junk\n+overwritten\n)"
                  R"(*** Delete File: victim.txt\u0000.bak\n*** End Patch\n"})";
  const testing::ProgramResult result = testing::run_program(program);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "");
  // The error text spells the NUL as a backslash followed by u0000. JSON escapes that backslash
  // again, so two of them stand in the answer. The empty lists show that the refusal comes before
  // any change is planned.
  EXPECT_NE(result.out.find(R"j("ok":false,"partial":false,"planned_paths":[],"applied_paths":[],)j"
                            R"j("planned_operations":[],"operation_states":[],"failure_kind":"context",)j"
                            R"j("error":"path contains a NUL character: keep.txt\\u0000junk"})j"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(read_file("keep.txt"), "keep\n");
  EXPECT_EQ(read_file("victim.txt"), "victim\n");
  EXPECT_EQ(tree(), (std::vector<std::string>{"keep.txt", "victim.txt"}));
}

// A write past the file-size limit raises SIGXFSZ, whose default action ends
// the process; the run starts with that default, as from a shell.
TEST_F(EndToEnd, AWritePastTheFileSizeLimitFailsTheChangeAndIsAnswered) {
  // small.txt gets 5 bytes and fits under 4096; big.txt would get 10000 characters and a line
  // feed, 10001 bytes. after.txt would fit, but it comes after the failure and must not be
  // attempted.
  const Outcome out = apply(kBegin + "*** Add File: small.txt\n+fits\n*** Add File: big.txt\n+" +
                                std::string(10000, 'x') + "\n*** Add File: after.txt\n+never\n" + kEnd,
                            EndToEnd::Options{.file_size_limit = 4096});
  // Status 1 with a complete answer shows that the signal did not end the process; the write
  // failed with error 27 instead.
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.errors, "");
  EXPECT_EQ(out.tail(),
            R"j("ok":false,"partial":true,"planned_paths":["small.txt","big.txt","after.txt"],)j"
            R"j("applied_paths":["small.txt"],"planned_operations":[{"kind":"add","path":"small.txt"},)j"
            R"j({"kind":"add","path":"big.txt"},{"kind":"add","path":"after.txt"}],)j"
            R"j("operation_states":[{"kind":"add","path":"small.txt","state":"applied"},)j"
            R"j({"kind":"add","path":"big.txt","state":"not_applied"},{"kind":"add","path":"after.txt","state":"not_applied"}],)j"
            R"j("failure_kind":"execution","error":"big.txt: File too large (os error 27)"})j");
  EXPECT_EQ(read_file("small.txt"), "fits\n");
  EXPECT_EQ(tree(), std::vector<std::string>{"small.txt"});  // no temporary file left
}

// Four changes in one patch for details that are easily lost when a file is replaced: its mode, a
// link in front of it, and contents of zero bytes.
TEST_F(EndToEnd, KeepsModesWritesThroughLinksAndWritesEmptyFiles) {
  write_file("run.sh", "echo old\n", 0755);
  write_file("real/target.txt", "x\n");
  symlink("real/target.txt", "link.txt");
  write_file("one.txt", "only\n");
  // An add without any + line makes an empty file, and an update that removes the only line leaves
  // an empty file; it does not delete it.
  const Outcome out = apply(kBegin + "*** Update File: run.sh\n@@\n-echo old\n+echo new\n" +
                            "*** Update File: link.txt\n@@\n-x\n+y\n" + "*** Add File: empty.txt\n" +
                            "*** Update File: one.txt\n@@\n-only\n" + kEnd);
  EXPECT_EQ(out.status, 0) << out.line;
  EXPECT_EQ(read_file("run.sh"), "echo new\n");
  EXPECT_EQ(mode("run.sh"), 0755);
  // The new contents go to the file the link names. A rename over link.txt itself would have made
  // it a regular file and left real/target.txt holding "x".
  EXPECT_TRUE(is_symlink("link.txt"));
  EXPECT_EQ(read_file("real/target.txt"), "y\n");
  EXPECT_TRUE(exists("empty.txt"));
  EXPECT_EQ(read_file("empty.txt"), "");
  EXPECT_EQ(read_file("one.txt"), "");
  EXPECT_EQ(tree(), (std::vector<std::string>{"empty.txt", "link.txt", "one.txt", "real/", "real/target.txt", "run.sh"}));
}

// The temporary file beside a file must fit wherever the file's own name
// does: names of up to 255 bytes are updated, added and moved.
TEST_F(EndToEnd, FilesWithTheLongestNamesCanBeChanged) {
  // 255 bytes is the usual limit for one name, and a temporary name built around the full name
  // soon passes it: a leading dot, 240 bytes and a 21-byte marker already make 262.
  for (const std::size_t length : {224u, 240u, 255u}) {
    SCOPED_TRACE(length);
    TearDown();
    SetUp();
    const std::string name(length, 'n');
    const std::string other(length, 'o');
    write_file(name, "old\n");
    // The third change moves the file that the second one adds, into a directory d that does not
    // exist yet. So the planner has to know about files made earlier in the same patch, and the
    // second name is gone at the end.
    const Outcome out = apply(kBegin + "*** Update File: " + name + "\n@@\n-old\n+new\n" + "*** Add File: " + other +
                              "\n+added\n" + "*** Update File: " + other + "\n*** Move to: d/" + name +
                              "\n@@\n-added\n+moved\n" + kEnd);
    EXPECT_EQ(out.status, 0) << out.line;
    EXPECT_EQ(read_file(name), "new\n");
    EXPECT_EQ(read_file("d/" + name), "moved\n");
    EXPECT_EQ(tree(), (std::vector<std::string>{"d/", "d/" + name, name}));
  }
}


// Patches that lost an edit while answering ok, or changed what they did not
// name, each run by the real program on a real tree of files and links.
TEST_F(EndToEnd, NoEditIsLostAndNothingElseChanges) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::string patch;
    int status;
    // List the paths in the order tree() gives them, because the names are compared as a whole
    // vector. An empty list demands that no regular file is left.
    std::vector<std::pair<std::string, std::string>> files;  // every regular file afterwards, with its bytes
    std::vector<std::string> links;                          // every symbolic link afterwards
    std::string error;                                       // part of the answer's error, when status is 1
  };
  // The setup functions run inside the loop, after SetUp(), so they write into the new directory
  // of their own case. In the CRLF cases a patch with plain line feeds still gives the added B and
  // B2 a CRLF ending, and a patch that itself uses CRLF does not leave a doubled carriage return.
  const Case cases[] = {
      {"a move from a link onto the file it names, then an add of the link's name",
       [&] {
         // The move removes the entry "link", not the file it names, so "a" holds "ONE". The add
         // then creates "link" as a regular file, which is why no symbolic link is expected.
         write_file("a", "one\n");
         symlink("a", "link");
       },
       kBegin + "*** Update File: link\n*** Move to: a\n@@\n-one\n+ONE\n*** Add File: link\n+added\n" + kEnd, 0,
       {{"a", "ONE\n"}, {"link", "added\n"}}, {}, ""},
      {"two spellings of a file the patch adds",
       [] {}, kBegin + "*** Add File: x\n+first\n*** Add File: ./x\n+second\n*** Update File: x\n@@\n-second\n+third\n" + kEnd,
       0, {{"x", "third\n"}}, {}, ""},
      {"a new file through a link to its directory",
       [&] {
         // d/x and dl/x are one file, whose contents go from "one" to "two" to "three". Planned by
         // spelling alone, the last change would look for "two" in a file thought to hold "one".
         make_dir("d");
         symlink("d", "dl");
       },
       kBegin + "*** Add File: d/x\n+one\n*** Add File: dl/x\n+two\n*** Update File: d/x\n@@\n-two\n+three\n" + kEnd, 0,
       {{"d/x", "three\n"}}, {"dl"}, ""},
      {"a new file in a directory the patch creates, two spellings",
       [] {}, kBegin + "*** Add File: n/m/x\n+one\n*** Update File: ./n//m/x\n@@\n-one\n+two\n" + kEnd, 0,
       {{"n/m/x", "two\n"}}, {}, ""},
      {"a move target and another spelling of it",
       [&] { write_file("a", "a\n"); },
       kBegin + "*** Update File: a\n*** Move to: n\n@@\n-a\n+b\n*** Update File: ./n\n@@\n-b\n+c\n" + kEnd, 0,
       {{"n", "c\n"}}, {}, ""},
      {"a chain of links through a link the patch deletes",
       [&] {
         // link2 leads to "a" only through link, so the planned deletion leaves link2 pointing at
         // nothing and the update has no file. This is found in planning, so link itself is not
         // deleted either.
         write_file("a", "one\n");
         symlink("a", "link");
         symlink("link", "link2");
       },
       kBegin + "*** Delete File: link\n*** Update File: link2\n@@\n-one\n+two\n" + kEnd, 1, {{"a", "one\n"}},
       {"link", "link2"}, R"j("failure_kind":"context","error":"missing file for update: link2")j"},
      {"files that are not UTF-8 are deleted unread",
       [&] {
         // Both contents hold NUL bytes, so their lengths are given; otherwise the strings would
         // end at the first NUL.
         write_file("image.png", std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR\xFF\xFE", 18));
         write_file("utf16.txt", std::string("\xFF\xFEh\0i\0\n\0", 8));
       },
       kBegin + "*** Delete File: image.png\n*** Delete File: utf16.txt\n" + kEnd, 0, {}, {}, ""},
      {"a CRLF file keeps CRLF on every line a chunk touches",
       [&] { write_file("win.txt", "a\r\nb\r\nc\r\n"); },
       kBegin + "*** Update File: win.txt\n@@\n a\n-b\n+B\n+B2\n c\n" + kEnd, 0,
       {{"win.txt", "a\r\nB\r\nB2\r\nc\r\n"}}, {}, ""},
      {"a CRLF file changed by a CRLF patch",
       [&] { write_file("win.txt", "a\r\nb\r\n"); },
       "*** Begin Patch\r\n*** Update File: win.txt\r\n@@\r\n a\r\n-b\r\n+B\r\n*** End Patch\r\n", 0,
       {{"win.txt", "a\r\nB\r\n"}}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    c.setup();
    const Outcome out = apply(c.patch);
    EXPECT_EQ(out.status, c.status) << out.line;
    EXPECT_EQ(out.errors, "");
    // A case that expects a failure should name its error: with an empty string only the status
    // and the files are checked.
    if (!c.error.empty()) {
      EXPECT_NE(out.line.find(c.error), std::string::npos) << out.line;
    }
    std::vector<std::string> files;
    std::vector<std::string> links;
    for (const std::string& entry : tree()) {
      // Links are sorted out first, so a link to a directory such as dl counts as a link. Entries
      // that end in a slash are then dropped: directories are not compared, and a case need not
      // list n/ or n/m/.
      if (is_symlink(entry)) {
        links.push_back(entry);
      } else if (!entry.ends_with("/")) {
        files.push_back(entry);
      }
    }
    std::vector<std::string> expected_files;
    for (const auto& [path, bytes] : c.files) {
      expected_files.push_back(path);
      EXPECT_EQ(read_file(path), bytes) << path;
    }
    // The loop above checks only the expected files. Comparing the names as well catches any extra
    // one, such as a temporary file left behind.
    EXPECT_EQ(files, expected_files);
    EXPECT_EQ(links, c.links);
  }
}

// Many runs at once, each changing its own line of one file: the runs take
// turns, so every run that answers ok has its edit on disk when all have
// ended; any other answer is a failure whose states say nothing was applied.
TEST_F(EndToEnd, ConcurrentRunsOnOneFileKeepEveryEditTheyReport) {
  // A run writes the whole file anew. One that planned from text read before another run's change
  // would put that run's old line back, and with 40 started together such a loss has many chances
  // to show.
  constexpr int kRuns = 40;
  std::string text;
  for (int i = 0; i < kRuns; ++i) text += "line " + std::to_string(i) + "\n";
  write_file("shared.txt", text);
  std::vector<testing::ProgramRun> runs;
  for (int i = 0; i < kRuns; ++i) {
    const std::string n = std::to_string(i);
    runs.push_back(testing::ProgramRun{
        .directory = root(),
        .input = "{\"patch\":" +
                 json_string(kBegin + "*** Update File: shared.txt\n@@\n-line " + n + "\n+LINE " + n + "\n" + kEnd) + "}"});
  }
  const std::vector<testing::ProgramResult> results = testing::run_programs_at_once(runs);
  const std::string after = read_file("shared.txt");
  int ok = 0;
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(i);
    const std::string& answer = results[static_cast<std::size_t>(i)].out;
    const bool present = after.find("LINE " + std::to_string(i) + "\n") != std::string::npos;
    // The answer and the file must agree in both directions: ok needs the edit on disk, and any
    // other answer needs status 1, a not_applied state and no trace of the edit.
    if (answer.find(R"j("ok":true)j") != std::string::npos) {
      ++ok;
      EXPECT_EQ(results[static_cast<std::size_t>(i)].status, 0);
      EXPECT_TRUE(present) << "answered ok, edit lost";
    } else {
      EXPECT_EQ(results[static_cast<std::size_t>(i)].status, 1) << answer;
      EXPECT_NE(answer.find(R"j("state":"not_applied")j"), std::string::npos) << answer;
      EXPECT_FALSE(present) << answer;
    }
  }
  // Runs that cooperate wait for each other rather than fail.
  EXPECT_EQ(ok, kRuns);
  // The finished runs leave neither a lock nor a temporary file beside the shared one.
  EXPECT_EQ(tree(), std::vector<std::string>{"shared.txt"});
}

// A file far larger than memory (sparse: it takes no room) is never read to
// be deleted or to be moved onto; an update of it is refused at planning.
TEST_F(EndToEnd, FilesLargerThanMemoryAreDeletedAndReplacedUnreadAndNotLoaded) {
  const auto make_huge = [&](const std::string& name) {
    write_file(name, "");
    // 64 shifted by 30 is 64 GiB, 68719476736 bytes. The shift is done in off_t, because that
    // value does not fit a 32-bit int. Lengthening an empty file this way leaves a hole, not
    // written blocks.
    return ::truncate(at(name).c_str(), off_t{64} << 30) == 0;
  };
  if (!make_huge("huge")) GTEST_SKIP() << "no sparse 64 GiB file on this file system";

  write_file("first.txt", "1\n");
  write_file("src.txt", "a\n");
  const Outcome moved = apply(kBegin + "*** Update File: first.txt\n@@\n-1\n+one\n" +
                              "*** Update File: src.txt\n*** Move to: huge\n@@\n-a\n+b\n" + kEnd);
  EXPECT_EQ(moved.status, 0) << moved.line;
  EXPECT_EQ(read_file("huge"), "b\n");
  EXPECT_EQ(read_file("first.txt"), "one\n");
  EXPECT_EQ(tree(), (std::vector<std::string>{"first.txt", "huge"}));

  // The move has just replaced huge by a file of 2 bytes, so it is made large again for the two
  // runs that follow.
  ASSERT_TRUE(make_huge("huge"));
  // The refused update leaves huge in place, and the next run then deletes the same file. So the
  // size limit holds for an edit, not for a removal.
  const Outcome updated = apply(kBegin + "*** Update File: huge\n@@\n+x\n" + kEnd);
  EXPECT_EQ(updated.status, 1);
  EXPECT_NE(updated.line.find(R"j("failure_kind":"context","error":"cannot load huge: file too large to edit in memory")j"),
            std::string::npos)
      << updated.line;

  const Outcome deleted = apply(kBegin + "*** Update File: first.txt\n@@\n-one\n+1\n*** Delete File: huge\n" + kEnd);
  EXPECT_EQ(deleted.status, 0) << deleted.line;
  EXPECT_EQ(tree(), (std::vector<std::string>{"first.txt"}));
}

#ifdef __linux__
// The access list of a file, or the default list of a directory, as the
// kernel stores it: a version, then (tag, permissions, id) entries.
std::string access_list(std::initializer_list<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>> entries) {
  std::string bytes;
  // The type of the argument decides how many bytes are written, so it must be exact: 4 for the
  // version, then 2, 2 and 4 for an entry. A list of five entries thus takes 4 + 5 * 8 = 44 bytes.
  const auto put = [&](auto value) { bytes.append(reinterpret_cast<const char*>(&value), sizeof value); };
  put(std::uint32_t{2});
  for (const auto& [tag, permissions, id] : entries) {
    put(tag);
    put(permissions);
    put(id);
  }
  return bytes;
}
// Lists must name their entries in this order, and one that names a user needs a mask; the kernel
// refuses others. A refused list looks to the tests below like a file system without access lists,
// so a mistake here would skip checks quietly.
constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10, kOther = 0x20;
// The id of entries that name no particular user or group.
constexpr std::uint32_t kNoId = 0xFFFFFFFF;

// Finds the mask entry in a file's access list by stepping over the 4-byte version and then 8
// bytes at a time. The result is empty when the file has no such list, when the list has no mask,
// or when it does not fit: 512 bytes hold 63 entries.
std::optional<std::uint16_t> mask_of(const std::filesystem::path& file) {
  char buffer[512];
  const ssize_t n = ::getxattr(file.c_str(), "system.posix_acl_access", buffer, sizeof buffer);
  if (n < 4) return std::nullopt;
  for (ssize_t at = 4; at + 8 <= n; at += 8) {
    std::uint16_t tag;
    std::uint16_t permissions;
    // Copied out rather than read through a cast pointer, since a char buffer promises no
    // alignment for 16-bit values.
    std::memcpy(&tag, buffer + at, 2);
    std::memcpy(&permissions, buffer + at + 2, 2);
    if (tag == kMask) return permissions;
  }
  return std::nullopt;
}

// A new file in a directory with a default access list gets what that list
// grants, as any program's new file there does: it is created with 0666,
// not made private first and opened up afterwards.
TEST_F(EndToEnd, NewFilesGetTheDefaultAccessListOfTheirDirectory) {
  make_dir("shared");
  // Grants read and write to the owner and to user 65534, and read to the group and to others; the
  // mask of 6 lets the named user's rights take effect.
  const std::string defaults = access_list({{kUserObj, 6, kNoId}, {kUser, 6, 65534}, {kGroupObj, 4, kNoId},
                                            {kMask, 6, kNoId}, {kOther, 4, kNoId}});
  if (::setxattr(at("shared").c_str(), "system.posix_acl_default", defaults.data(), defaults.size(), 0) != 0) {
    GTEST_SKIP() << "no access lists on this file system";
  }
  const Outcome out = apply(kBegin + "*** Add File: shared/new.txt\n+x\n" + kEnd);
  EXPECT_EQ(out.status, 0) << out.line;
  // The kernel cuts the inherited mask down to the group bits of the mode used at creation. With
  // 0666 that is 6 & 6 = 6; with 0600 it would be 6 & 0 = 0, and user 65534 would have no access.
  EXPECT_EQ(mask_of(at("shared/new.txt")), std::optional<std::uint16_t>(6));
  EXPECT_EQ(mode("shared/new.txt"), 0664u);  // the group bits show the mask
}

// Run as root on another user's file, an update keeps the file that user's:
// owner, group, mode and access list.
TEST_F(EndToEnd, AnUpdateKeepsOwnerGroupAndAccessListOfTheFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  write_file("theirs.txt", "old\n", 0600);
  ASSERT_EQ(::chown(at("theirs.txt").c_str(), 65534, 65534), 0);
  // User 1234 may read, the group gets nothing, and the mask is 4.
  const std::string acl = access_list(
      {{kUserObj, 6, kNoId}, {kUser, 4, 1234}, {kGroupObj, 0, kNoId}, {kMask, 4, kNoId}, {kOther, 0, kNoId}});
  const bool with_acl =
      ::setxattr(at("theirs.txt").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
  struct stat before;
  // Read after the list is set, because that changes the mode: the group bits now show the mask,
  // so 0600 has become 0640. Without list support the mode stays 0600, and the comparison below
  // holds for either.
  ASSERT_EQ(::stat(at("theirs.txt").c_str(), &before), 0);

  const Outcome out = apply(kBegin + "*** Update File: theirs.txt\n@@\n-old\n+new\n" + kEnd);
  EXPECT_EQ(out.status, 0) << out.line;
  EXPECT_EQ(read_file("theirs.txt"), "new\n");
  struct stat after;
  ASSERT_EQ(::stat(at("theirs.txt").c_str(), &after), 0);
  // The program runs as root here, so a replacement file it creates belongs to root until it is
  // handed over to the old owner and group.
  EXPECT_EQ(after.st_uid, 65534u);
  EXPECT_EQ(after.st_gid, 65534u);
  // 07777 keeps the permission bits with setuid, setgid and sticky, and drops the file type.
  EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
  if (with_acl) {
    char buffer[512];
    const ssize_t n = ::getxattr(at("theirs.txt").c_str(), "system.posix_acl_access", buffer, sizeof buffer);
    // Must hold before the cast below, which would turn a result of -1 into an enormous length.
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), acl);
  }
}
#endif

}  // namespace
}  // namespace apply_patch
