#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine.hpp"
#include "engine_test_support.hpp"

namespace apply_patch {
namespace {

using testing::add;
using testing::chunk;
using testing::del;
using testing::update;

class PlanTest : public testing::TempDirTest {
 protected:
  // The plan with every change's text made.
  std::expected<Plan, std::string> run(std::vector<Hunk> hunks) {
    auto result = plan(root(), ParsedPatch{std::move(hunks)});
    if (result) materialise(*result);
    return result;
  }
  // The new text of the single update of file f, or the planning error.
  std::string updated(const std::string& before, std::vector<UpdateChunk> chunks) {
    write_file("f", before);
    auto result = run({update("f", std::move(chunks))});
    if (!result) return "error: " + result.error();
    return result->changes.at(0).contents.value_or("<none>");
  }
};

TEST_F(PlanTest, UpdateSplicesEveryChunkIntoTheFileText) {
  struct Case {
    const char* what;
    std::string before;
    std::vector<UpdateChunk> chunks;
    std::string expected;  // the new text, or "error: " and the message
  };
  const Case cases[] = {
      {"replace a line", "a\nb\nc\n", {chunk({}, {" a", "-b", "+B", " c"})}, "a\nB\nc\n"},
      {"two chunks in order", "a\nb\nc\nd\n", {chunk({}, {"-a", "+A"}), chunk({}, {"-d", "+D"})}, "A\nb\nc\nD\n"},
      {"missing final line break is added", "a\nb", {chunk({}, {"-a", "+A"})}, "A\nb\n"},
      {"two final line breaks become one", "a\n\n", {chunk({}, {"-a", "+A"})}, "A\n"},
      // Line ends: a kept line ends as the file's line did, an added one as
      // most of the file's lines do, whatever the patch's own line ends.
      {"CRLF file: kept and added lines keep CRLF", "a\r\nb\r\nc\r\n",
       {chunk({}, {" a", "-b", "+B", "+B2"})}, "a\r\nB\r\nB2\r\nc\r\n"},
      {"CRLF file matched with the CR in the patch", "a\r\nb\r\n", {chunk({}, {" a\r", "-b\r", "+B"})},
       "a\r\nB\r\n"},
      {"CRLF file: loosely matched context keeps its CR", "  a\r\nb\r\n", {chunk({}, {" a", "-b", "+B"})},
       "a\r\nB\r\n"},
      {"CRLF file: blank context line keeps its CR", "a\r\n\r\nb\r\n", {chunk({}, {" a", " ", "-b", "+B"})},
       "a\r\n\r\nB\r\n"},
      {"CRLF file: lines added at the end", "a\r\n", {chunk({}, {"+z"})}, "a\r\nz\r\n"},
      {"mixed file: kept lines keep their own ends, added ones the majority's", "a\r\nb\nc\r\nd\r\n",
       {chunk({}, {" a", " b", "+x", " c"})}, "a\r\nb\nx\r\nc\r\nd\r\n"},
      {"LF file with one CRLF line: added lines get LF", "a\nb\r\nc\n", {chunk({}, {" b", "+x"})},
       "a\nb\r\nx\nc\n"},
      {"added-only chunk into an empty file", "", {chunk({}, {"+x", "+y"})}, "x\ny\n"},
      {"added-only chunk goes to the end whatever its context", "a\nb\nc\n", {chunk("a", {"+z"})},
       "a\nb\nc\nz\n"},
      {"added-only chunk goes before a final empty line", "a\n\n", {chunk({}, {"+z"})}, "a\nz\n"},
      {"added-only chunk needs its context", "a\n", {chunk("q", {"+z"})}, "error: missing context 'q' in f"},
      {"empty context needs a blank line", "a\nb\n", {chunk("", {"-b", "+B"})}, "error: missing context '' in f"},
      {"empty context matches a white-space-only line", "a\n \t\nb\n", {chunk("", {"-b", "+B"})}, "a\n \t\nB\n"},
      {"context moves the search position", "x\nsec\nx\n", {chunk("sec", {"-x", "+X"})}, "x\nsec\nX\n"},
      {"final empty expected line missing from the file is dropped", "a\nb\n",
       {chunk({}, {" a", "-b", "+B", " "})}, "a\nB\n"},
      {"chunks are found in order only", "a\nb\nc\n", {chunk({}, {"-c", "+C"}), chunk({}, {"-a", "+A"})},
       "error: missing expected lines in f"},
      {"a context above the previous chunk is not found", "a\nb\nc\n",
       {chunk({}, {"-c", "+C"}), chunk("a", {"-b", "+B"})}, "error: missing context 'a' in f"},
      {"end-of-file chunk only at the end", "x\ny\nx\n", {chunk({}, {"-x", "+X"}, true)}, "x\ny\nX\n"},
      {"end-of-file chunk that is not at the end", "x\ny\n", {chunk({}, {"-x", "+X"}, true)},
       "error: missing expected lines in f"},
      {"loosely matched context takes the patch's version", "say \u201Chi\u201D  \nx\n",
       {chunk({}, {" say \"hi\"", "-x", "+y"})}, "say \"hi\"\ny\n"},
      {"byte-order mark stays part of the first line", "\uFEFFa\nb\n", {chunk({}, {" \uFEFFa", "-b", "+B"})},
       "\uFEFFa\nB\n"},
      {"removing every line gives an empty text", "a\n", {chunk({}, {"-a"})}, ""},
      {"last line without a line break replaced", "a\nb", {chunk({}, {" a", "-b", "+B"})}, "a\nB\n"},
      {"added-only chunk after a last line without a line break", "a\nb", {chunk({}, {"+z"})}, "a\nb\nz\n"},
      {"a file of line breaks only", "\n\n", {chunk({}, {"+x"})}, "\nx\n"},
      {"removing the last line leaves a blank line that is dropped", "a\n\nb\n", {chunk({}, {"-b"})}, "a\n"},
      {"blank lines between chunks stay", "a\n\n\nb\n", {chunk({}, {"-a", "+A"}), chunk({}, {"-b", "+B"})},
       "A\n\n\nB\n"},
      {"chunks meeting at the end do not overlap", "a\nb\n", {chunk({}, {"+z"}), chunk({}, {"-b", "+B"}, true)},
       "a\nB\nz\n"},
      // Overlaps are refused instead of dropping or garbling a chunk's lines.
      {"end-of-file chunk overlapping the previous chunk", "a\nb\nc\n",
       {chunk({}, {" b", "-c", "+C"}), chunk({}, {"-c", "+D"}, true)}, "error: overlapping chunks in f"},
      {"added-only chunk inside a replaced range", "a\nb\n\n",
       {chunk({}, {" b", "+c", " "}, true), chunk({}, {"+x"})}, "error: overlapping chunks in f"},
  };
  for (const Case& c : cases) EXPECT_EQ(updated(c.before, c.chunks), c.expected) << c.what;
}

TEST_F(PlanTest, LoadFailuresNameThePathAsWritten) {
  write_file("latin1.txt", "caf\xE9\n");
  make_dir("dir");
  write_file("file", "x\n");
  symlink("nowhere", "dangling");
  // A FIFO with no writer would block a plain read forever.
  ASSERT_EQ(::mkfifo((root() / "fifo").c_str(), 0600), 0);
  struct Case {
    Hunk hunk;
    std::string error;
  };
  const Case cases[] = {
      {update("latin1.txt", {chunk({}, {"+x"})}),
       "unsupported_encoding_or_type latin1.txt: stream did not contain valid UTF-8"},
      {update("dir", {chunk({}, {"+x"})}), "unsupported_encoding_or_type dir: Is a directory (os error 21)"},
      {update("fifo", {chunk({}, {"+x"})}), "unsupported_encoding_or_type fifo: not a regular file"},
      {del("file/inner"), "cannot inspect file/inner: Not a directory (os error 20)"},
      {del("dangling"), "missing file for delete: dangling"},
      {del("absent"), "missing file for delete: absent"},
      {update("absent", {chunk({}, {"+x"})}), "missing file for update: absent"},
  };
  for (const Case& c : cases) {
    const auto result = run({c.hunk});
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST_F(PlanTest, EachHunkSeesTheHunksBeforeIt) {
  write_file("a", "one\n");
  write_file("b", "two\n");
  const auto result = run({
      add("new", "x\n"),
      update("new", {chunk({}, {"-x", "+y"})}),
      update("a", {chunk({}, {"-one", "+1"})}, "moved"),
      update("moved", {chunk({}, {"-1", "+uno"})}),
      update("b", {chunk({}, {"-two", "+2"})}),
      update("b", {chunk({}, {"-2", "+dos"})}),
      del("b"),
  });
  ASSERT_TRUE(result) << result.error();
  // What commit is to find at each path is tested on its own.
  std::vector<PlannedChange> changes = result->changes;
  for (PlannedChange& change : changes) change.target = change.source = Expectation{};
  const std::vector<PlannedChange> expected = {
      {"new", {}, "x\n", OperationKind::Add, std::nullopt},
      {"new", {}, "y\n", OperationKind::Update, std::nullopt},
      {"moved", "a", "1\n", OperationKind::Move, std::nullopt},
      {"moved", {}, "uno\n", OperationKind::Update, std::nullopt},
      {"b", {}, "2\n", OperationKind::Update, std::nullopt},
      {"b", {}, "dos\n", OperationKind::Update, std::nullopt},
      {"b", {}, {}, OperationKind::Delete, std::nullopt},
  };
  EXPECT_EQ(changes, expected);
  // Planning touched nothing.
  EXPECT_EQ(tree(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(read_file("a"), "one\n");
}

TEST_F(PlanTest, GoneFilesAreMissingForLaterHunks) {
  write_file("a", "x\n");
  const auto after_delete = run({del("a"), update("a", {chunk({}, {"+y"})})});
  ASSERT_FALSE(after_delete);
  EXPECT_EQ(after_delete.error(), "missing file for update: a");
  const auto after_move = run({update("a", {chunk({}, {"+y"})}, "b"), del("a")});
  ASSERT_FALSE(after_move);
  EXPECT_EQ(after_move.error(), "missing file for delete: a");
}

TEST_F(PlanTest, PathsAreComparedComponentByComponent) {
  write_file("d/f", "x\n");
  // a//b and a/./b are the same key as a/b...
  const auto same = run({del("d/f"), del("d//./f")});
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error(), "missing file for delete: d//./f");
  // ...and so is ./d/f once it leads to the same file.

  struct Case {
    const char* move_to;
    OperationKind kind;
  };
  const Case moves[] = {{"d/f", OperationKind::Update},   {"d//f", OperationKind::Update},
                        {"d/./f", OperationKind::Update}, {"./d/f", OperationKind::Move},
                        {"D/f", OperationKind::Move}};
  for (const Case& c : moves) {
    const auto result = run({update("d/f", {chunk({}, {"+y"})}, c.move_to)});
    ASSERT_TRUE(result) << c.move_to;
    EXPECT_EQ(result->changes.at(0).kind, c.kind) << c.move_to;
    EXPECT_EQ(result->changes.at(0).path, c.move_to);
    EXPECT_EQ(result->changes.at(0).from_path.has_value(), c.kind == OperationKind::Move) << c.move_to;
  }
}

// Several names of one file: each hunk must see the earlier hunks' result,
// or the commit writes the later text over the earlier one and both report
// "applied".
TEST_F(PlanTest, EveryNameOfAFileSeesTheEarlierHunks) {
  struct Case {
    const char* what;
    const char* alias;
  };
  const Case cases[] = {
      {"symbolic link", "l"},
      {"through a parent", "d/../a"},
      {"leading dot", "./a"},
      {"linked directory", "dl/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    write_file("a", "one\ntwo\n");
    make_dir("d");
    symlink("a", "l");
    symlink(".", "dl");
    const auto result = run({update("a", {chunk({}, {"-one", "+1"})}), update(c.alias, {chunk({}, {"-two", "+2"})})});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->changes.at(1).contents, "1\n2\n");

    const auto deleted = run({del("a"), update(c.alias, {chunk({}, {"+x"})})});
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error(), std::string("missing file for update: ") + c.alias);
  }
}

// Deleting or moving a symbolic link removes the link, not the file it leads
// to, which later hunks can still change.
TEST_F(PlanTest, ALinkThatGoesLeavesItsTarget) {
  write_file("a", "one\n");
  symlink("a", "l");
  const auto result = run({del("l"), update("a", {chunk({}, {"-one", "+1"})}), add("l", "new link file\n")});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->changes.at(1).contents, "1\n");
  const auto moved = run({update("l", {chunk({}, {"-one", "+1"})}, "m"), update("a", {chunk({}, {"-one", "+uno"})}),
                          update("l", {chunk({}, {"+x"})})});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "missing file for update: l");

  // Another name of the link that went names nothing either, or what a later
  // hunk put there; never the file the link led to.
  const auto other_name = run({del("l"), update("./l", {chunk({}, {"+x"})})});
  ASSERT_FALSE(other_name);
  EXPECT_EQ(other_name.error(), "missing file for update: ./l");
  const auto readded = run({del("l"), add("l", "new\n"), update("./l", {chunk({}, {"-new", "+newer"})})});
  ASSERT_TRUE(readded) << readded.error();
  EXPECT_EQ(readded->changes.at(2).contents, "newer\n");
}

// A hard link is a name of its own: each name is replaced on its own at
// commit, so each is planned against its own text.
TEST_F(PlanTest, HardLinksArePlannedApart) {
  write_file("a", "one\ntwo\n");
  ASSERT_EQ(::link(at("a").c_str(), at("h").c_str()), 0);
  const auto result = run({update("a", {chunk({}, {"-one", "+1"})}), update("h", {chunk({}, {"-two", "+2"})}),
                           update("./h", {chunk({}, {"-one", "+uno"})})});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->changes.at(0).contents, "1\ntwo\n");
  EXPECT_EQ(result->changes.at(1).contents, "one\n2\n");
  EXPECT_EQ(result->changes.at(2).contents, "uno\n2\n");
}

TEST_F(PlanTest, RefusesPathsThatCanNameNoFile) {
  write_file("keep.txt", "keep\n");
  write_file("victim.txt", "victim\n");
  using namespace std::string_literals;
  struct Case {
    std::vector<Hunk> hunks;
    std::string error;
  };
  const Case cases[] = {
      {{add("keep.txt\0junk"s, "x\n")}, "path contains a NUL character: keep.txt\\u0000junk"},
      {{del("victim.txt\0.bak"s)}, "path contains a NUL character: victim.txt\\u0000.bak"},
      {{update("victim.txt", {chunk({}, {"+x"})}, "keep.txt\0\0"s)}, "path contains a NUL character: keep.txt\\u0000\\u0000"},
      // Refused even behind a hunk that would fail on its own.
      {{del("absent"), add("\0"s, "")}, "path contains a NUL character: \\u0000"},
      {{add(".", "x\n")}, "path names a directory, not a file: ."},
      {{add("..", "x\n")}, "path names a directory, not a file: .."},
      {{add("sub/", "x\n")}, "path names a directory, not a file: sub/"},
      {{add("", "x\n")}, "path names a directory, not a file: "},
      {{del("victim.txt/")}, "path names a directory, not a file: victim.txt/"},
      {{update("victim.txt", {chunk({}, {"+x"})}, "d/..")}, "path names a directory, not a file: d/.."},
      {{update("keep.txt/.", {chunk({}, {"+x"})})}, "path names a directory, not a file: keep.txt/."},
  };
  for (const Case& c : cases) {
    const auto result = run(c.hunks);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error(), c.error);
  }
}

