#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "engine.hpp"
#include "fault_injecting_file_ops.hpp"
#include "file_ops.hpp"
#include "paths.hpp"
#include "temp_dir_test.hpp"
#include "text.hpp"

namespace apply_patch {
namespace {

class WriteAtomicallyTest : public testing::TempDirTest {
 protected:
  std::expected<void, IoError> write(const std::string& relative, const std::string& contents) {
    return RealFileOps().write_atomically(at(relative), contents);
  }
  std::expected<void, IoError> write_path(const std::filesystem::path& path, const std::string& contents) {
    return RealFileOps().write_atomically(path, contents);
  }
  static std::string temporary(const std::string& name, unsigned attempt) {
    return paths::temporary_name(name, static_cast<long>(::getpid()), attempt);
  }
  std::string error_of(const std::expected<void, IoError>& result) {
    return result ? std::string("<success>") : result.error().display;
  }
};

TEST_F(WriteAtomicallyTest, CreatesANewFileWithItsParentsAndTheDefaultMode) {
  ASSERT_TRUE(write("a/b/c.txt", "hello\n"));
  EXPECT_EQ(read_file("a/b/c.txt"), "hello\n");
  EXPECT_EQ(mode("a/b/c.txt"), 0666 & ~current_umask());
  EXPECT_EQ(mode("a/b"), 0777 & ~current_umask());
  EXPECT_EQ(tree(), (std::vector<std::string>{"a/", "a/b/", "a/b/c.txt"}));
}

// Whoever opens the temporary file while it is being written keeps reading
// it: it must never be open to more users than the final file, and it must
// have the final mode before the first byte arrives.
TEST_F(WriteAtomicallyTest, TheTemporaryFileHasItsFinalModeBeforeAnyContent) {
  struct Case {
    const char* what;
    std::optional<mode_t> existing;  // the target's mode, if there is one
    mode_t umask;
    mode_t final_mode;
  };
  const Case cases[] = {
      {"private file", 0600, 022, 0600},
      {"executable under a strict umask", 0755, 077, 0755},
      {"new file", std::nullopt, 022, 0644},
      {"new file under an open umask", std::nullopt, 0, 0666},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.existing) write_file("f", "old\n", *c.existing);
    std::optional<mode_t> created;
    std::optional<mode_t> at_first_write;
    testing::FaultInjectingFileOps ops;
    ops.on_descriptor = [&](std::string_view operation, int fd) {
      struct stat st;
      ASSERT_EQ(::fstat(fd, &st), 0);
      if (operation == "create_new_file") created = st.st_mode & 07777;
      if (operation == "write" && !at_first_write) at_first_write = st.st_mode & 07777;
    };
    const mode_t saved = ::umask(c.umask);
    const auto result = ops.write_atomically(at("f"), "secret\n");
    ::umask(saved);
    ASSERT_TRUE(result) << result.error().display;
    ASSERT_TRUE(created && at_first_write);
    EXPECT_EQ(*created & 0177, 0u) << std::oct << *created;
    EXPECT_EQ(*at_first_write, c.final_mode) << std::oct << *at_first_write;
    EXPECT_EQ(mode("f"), c.final_mode);
    EXPECT_EQ(read_file("f"), "secret\n");
    ASSERT_EQ(::unlink(at("f").c_str()), 0);
  }
}

TEST_F(WriteAtomicallyTest, KeepsTheModeOfTheFileItReplaces) {
  write_file("run.sh", "old", 0755);
  ASSERT_TRUE(write("run.sh", "#!/bin/sh\n"));
  EXPECT_EQ(read_file("run.sh"), "#!/bin/sh\n");
  EXPECT_EQ(mode("run.sh"), 0755);
  write_file("secret", "old", 0600);
  ASSERT_TRUE(write("secret", "new"));
  EXPECT_EQ(mode("secret"), 0600);
}

TEST_F(WriteAtomicallyTest, EmptyContentsGiveAnEmptyFile) {
  write_file("f", "something");
  ASSERT_TRUE(write("f", ""));
  EXPECT_TRUE(exists("f"));
  EXPECT_EQ(read_file("f"), "");
  EXPECT_EQ(tree(), (std::vector<std::string>{"f"}));
}

TEST_F(WriteAtomicallyTest, WritesThroughASymbolicLinkAndKeepsTheLink) {
  write_file("real/target.txt", "old\n", 0640);
  symlink("../real/target.txt", "links/link.txt");
  ASSERT_TRUE(write("links/link.txt", "new\n"));
  EXPECT_TRUE(is_symlink("links/link.txt"));
  EXPECT_EQ(read_file("real/target.txt"), "new\n");
  EXPECT_EQ(mode("real/target.txt"), 0640);
  EXPECT_EQ(tree(), (std::vector<std::string>{"links/", "links/link.txt", "real/", "real/target.txt"}));
}

TEST_F(WriteAtomicallyTest, DanglingLinkFailsWithNotFoundAndCreatesNothing) {
  symlink("missing/target.txt", "link");
  const auto result = write("link", "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, IoError::Kind::NotFound);
  EXPECT_EQ(result.error().display, "No such file or directory (os error 2)");
  EXPECT_EQ(tree(), (std::vector<std::string>{"link"}));
}

TEST_F(WriteAtomicallyTest, SkipsTemporaryNamesThatAreTaken) {
  write_file("f", "old");
  write_file(temporary("f", 0), "left by another writer");
  ASSERT_TRUE(write("f", "new"));
  EXPECT_EQ(read_file("f"), "new");
  EXPECT_EQ(read_file(temporary("f", 0)), "left by another writer");
  EXPECT_EQ(tree(), (std::vector<std::string>{temporary("f", 0), "f"}));

  // A dangling link at a temporary name counts as taken: nothing is written
  // through it.
  symlink("elsewhere", temporary("g", 0));
  ASSERT_TRUE(write("g", "new"));
  EXPECT_FALSE(exists("elsewhere"));
  EXPECT_EQ(read_file("g"), "new");
}

TEST_F(WriteAtomicallyTest, GivesUpWhenAllTemporaryNamesAreTaken) {
  write_file("f", "old", 0600);
  for (unsigned attempt = 0; attempt < paths::kTemporaryNameAttempts; ++attempt) write_file(temporary("f", attempt), "taken");
  const auto before = tree();
  const auto result = write("f", "new");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, IoError::Kind::AlreadyExists);
  EXPECT_EQ(result.error().display, "could not reserve apply-patch temporary file");
  EXPECT_EQ(read_file("f"), "old");
  EXPECT_EQ(tree(), before);
  EXPECT_EQ(read_file(temporary("f", paths::kTemporaryNameAttempts - 1)), "taken");
}

TEST_F(WriteAtomicallyTest, TemporaryNameShowsInvalidBytesAsReplacementCharacters) {
  // The attempt-0 name of "n\xFF" is ".n\uFFFD...": taking it moves the
  // write to attempt 1.
  write_file(temporary("n\uFFFD", 0), "taken");
  ASSERT_TRUE(write("n\xFF", "x"));
  EXPECT_EQ(read_file("n\xFF"), "x");
  EXPECT_EQ(read_file(temporary("n\uFFFD", 0)), "taken");
  EXPECT_EQ(tree().size(), 2u);
}

TEST_F(WriteAtomicallyTest, FailuresReturnTheFirstErrorAndLeaveNoTemporaryFile) {
  make_dir("dir/sub");
  write_file("file", "x");
  const std::string long_name(250, 'n');
  struct Case {
    std::filesystem::path target;
    std::string error;
  };
  const Case cases[] = {
      {at("dir"), "Is a directory (os error 21)"},                       // rename onto a directory
      {at("file/inner"), "File exists (os error 17)"},                   // parent is a regular file
      {at("file/deeper/inner"), "Not a directory (os error 20)"},
      {at(long_name), IoError::from_errno(ENAMETOOLONG).display},        // the temporary name is too long
      {at("dir/.."), "target has no file name"},
      {"/", "target has no parent directory"},
      {"", "target has no parent directory"},
  };
  const auto before = tree();
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(write_path(c.target, "contents")), c.error) << c.target;
    EXPECT_EQ(tree(), before) << c.target;
  }
  EXPECT_EQ(read_file("file"), "x");
}

