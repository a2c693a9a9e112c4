// A real commit of a mixed patch with a failure put on each of its
// file-system calls in turn: whichever call fails, the report tells exactly
// what happened on disk, and no temporary file is left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "engine.hpp"
#include "engine_test_support.hpp"
#include "failing_allocations.hpp"
#include "fault_injecting_file_ops.hpp"

namespace apply_patch {
namespace {

using testing::add;
using testing::chunk;
using testing::del;
using testing::update;
using State = OperationState;

class CommitFaultInjection : public testing::TempDirTest {
 protected:
  // The files before the patch; u.txt is changed through the link lu.txt.
  void prepare() {
    write_file("u.txt", "u1\n", 0640);
    // Another user's file, where the test may give one away: its
    // replacement gives it back to them.
    if (::geteuid() == 0) {
      EXPECT_EQ(::chown(at("u.txt").c_str(), 65534, 65534), 0);
    }
    symlink("u.txt", "lu.txt");
    write_file("m.txt", "m1\n");
    write_file("moved/m2.txt", "old m2\n");
    write_file("d.txt", "d\n");
  }
  static ParsedPatch mixed_patch() {
    return ParsedPatch{{
        add("new/n.txt", "n\n"),
        update("lu.txt", {chunk({}, {"-u1", "+u2"})}),
        update("m.txt", {chunk({}, {"-m1", "+m2"})}, "moved/m2.txt"),
        del("d.txt"),
    }};
  }
  Plan mixed_plan() {
    auto planned = plan(root(), mixed_patch());
    EXPECT_TRUE(planned) << planned.error();
    return planned ? std::move(*planned) : Plan{};
  }
  // Every file as the report says it must be: each change's files either as
  // before it or as after it.
  // The one temporary name that may stay is the second name under which the
  // move's destination was kept, when removing that name is what failed:
  // it then holds the destination's old text, and nothing is lost.
  void expect_disk_matches(const std::vector<State>& states, bool aside_may_stay = false) {
    ASSERT_EQ(states.size(), 4u);
    const auto applied = [&](std::size_t k) { return states[k] == State::Applied; };
    EXPECT_EQ(exists("new/n.txt"), applied(0));
    if (applied(0)) {
      EXPECT_EQ(read_file("new/n.txt"), "n\n");
    }
    EXPECT_EQ(read_file("u.txt"), applied(1) ? "u2\n" : "u1\n");
    EXPECT_EQ(mode("u.txt"), 0640);
    EXPECT_TRUE(is_symlink("lu.txt"));
    // The move's destination existed: it holds its old text again unless
    // the move was applied.
    EXPECT_EQ(exists("m.txt"), !applied(2));
    EXPECT_EQ(read_file("moved/m2.txt"), applied(2) ? "m2\n" : "old m2\n");
    if (!applied(2)) {
      EXPECT_EQ(read_file("m.txt"), "m1\n");
    }
    EXPECT_EQ(exists("d.txt"), !applied(3));
    for (const std::string& entry : tree()) {
      if (entry.find(".brenvik-apply-patch-") == std::string::npos) continue;
      if (aside_may_stay && entry.starts_with("moved/.m2.txt.") && read_file(entry) == "old m2\n") continue;
      ADD_FAILURE() << "left behind: " << entry;
    }
  }
};

TEST_F(CommitFaultInjection, EveryFailingCallIsReportedAndLeavesNoTrace) {
  prepare();
  testing::FaultInjectingFileOps counting;
  const CommitReport clean = commit(root(), mixed_plan(), counting);
  ASSERT_FALSE(clean.error) << *clean.error;
  const std::size_t calls = counting.count();
  // The walk reaches every kind of call a commit makes.
  std::set<std::string> kinds = {"status", "real_path", "make_directory", "create_new_file", "set_mode",
                                  "copy_access_list", "write", "sync", "rename", "remove_file", "link"};
  if (::geteuid() == 0) kinds.insert("set_owner");
  EXPECT_EQ(std::set<std::string>(counting.log.begin(), counting.log.end()), kinds);

  for (std::size_t n = 1; n <= calls; ++n) {
    SCOPED_TRACE("failing call " + std::to_string(n) + ": " + counting.log[n - 1]);
    TearDown();
    SetUp();
    prepare();
    testing::FaultInjectingFileOps ops(n);
    const CommitReport report = commit(root(), mixed_plan(), ops);
    ASSERT_TRUE(ops.failed());
    std::vector<State> states;
    for (const CommitOperation& op : report.operations) states.push_back(op.state);
    ASSERT_EQ(states.size(), 4u);

    if (!report.error) {
      // Only a call whose failure changes nothing that matters may go
      // unreported: then every change is in place.
      EXPECT_EQ(states, std::vector<State>(4, State::Applied));
      EXPECT_FALSE(report.partial);
    } else {
      EXPECT_NE(report.error->find("Input/output error (os error 5)"), std::string::npos) << *report.error;
      // Applied up to the failed change, which is not applied (one failure
      // cannot also spoil a restoration), and nothing after it.
      const auto failed = std::find_if(states.begin(), states.end(), [](State s) { return s != State::Applied; });
      ASSERT_NE(failed, states.end());
      EXPECT_TRUE(std::all_of(failed, states.end(), [](State s) { return s == State::NotApplied; }));
      EXPECT_EQ(report.partial, failed != states.begin());
    }
    expect_disk_matches(states, !report.error && counting.log[n - 1] == "remove_file");
  }
}

// Memory running out at any allocation of planning or of commit is an
// answer: planning fails as a whole with nothing touched; a commit reports
// each change's state, and the disk shows exactly those states.
TEST_F(CommitFaultInjection, EveryFailingAllocationIsAnsweredAndTheDiskMatches) {
  prepare();
  ParsedPatch parsed = mixed_patch();
  testing::arm_allocations(0);
  auto planned = plan(root(), std::move(parsed));
  const std::size_t planning = testing::disarm_allocations();
  ASSERT_TRUE(planned) << planned.error();
  RealFileOps real;
  testing::arm_allocations(0);
  const CommitReport clean = commit(root(), std::move(*planned), real);
  const std::size_t committing = testing::disarm_allocations();
  ASSERT_FALSE(clean.error) << *clean.error;
  ASSERT_GT(planning, 0u);
  ASSERT_GT(committing, 0u);

  for (std::size_t n = 1; n <= planning; ++n) {
    SCOPED_TRACE("failing allocation " + std::to_string(n) + " of planning");
    TearDown();
    SetUp();
    prepare();
    const auto before = tree();
    ParsedPatch patch = mixed_patch();
    testing::arm_allocations(n);
    auto result = plan(root(), std::move(patch));
    testing::disarm_allocations();
    EXPECT_EQ(tree(), before);
    if (result) {
      // An allocation whose failure a library call absorbed: the plan must
      // still be whole.
      const CommitReport report = commit(root(), std::move(*result), real);
      EXPECT_FALSE(report.error) << *report.error;
      expect_disk_matches(std::vector<State>(4, State::Applied));
      continue;
    }
    EXPECT_EQ(result.error(), "out of memory while planning");
  }
  for (std::size_t n = 1; n <= committing; ++n) {
    SCOPED_TRACE("failing allocation " + std::to_string(n) + " of commit");
    TearDown();
    SetUp();
    prepare();
    Plan ready = mixed_plan();
    testing::arm_allocations(n);
    const CommitReport report = commit(root(), std::move(ready), real);
    testing::disarm_allocations();
    std::vector<State> states;
    for (const CommitOperation& op : report.operations) states.push_back(op.state);
    ASSERT_EQ(states.size(), 4u);
    if (!report.error) {
      EXPECT_EQ(states, std::vector<State>(4, State::Applied));
      continue;
    }
    EXPECT_NE(report.error->find("out of memory"), std::string::npos) << *report.error;
    const auto failed = std::find_if(states.begin(), states.end(), [](State s) { return s != State::Applied; });
    ASSERT_NE(failed, states.end());
    EXPECT_TRUE(std::all_of(failed + 1, states.end(), [](State s) { return s == State::NotApplied; }));
    if (*failed == State::NotApplied) expect_disk_matches(states);
  }
}

// Each change's text is made at commit from the version before it: every
// version of a file written in turn is the one its hunk planned.
TEST_F(CommitFaultInjection, WritesEveryVersionOfAFileChangedManyTimes) {
  write_file("a", "1\n2\n3\n");
  symlink("a", "la");
  auto planned = plan(root(), ParsedPatch{{
                                  add("n", "x\n"),
                                  update("n", {chunk({}, {"-x", "+y"})}),
                                  update("a", {chunk({}, {"-1", "+one"}), chunk({}, {" 3", "+4"})}),
                                  update("la", {chunk({}, {"-2", "+two"})}),
                                  update("a", {chunk({}, {"-4"})}, "b"),
                                  update("b", {chunk({}, {"+5", "+"})}),
                                  update("n", {chunk({}, {"-y"})}),
                              }});
  ASSERT_TRUE(planned) << planned.error();
  testing::FaultInjectingFileOps ops;
  const CommitReport report = commit(root(), std::move(*planned), ops);
  ASSERT_FALSE(report.error) << *report.error;
  EXPECT_EQ(ops.written, (std::vector<std::string>{"x\n", "y\n", "one\n2\n3\n4\n", "one\ntwo\n3\n4\n",
                                                   "one\ntwo\n3\n", "one\ntwo\n3\n5\n", ""}));
  EXPECT_EQ(read_file("b"), "one\ntwo\n3\n5\n");
  EXPECT_EQ(read_file("n"), "");
  EXPECT_EQ(tree(), (std::vector<std::string>{"b", "la", "n"}));
}

}  // namespace
}  // namespace apply_patch