// A new file must not replace a FIFO, a socket or a device node, reached
// directly or through a link.
TEST_F(PlanTest, RefusesToReplaceWhatIsNotARegularFile) {
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = at("sock").string();
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  symlink("/dev/null", "null");
  write_file("src", "s\n");
  struct Case {
    Hunk hunk;
    std::string error;
  };
  const Case cases[] = {
      {add("fifo", "x\n"), "unsupported_encoding_or_type fifo: not a regular file"},
      {add("sock", "x\n"), "unsupported_encoding_or_type sock: not a regular file"},
      {add("null", "x\n"), "unsupported_encoding_or_type null: not a regular file"},
      {update("src", {chunk({}, {"+t"})}, "fifo"), "unsupported_encoding_or_type fifo: not a regular file"},
  };
  for (const Case& c : cases) {
    const auto result = run({c.hunk});
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error(), c.error);
  }
  ::close(sock);
}

TEST_F(PlanTest, AddAndMoveTargetsNeverReadTheDisk) {
  write_file("binary", "\xFF\xFE");
  make_dir("dir");
  write_file("src", "s\n");
  const auto result = run({add("binary", "text\n"), add("dir", "x\n"), update("src", {chunk({}, {"+t"})}, "binary")});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->changes.at(0).kind, OperationKind::Add);
  EXPECT_EQ(result->changes.at(2).contents, "s\nt\n");
}