TEST_F(WriteAtomicallyTest, ReplacesRelativeTargetsAgainstTheCurrentDirectory) {
  // A relative one-component target has the empty path as its parent: the
  // temporary file goes into the current directory.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(root());
  const auto result = write_path("plain.txt", "x");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(result);
  EXPECT_EQ(tree(), (std::vector<std::string>{"plain.txt"}));
}

TEST(IoErrorTest, KindAndTextFromErrno) {
  struct Case {
    int error;
    IoError::Kind kind;
    std::string display;
  };
  const Case cases[] = {
      {ENOENT, IoError::Kind::NotFound, "No such file or directory (os error 2)"},
      {EEXIST, IoError::Kind::AlreadyExists, "File exists (os error 17)"},
      {EINTR, IoError::Kind::Interrupted, "Interrupted system call (os error 4)"},
      {EINVAL, IoError::Kind::InvalidInput, "Invalid argument (os error 22)"},
      {EACCES, IoError::Kind::Other, "Permission denied (os error 13)"},
  };
  for (const Case& c : cases) {
    const IoError e = IoError::from_errno(c.error);
    EXPECT_EQ(e.kind, c.kind) << c.error;
    EXPECT_EQ(e.display, c.display);
  }
}

TEST(PathComponents, ParentFileNameAndKey) {
  struct Case {
    std::string path;
    std::optional<std::string> parent;
    std::optional<std::string> name;
    std::string key;
  };
  const Case cases[] = {
      {"a/b", "a", "b", "a/b"},
      {"a//b/", "a", "b", "a/b"},
      {"a/./b", "a", "b", "a/b"},
      {"./a", ".", "a", "./a"},
      {"a", "", "a", "a"},
      {"/a", "/", "a", "/a"},
      {"/", std::nullopt, std::nullopt, "/"},
      {"", std::nullopt, std::nullopt, ""},
      {"a/..", "a", std::nullopt, "a/.."},
      {"/x/./../y", "/x/..", "y", "/x/../y"},
      {"A/b", "A", "b", "A/b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(paths::parent(c.path), c.parent) << c.path;
    EXPECT_EQ(paths::file_name(c.path), c.name) << c.path;
    EXPECT_EQ(paths::path_key(c.path), c.key) << c.path;
  }
}

TEST(LossyText, InvalidSequencesBecomeOneReplacementCharacterEach) {
  EXPECT_EQ(text::to_utf8_lossy("plain \u00E9"), "plain \u00E9");
  EXPECT_EQ(text::to_utf8_lossy("a\xFF" "b"), "a\uFFFD" "b");
  // A truncated three-byte sequence is one maximal invalid part.
  EXPECT_EQ(text::to_utf8_lossy("\xE2\x80" "x"), "\uFFFDx");
  // A surrogate's bytes are three invalid parts.
  EXPECT_EQ(text::to_utf8_lossy("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(text::to_utf8_lossy("\xC3"), "\uFFFD");
}

}  // namespace
}  // namespace apply_patch
