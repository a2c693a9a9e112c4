#include <gtest/gtest.h>
#include <fcntl.h>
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
    // A replacement starts private; a new file is created with its final
    // mode, so that a default access list of its directory applies as to
    // any new file.
    if (c.existing) {
      EXPECT_EQ(*created & 0177, 0u) << std::oct << *created;
    } else {
      EXPECT_EQ(*created, c.final_mode) << std::oct << *created;
    }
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

// A text given as its lines is written as the lines joined, each followed
// by a line feed: few lines, more than the buffer they are gathered in,
// lines longer than it, empty lines, none at all.
TEST_F(WriteAtomicallyTest, ATextGivenAsLinesIsWrittenAsTheirJoin) {
  const std::string long_line(200'000, 'x');
  const std::vector<std::string> many(50'000, "a short line");
  struct Case {
    const char* what;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"none", {}},
      {"one empty line", {""}},
      {"a few", {"one", "", "three"}},
      {"more than the buffer", many},
      {"longer than the buffer, between short ones", {"before", long_line, "", long_line, "after"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string_view> lines(c.lines.begin(), c.lines.end());
    const TextPieces pieces = TextPieces::of_lines(lines);
    std::string expected;
    for (const std::string& line : c.lines) expected += line + "\n";
    // Compared whole, shown by size: the texts run to megabytes.
    EXPECT_TRUE(pieces.joined() == expected) << pieces.joined().size() << " bytes joined, " << expected.size();
    ASSERT_TRUE(RealFileOps().write_atomically(at("f"), pieces));
    const std::string written = read_file("f");
    EXPECT_TRUE(written == expected) << written.size() << " bytes written, " << expected.size() << " expected";
  }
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

// The real file operations, except that the first `taken` temporary names
// asked for are taken by someone else just before: a file, or a dangling
// symbolic link, is put there for real.
class TakenNamesFileOps final : public FileOps {
 public:
  TakenNamesFileOps(unsigned taken, bool as_links) : taken_(taken), as_links_(as_links) {}
  std::vector<std::string> names;  // every temporary name asked for, in order

  std::expected<FileStatus, IoError> status(const std::string& p, bool follow) override { return real_.status(p, follow); }
  std::expected<std::string, IoError> real_path(const std::string& p) override { return real_.real_path(p); }
  std::expected<void, IoError> make_directory(const std::string& p) override { return real_.make_directory(p); }
  std::expected<int, IoError> create_new_file(const std::string& p, mode_t mode) override {
    names.push_back(p);
    if (names.size() <= taken_) {
      if (as_links_) {
        EXPECT_EQ(::symlink("elsewhere", p.c_str()), 0);
      } else {
        ::close(::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
      }
    }
    return real_.create_new_file(p, mode);
  }
  std::expected<void, IoError> set_mode(int fd, mode_t mode) override { return real_.set_mode(fd, mode); }
  std::expected<void, IoError> set_owner(int fd, uid_t u, gid_t g) override { return real_.set_owner(fd, u, g); }
  std::expected<void, IoError> copy_access_list(const std::string& f, int fd) override {
    return real_.copy_access_list(f, fd);
  }
  std::expected<void, IoError> link(const std::string& f, const std::string& t) override { return real_.link(f, t); }
  std::expected<std::size_t, IoError> write(int fd, std::string_view b) override { return real_.write(fd, b); }
  std::expected<void, IoError> sync(int fd) override { return real_.sync(fd); }
  void close(int fd) override { real_.close(fd); }
  std::expected<void, IoError> rename(const std::string& f, const std::string& t) override { return real_.rename(f, t); }
  std::expected<void, IoError> remove_file(const std::string& p) override { return real_.remove_file(p); }

 private:
  unsigned taken_;
  bool as_links_;
  RealFileOps real_;
};

std::string base_name(const std::string& path) { return std::filesystem::path(path).filename().string(); }

TEST_F(WriteAtomicallyTest, SkipsTemporaryNamesThatAreTaken) {
  write_file("f", "old");
  TakenNamesFileOps ops(1, false);
  ASSERT_TRUE(ops.write_atomically(at("f"), "new"));
  EXPECT_EQ(read_file("f"), "new");
  ASSERT_EQ(ops.names.size(), 2u);
  EXPECT_EQ(read_file(base_name(ops.names[0])), "");  // left alone
  EXPECT_EQ(tree(), (std::vector<std::string>{base_name(ops.names[0]), "f"}));

  // A dangling link at a temporary name counts as taken: nothing is written
  // through it.
  TakenNamesFileOps links(1, true);
  ASSERT_TRUE(links.write_atomically(at("g"), "new"));
  EXPECT_FALSE(exists("elsewhere"));
  EXPECT_EQ(read_file("g"), "new");
  EXPECT_TRUE(is_symlink(base_name(links.names[0])));
}

TEST_F(WriteAtomicallyTest, GivesUpWhenAllTemporaryNamesAreTaken) {
  write_file("f", "old", 0600);
  TakenNamesFileOps ops(paths::kTemporaryNameAttempts, false);
  const auto result = ops.write_atomically(at("f"), "new");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, IoError::Kind::AlreadyExists);
  EXPECT_EQ(result.error().display, "could not reserve apply-patch temporary file");
  EXPECT_EQ(read_file("f"), "old");
  EXPECT_EQ(ops.names.size(), paths::kTemporaryNameAttempts);
  EXPECT_EQ(tree().size(), paths::kTemporaryNameAttempts + 1);  // the taken names stay
}

// Temporary names are random, fit wherever the file's own name fits, show
// the file's name (invalid bytes as U+FFFD, cut at a character boundary
// when it must be shortened) and the tool's mark.
TEST_F(WriteAtomicallyTest, TemporaryNamesFitBesideAnyNameAndAreNotPredictable) {
  struct Case {
    std::string name;
    std::string shown;  // how the name starts the temporary name
  };
  const std::string e_acute = "\u00E9";
  const Case cases[] = {
      {"f", ".f.brenvik-apply-patch-"},
      {"n\xFF", ".n\uFFFD.brenvik-apply-patch-"},
      {std::string(217, 'a'), "." + std::string(217, 'a') + ".brenvik-apply-patch-"},
      {std::string(224, 'a'), "." + std::string(217, 'a') + ".brenvik-apply-patch-"},
      {std::string(255, 'b'), "." + std::string(217, 'b') + ".brenvik-apply-patch-"},
      {std::string(216, 'c') + e_acute + "x", "." + std::string(216, 'c') + ".brenvik-apply-patch-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    TakenNamesFileOps ops(0, false);
    write_file(c.name, "old");
    ASSERT_TRUE(ops.write_atomically(at(c.name), "new"));
    EXPECT_EQ(read_file(c.name), "new");
    ASSERT_EQ(ops.names.size(), 1u);
    const std::string temporary = base_name(ops.names[0]);
    EXPECT_LE(temporary.size(), paths::kNameMax);
    EXPECT_TRUE(temporary.starts_with(c.shown)) << temporary;
    EXPECT_TRUE(temporary.ends_with(".tmp")) << temporary;
    EXPECT_NE(temporary.find(".brenvik-apply-patch-"), std::string::npos);
    EXPECT_EQ(temporary.find(std::to_string(::getpid())), std::string::npos) << temporary;
  }
  // Two names for the same file differ.
  EXPECT_NE(paths::temporary_name("f", paths::random_token()), paths::temporary_name("f", paths::random_token()));
}

TEST_F(WriteAtomicallyTest, FailuresReturnTheFirstErrorAndLeaveNoTemporaryFile) {
  make_dir("dir/sub");
  write_file("file", "x");
  const std::string long_name(256, 'n');
  struct Case {
    std::filesystem::path target;
    std::string error;
  };
  const Case cases[] = {
      {at("dir"), "Is a directory (os error 21)"},                       // rename onto a directory
      {at("file/inner"), "File exists (os error 17)"},                   // parent is a regular file
      {at("file/deeper/inner"), "Not a directory (os error 20)"},
      {at(long_name), IoError::from_errno(ENAMETOOLONG).display},        // the name itself is too long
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
