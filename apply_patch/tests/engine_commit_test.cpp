/*
 * Runs commit() on plans in real temporary directories and checks three things together: the
 * report, the contents of the files and the exact listing of the directory. Most plans are put
 * together by hand from the small change builders, which allows cases such as a move whose source
 * is missing. The tests about interference by another program call plan() first and alter the
 * files before or during the commit. A file operations object carries out the changes: the real
 * one, or one that logs its calls, can make a chosen one fail, and can call back into the test.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <string_view>
#include <string>
#include <vector>

#include "engine.hpp"
#include "engine_test_support.hpp"
#include "fault_injecting_file_ops.hpp"

namespace apply_patch {
namespace {

using State = OperationState;

// The members are filled by position: the path, the source of a move, the new contents, the kind,
// and a last one that these builders leave empty.
PlannedChange add_change(std::string path, std::string contents) {
  return {std::move(path), std::nullopt, std::move(contents), OperationKind::Add, std::nullopt};
}
PlannedChange update_change(std::string path, std::string contents) {
  return {std::move(path), std::nullopt, std::move(contents), OperationKind::Update, std::nullopt};
}
// A delete carries no contents at all, which is different from an update to an empty string.
PlannedChange delete_change(std::string path) { return {std::move(path), std::nullopt, std::nullopt, OperationKind::Delete, std::nullopt}; }
// The arguments are in reading order, from and then to, but the destination is the change's first
// member, so the two swap places here.
PlannedChange move_change(std::string from, std::string to, std::string contents) {
  return {std::move(to), std::move(from), std::move(contents), OperationKind::Move, std::nullopt};
}

// run() commits hand-made changes with the real file operations; tests that need a fault or a
// callback call commit() themselves with their own object.
class CommitTest : public testing::TempDirTest {
 protected:
  CommitReport run(std::vector<PlannedChange> changes) {
    RealFileOps ops;
    return commit(root(), Plan{std::move(changes), {}}, ops);
  }
  // Reduces a report to its states in plan order, so one comparison covers the changes applied as
  // well as those not reached.
  static std::vector<State> states(const CommitReport& report) {
    std::vector<State> out;
    for (const auto& op : report.operations) out.push_back(op.state);
    return out;
  }
  // The source path as the errors show it: the root as it was handed to commit(), joined with the
  // relative path and not resolved further.
  std::string source_shown(const std::string& relative) const { return (root() / relative).string(); }
};

TEST_F(CommitTest, EmptyPlanTouchesNothing) {
  const CommitReport report = run({});
  EXPECT_TRUE(report.operations.empty());
  EXPECT_FALSE(report.error);
  EXPECT_FALSE(report.partial);
}

TEST_F(CommitTest, AppliesEveryKindOfChangeInOrder) {
  write_file("old.txt", "old\n");
  // An unusual mode, so that keeping it cannot be confused with a default one.
  write_file("edit.txt", "before\n", 0751);
  write_file("from.txt", "moving\n");
  // Neither new/deep nor to exists yet, so the add and the move have to make the directories
  // themselves.
  const std::vector<PlannedChange> changes = {
      add_change("new/deep/file.txt", "added\n"), update_change("edit.txt", "after\n"), delete_change("old.txt"),
      move_change("from.txt", "to/here.txt", "moved\n")};
  const CommitReport report = run(changes);
  // The streamed message is evaluated only when the check fails, so the error is not dereferenced
  // while it is empty.
  EXPECT_FALSE(report.error) << *report.error;
  EXPECT_FALSE(report.partial);
  EXPECT_EQ(states(report), std::vector<State>(4, State::Applied));
  // run() received a copy of the list, so the original is still whole and the reported changes can
  // be compared with it, contents included.
  for (std::size_t i = 0; i < changes.size(); ++i) EXPECT_EQ(report.operations[i].change, changes[i]);
  EXPECT_EQ(tree(), (std::vector<std::string>{"edit.txt", "new/", "new/deep/", "new/deep/file.txt", "to/",
                                              "to/here.txt"}));
  EXPECT_EQ(read_file("new/deep/file.txt"), "added\n");
  EXPECT_EQ(read_file("edit.txt"), "after\n");
  EXPECT_EQ(mode("edit.txt"), 0751);
  EXPECT_EQ(read_file("to/here.txt"), "moved\n");
}

TEST_F(CommitTest, StopsAtTheFirstFailureAndLeavesLaterChangesNotApplied) {
  struct Case {
    const char* what;
    std::vector<std::string> dirs;
    std::vector<std::string> files;  // each holds "x"
    std::vector<PlannedChange> changes;
    std::string error;
    std::vector<State> states;
    bool partial;
    std::vector<std::string> tree;
  };
  // The same bad place gives different errors by kind. An add to file.txt/x fails with "File
  // exists" (17), as making the parent directory meets a file; a move there fails earlier, at the
  // capture of the old destination, with "Not a directory" (20). Moves that fail at the capture or
  // lack contents leave the source in place.
  const Case cases[] = {
      {"second of three fails", {"dir"}, {},
       {add_change("one.txt", "1\n"), add_change("dir", "2\n"), add_change("three.txt", "3\n")},
       "dir: Is a directory (os error 21)",
       {State::Applied, State::NotApplied, State::NotApplied}, true, {"dir/", "one.txt"}},
      {"first of three fails", {}, {},
       {delete_change("gone.txt"), add_change("two.txt", "2\n"), add_change("three.txt", "3\n")},
       "gone.txt: No such file or directory (os error 2)",
       {State::NotApplied, State::NotApplied, State::NotApplied}, false, {}},
      {"last of three fails", {}, {"file.txt"},
       {add_change("one.txt", "1\n"), add_change("two.txt", "2\n"), add_change("file.txt/x", "3\n")},
       "file.txt/x: File exists (os error 17)",
       {State::Applied, State::Applied, State::NotApplied}, true, {"file.txt", "one.txt", "two.txt"}},
      {"a directory is not deleted", {"dir"}, {}, {delete_change("dir")}, "dir: Is a directory (os error 21)",
       {State::NotApplied}, false, {"dir/"}},
      {"capture of a directory destination fails", {"dir"}, {"src.txt"}, {move_change("src.txt", "dir", "x\n")},
       "cannot capture move destination dir: Is a directory (os error 21)", {State::NotApplied}, false,
       {"dir/", "src.txt"}},
      {"move onto a path through a file fails at the capture", {}, {"src.txt", "file.txt"},
       {move_change("src.txt", "file.txt/x", "x\n")},
       "cannot capture move destination file.txt/x: Not a directory (os error 20)",
       {State::NotApplied}, false, {"file.txt", "src.txt"}},
      {"move without contents is refused", {}, {"src.txt"},
       {{"to.txt", "src.txt", std::nullopt, OperationKind::Move, std::nullopt}},
       "internal error: move of src.txt to to.txt has no new contents", {State::NotApplied}, false, {"src.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    for (const auto& d : c.dirs) make_dir(d);
    for (const auto& f : c.files) write_file(f, "x");
    const CommitReport report = run(c.changes);
    // Must hold before the error is dereferenced. As an ASSERT it ends the whole test, so the
    // cases after a failing one are not run.
    ASSERT_TRUE(report.error);
    EXPECT_EQ(*report.error, c.error);
    EXPECT_EQ(states(report), c.states);
    // True only in the cases where an earlier change had been applied; a failure in the first
    // change leaves it false.
    EXPECT_EQ(report.partial, c.partial);
    EXPECT_EQ(tree(), c.tree);
    for (const auto& f : c.files) EXPECT_EQ(read_file(f), "x");
  }
}

TEST_F(CommitTest, MoveWhoseSourceVanishedRemovesTheNewDestination) {
  // The change brings its contents along, so the missing source is noticed only when it is to be
  // removed, after the destination was installed. The new destination must then go again.
  const CommitReport report = run({move_change("vanished.txt", "to/dest.txt", "new\n")});
  ASSERT_TRUE(report.error);
  EXPECT_EQ(*report.error, "cannot remove move source " + source_shown("vanished.txt") +
                               " after installing to/dest.txt: No such file or directory (os error 2); "
                               "destination restored");
  EXPECT_EQ(states(report), std::vector<State>{State::NotApplied});
  EXPECT_FALSE(report.partial);
  EXPECT_EQ(tree(), (std::vector<std::string>{"to/"}));  // the directory made for it stays
}

TEST_F(CommitTest, MoveRestoresTheExactBytesAndModeOfAnExistingDestination) {
  // The length is given because of the NUL inside: 15 bytes up to and including the line feed, the
  // NUL, and 4 for "tail" make 20.
  const std::string old_bytes("old \xFF\xFE binary\r\n\0tail", 20);
  write_file("dest.bin", old_bytes, 0741);
  write_file("first.txt", "1");
  const CommitReport report = run({update_change("first.txt", "one"), move_change("vanished", "dest.bin", "new")});
  ASSERT_TRUE(report.error);
  EXPECT_EQ(*report.error, "cannot remove move source " + source_shown("vanished") +
                               " after installing dest.bin: No such file or directory (os error 2); "
                               "destination restored");
  EXPECT_EQ(states(report), (std::vector<State>{State::Applied, State::NotApplied}));
  // The undone move counts for nothing here; partial is true because of the update to first.txt,
  // which stays applied.
  EXPECT_TRUE(report.partial);
  EXPECT_EQ(read_file("dest.bin"), old_bytes);
  EXPECT_EQ(mode("dest.bin"), 0741);
  EXPECT_EQ(tree(), (std::vector<std::string>{"dest.bin", "first.txt"}));
}

// Putting the destination back is a rename of the name it was kept under;
// when that fails, the move's state is unknown.
TEST_F(CommitTest, FailedRestorationLeavesTheMoveUnknown) {
  write_file("dest.txt", std::string(8192, 'o'));
  testing::FaultInjectingFileOps counting;
  (void)commit(root(), Plan{{move_change("vanished", "dest.txt", "new\n")}, {}}, counting);
  const auto last_rename = std::find(counting.log.rbegin(), counting.log.rend(), "rename");
  ASSERT_NE(last_rename, counting.log.rend());
  // The distance from a reverse iterator to rend() is the position counted from 1. With five
  // logged calls and the last rename fourth, it is 4.
  const std::size_t restoring = static_cast<std::size_t>(counting.log.rend() - last_rename);

  // Both runs need the same starting directory; otherwise the calls could differ and the number
  // found would point at another operation.
  TearDown();
  SetUp();
  write_file("dest.txt", std::string(8192, 'o'));
  testing::FaultInjectingFileOps ops(restoring);
  const CommitReport report = commit(root(), Plan{{move_change("vanished", "dest.txt", "new\n")}, {}}, ops);
  ASSERT_TRUE(report.error);
  EXPECT_EQ(*report.error, "cannot remove move source " + source_shown("vanished") +
                               " after installing dest.txt: No such file or directory (os error 2); "
                               "destination restoration failed: Input/output error (os error 5)");
  // With the restoration failed, the move is neither applied nor undone, and an unknown state
  // makes the report partial even though it is the only change.
  EXPECT_EQ(states(report), std::vector<State>{State::Unknown});
  EXPECT_TRUE(report.partial);
  EXPECT_EQ(read_file("dest.txt"), "new\n");
  // The old file is still there under its temporary name.
  const auto entries = tree();
  // Must hold before the first entry is read. The temporary name begins with a dot and so sorts
  // ahead of dest.txt.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_NE(entries[0].find(".dest.txt.brenvik-apply-patch-"), std::string::npos);
  EXPECT_EQ(read_file(entries[0]), std::string(8192, 'o'));
}

// Two paths the planner tells apart can name one file. The installed file
// must survive whatever the spelling.
TEST_F(CommitTest, MoveBetweenTwoNamesOfOneFileKeepsTheNewContents) {
  struct Case {
    const char* what;
    std::string from;
    std::string to;
    std::vector<std::string> tree;
    std::string reads_new;  // a name that must show the new contents
  };
  const Case cases[] = {
      {"same entry, two spellings", "a.txt", "./a.txt", {"a.txt", "sub/"}, "a.txt"},
      {"same entry through a parent", "a.txt", "sub/../a.txt", {"a.txt", "sub/"}, "a.txt"},
      {"destination is a link to the source", "a.txt", "link", {"a.txt", "link", "sub/"}, "link"},
      // The link is an entry of its own: it goes, as any move source does.
      {"source is a link to the destination", "link", "a.txt", {"a.txt", "sub/"}, "a.txt"},
      // Two entries of one inode: the rename gives the destination its own
      // inode, so the source name goes as in any move.
      {"hard link", "hard", "a.txt", {"a.txt", "sub/"}, "a.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    write_file("a.txt", "old\n");
    make_dir("sub");
    // The link and the hard link are made only for the cases that use them, so the other listings
    // do not contain them.
    if (c.from == "link" || c.to == "link") symlink("a.txt", "link");
    if (c.from == "hard") {
      ASSERT_EQ(::link(at("a.txt").c_str(), at("hard").c_str()), 0);
    }
    const CommitReport report = run({move_change(c.from, c.to, "new\n")});
    EXPECT_FALSE(report.error) << *report.error;
    EXPECT_EQ(states(report), std::vector<State>{State::Applied});
    EXPECT_EQ(tree(), c.tree);
    // Read through the name the case gives, which for "link" also shows that the link still leads
    // to the new contents.
    EXPECT_EQ(read_file(c.reads_new), "new\n");
    EXPECT_EQ(read_file("a.txt"), "new\n");
  }
}

// The second change fails, yet the report must still carry it complete, just like the applied one.
TEST_F(CommitTest, ReportKeepsTheChangesWithTheirContents) {
  const CommitReport report = run({add_change("a", "text\n"), move_change("missing", "b", "x")});
  ASSERT_EQ(report.operations.size(), 2u);
  EXPECT_EQ(report.operations[0].change, add_change("a", "text\n"));
  EXPECT_EQ(report.operations[1].change, move_change("missing", "b", "x"));
}


// Another program that changes a file between planning and commit, without
// taking the tool's locks, is noticed just before the rename or removal: that
// change fails, its file keeps the other program's edit, and the states say
// what was applied.
TEST_F(CommitTest, AFileChangedAfterPlanningIsNotOverwritten) {
  using testing::add;
  using testing::chunk;
  using testing::del;
  using testing::update;
  struct Case {
    const char* what;
    std::vector<Hunk> hunks;
    std::function<void()> meanwhile;  // the other program's edit
    std::string error;
    std::vector<State> states;
    std::string file;      // the file the other program changed
    std::string contents;  // what it holds afterwards
  };
  const std::string changed = ": changed by another process since it was planned";
  // The edits run between plan() and commit(). In the second case the add of b comes first and
  // stays applied, which shows that the check is made change by change and not once for the whole
  // plan.
  const Case cases[] = {
      {"rewritten in place", {update("a", {chunk({}, {"-1", "+one"})})},
       [this] { write_file("a", "1\nmine\n"); }, "a" + changed, {State::NotApplied}, "a", "1\nmine\n"},
      {"replaced by a rename", {add("b", "b\n"), update("a", {chunk({}, {"-1", "+one"})})},
       [this] {
         // The replacement holds the same bytes that were planned from, so comparing contents
         // would miss it; the file must also be recognised as a different one.
         write_file("other", "1\n");
         ASSERT_EQ(::rename(at("other").c_str(), at("a").c_str()), 0);
       },
       "a" + changed, {State::Applied, State::NotApplied}, "a", "1\n"},
      {"created where an add planned none", {add("n", "new\n")}, [this] { write_file("n", "theirs\n"); },
       "n" + changed, {State::NotApplied}, "n", "theirs\n"},
      {"changed before its delete", {del("a")}, [this] { write_file("a", "1\n2\n"); }, "a" + changed,
       {State::NotApplied}, "a", "1\n2\n"},
      {"a move's destination created", {update("a", {chunk({}, {"-1", "+one"})}, "m")},
       [this] { write_file("m", "theirs\n"); }, "m" + changed, {State::NotApplied}, "m", "theirs\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    write_file("a", "1\n");
    // The real planner is used here because it sees the files before the other program's edit.
    auto planned = plan(root(), ParsedPatch{c.hunks});
    ASSERT_TRUE(planned) << planned.error();
    c.meanwhile();
    RealFileOps ops;
    const CommitReport report = commit(root(), std::move(*planned), ops);
    ASSERT_TRUE(report.error);
    EXPECT_EQ(*report.error, c.error);
    EXPECT_EQ(states(report), c.states);
    EXPECT_EQ(read_file(c.file), c.contents);
    for (const std::string& entry : tree()) {
      // A change refused at the last moment must also remove the temporary file it had prepared.
      EXPECT_EQ(entry.find(".brenvik-apply-patch-"), std::string::npos) << "left behind: " << entry;
    }
  }
}

// A file the plan changes twice is expected, the second time, as the first
// change left it; another program's edit in between is noticed too.
TEST_F(CommitTest, AFileChangedBetweenTwoChangesOfThePlanIsNotOverwritten) {
  using testing::chunk;
  using testing::update;
  write_file("a", "1\n2\n");
  auto planned = plan(root(), ParsedPatch{{update("a", {chunk({}, {"-1", "+one"})}),
                                           update("a", {chunk({}, {"-2", "+two"})})}});
  ASSERT_TRUE(planned) << planned.error();
  // No call is made to fail here; the object serves only for its callback.
  testing::FaultInjectingFileOps ops;
  int created = 0;
  ops.on_descriptor = [&](std::string_view operation, int) {
    // The second new file belongs to the second change, so at this moment the first is already
    // installed and "a" holds "one\n2\n". The write keeps that text and adds a line, as another
    // program would. The counter goes up only for create_new_file, since && stops at other
    // operations.
    if (operation == "create_new_file" && ++created == 2) write_file("a", "one\n2\nmine\n");
  };
  const CommitReport report = commit(root(), std::move(*planned), ops);
  ASSERT_TRUE(report.error);
  EXPECT_EQ(*report.error, "a: changed by another process since it was planned");
  EXPECT_EQ(states(report), (std::vector<State>{State::Applied, State::NotApplied}));
  EXPECT_TRUE(report.partial);
  EXPECT_EQ(read_file("a"), "one\n2\nmine\n");

  // Without the other program both changes are applied.
  write_file("a", "1\n2\n");
  // Planned again from the restored file, because the first plan was moved into commit() and
  // describes a file that has since been replaced.
  auto again = plan(root(), ParsedPatch{{update("a", {chunk({}, {"-1", "+one"})}),
                                         update("a", {chunk({}, {"-2", "+two"})})}});
  ASSERT_TRUE(again) << again.error();
  RealFileOps real;
  const CommitReport clean = commit(root(), std::move(*again), real);
  // The counterpart of the check above: the plan's own first change must not be taken for another
  // program's edit.
  EXPECT_FALSE(clean.error) << *clean.error;
  EXPECT_EQ(read_file("a"), "one\ntwo\n");
}

}  // namespace
}  // namespace apply_patch