TEST_F(PlanTest, LargeFileWithManyChunks) {
  // 20,000 lines, 100 chunks each rewriting one line: every chunk is found
  // where it belongs and the rest of the text is kept byte for byte.
  std::string before;
  std::string expected;
  std::vector<UpdateChunk> chunks;
  for (int i = 0; i < 20000; ++i) {
    const std::string line = "line " + std::to_string(i);
    before += line + "\n";
    if (i % 200 == 100) {
      expected += "LINE " + std::to_string(i) + "\n";
      chunks.push_back(chunk({}, {" line " + std::to_string(i - 1), "-" + line, "+LINE " + std::to_string(i)}));
    } else {
      expected += line + "\n";
    }
  }
  EXPECT_EQ(updated(before, chunks), expected);
}

// Several updates of one file in one patch search each version through the
// line keys carried over from the version before; planning them one at a
// time, each from the file on disk, must give the same texts and the same
// first failure. The lines differ only by white space, line ends and
// typography, so that every pass gets to decide.
TEST_F(PlanTest, UpdatesOfOneFileInOnePatchAgreeWithOneUpdateAtATime) {
  const std::string alphabet[] = {"a", "a ", " a", "\ta\r", "b-c", "b\u2014c", " b\u2013c ", "'q'", "\u2018q\u2019",
                                  "\"q\"", "\u201Cq\u201D", "x\u00A0y", "x y", "", " ", "\r"};
  std::mt19937 rng(20261219);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  int long_chains = 0;
  for (int round = 0; round < 250; ++round) {
    std::vector<std::string> palette;
    for (std::size_t i = 0, n = 2 + pick(3); i < n; ++i) palette.push_back(alphabet[pick(std::size(alphabet))]);
    const auto line = [&] { return palette[pick(palette.size())]; };
    std::string text;
    for (std::size_t i = 0, n = pick(25); i < n; ++i) text += line() + "\n";
    if (pick(4) == 0) text += line();  // no final line break
    // Each hunk: one or two chunks of diff-like lines.
    std::vector<std::vector<std::vector<std::string>>> bodies(1 + pick(6));
    std::vector<std::vector<bool>> at_end(bodies.size());
    for (std::size_t h = 0; h < bodies.size(); ++h) {
      for (std::size_t c = 0, n = 1 + pick(2); c < n; ++c) {
        std::vector<std::string> body;
        for (std::size_t k = 0, m = 1 + pick(3); k < m; ++k) body.push_back(std::string(1, " -+"[pick(3)]) + line());
        if (pick(5) == 0) body.push_back(" ");  // an empty context line the file may lack
        bodies[h].push_back(body);
        at_end[h].push_back(pick(6) == 0);
      }
    }
    const auto hunk = [&](std::size_t h) {
      std::vector<UpdateChunk> chunks;
      for (std::size_t c = 0; c < bodies[h].size(); ++c) chunks.push_back(chunk({}, bodies[h][c], at_end[h][c]));
      return update("f", std::move(chunks));
    };

    // One at a time, from the file on disk.
    std::vector<std::string> texts;
    std::optional<std::string> failure;
    std::string current = text;
    for (std::size_t h = 0; h < bodies.size() && !failure; ++h) {
      write_file("f", current);
      auto alone = run({hunk(h)});
      if (alone) {
        current = alone->changes.at(0).contents.value();
        texts.push_back(current);
      } else {
        failure = alone.error();
      }
    }
    long_chains += texts.size() >= 3;

    write_file("f", text);
    std::vector<Hunk> hunks;
    for (std::size_t h = 0; h < bodies.size(); ++h) hunks.push_back(hunk(h));
    auto together = run(std::move(hunks));
    if (failure) {
      ASSERT_FALSE(together) << "round " << round;
      EXPECT_EQ(together.error(), *failure) << "round " << round;
    } else {
      ASSERT_TRUE(together) << "round " << round << ": " << together.error();
      ASSERT_EQ(together->changes.size(), texts.size());
      for (std::size_t h = 0; h < texts.size(); ++h) {
        ASSERT_EQ(together->changes[h].contents, texts[h]) << "round " << round << " hunk " << h;
      }
    }
  }
  // The rounds reach versions made from versions.
  EXPECT_GT(long_chains, 25);
}

}  // namespace
}  // namespace apply_patch
