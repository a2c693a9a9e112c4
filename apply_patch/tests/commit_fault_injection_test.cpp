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
#include "json.hpp"
#include "protocol.hpp"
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

// The same for a whole run, from the request's bytes to the answer line:
// memory running out while the request is read, the patch parsed, the
// changes planned or committed, or the answer made, always gives one valid
// JSON answer of the stage it ran out in, with its exit status, and the
// disk shows what the answer says.
TEST_F(CommitFaultInjection, EveryFailingAllocationOfARunGetsTheAnswerOfItsStage) {
  const std::string patch =
      "*** Begin Patch\n*** Add File: new/n.txt\n+n\n*** Update File: lu.txt\n@@\n-u1\n+u2\n"
      "*** Update File: m.txt\n*** Move to: moved/m2.txt\n@@\n-m1\n+m2\n*** Delete File: d.txt\n*** End Patch\n";
  std::string request = "{\"patch\":";
  json::append_string(request, patch);
  request += "}";

  // Serves the request with the n-th allocation failing (none for 0):
  // the exit status and the answer written.
  const auto run = [&](std::size_t n, std::size_t* allocations = nullptr) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    std::string input = request;
    testing::arm_allocations(n);
    const Served served = serve(root(), std::move(input), fds[1]);
    const std::size_t made = testing::disarm_allocations();
    if (allocations != nullptr) *allocations = made;
    ::close(fds[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(got));
    ::close(fds[0]);
    return std::make_pair(served, out);
  };

  prepare();
  std::size_t allocations = 0;
  const auto [clean, clean_answer] = run(0, &allocations);
  ASSERT_EQ(clean.status, 0) << clean_answer;
  expect_disk_matches(std::vector<State>(4, State::Applied));
  ASSERT_GT(allocations, 0u);

  std::set<std::string> errors;
  for (std::size_t n = 1; n <= allocations; ++n) {
    SCOPED_TRACE("failing allocation " + std::to_string(n) + " of " + std::to_string(allocations));
    TearDown();
    SetUp();
    prepare();
    const auto before = tree();
    const auto [served, answer] = run(n);
    if (served.status == 2) {
      // Memory ran out before even the smallest answer could be made: no
      // answer, and nothing touched.
      EXPECT_EQ(served.fault, Served::Fault::OutOfMemory);
      EXPECT_EQ(answer, "");
      EXPECT_EQ(tree(), before);
      errors.insert("(no answer)");
      continue;
    }
    ASSERT_EQ(served.fault, Served::Fault::None);
    ASSERT_TRUE(answer.ends_with("\n")) << answer;
    ASSERT_EQ(answer.find('\n'), answer.size() - 1) << answer;
    const auto valid = json::validate(answer);
    ASSERT_TRUE(valid) << valid.error() << ": " << answer;
    const bool ok = answer.find("\"ok\":true") != std::string::npos;
    EXPECT_EQ(served.status, ok ? 0 : 1) << answer;
    std::vector<State> states;
    constexpr std::string_view kState = "\"state\":\"";
    for (std::size_t at = answer.find(kState); at != std::string::npos; at = answer.find(kState, at)) {
      at += kState.size();
      const std::string word = answer.substr(at, answer.find('"', at) - at);
      states.push_back(word == "applied" ? State::Applied : word == "unknown" ? State::Unknown : State::NotApplied);
    }
    if (ok) {
      EXPECT_EQ(states, std::vector<State>(4, State::Applied));
      expect_disk_matches(states);
      continue;
    }
    const std::size_t error_at = answer.find("\"error\":\"");
    ASSERT_NE(error_at, std::string::npos) << answer;
    const std::string error = answer.substr(error_at + 9, answer.size() - error_at - 9 - 3);
    if (answer.find("\"failure_kind\":\"parse\"") != std::string::npos) {
      EXPECT_TRUE(error == kOutOfMemoryReadingRequest || error == kOutOfMemoryParsing || error == kOutOfMemoryAnswering)
          << error;
      EXPECT_TRUE(states.empty());
      EXPECT_EQ(tree(), before);
    } else if (answer.find("\"failure_kind\":\"context\"") != std::string::npos) {
      EXPECT_TRUE(error == kOutOfMemoryPlanning || error == kOutOfMemoryAnswering) << error;
      EXPECT_TRUE(states.empty());
      EXPECT_EQ(tree(), before);
    } else {
      ASSERT_NE(answer.find("\"failure_kind\":\"execution\""), std::string::npos) << answer;
      ASSERT_EQ(states.size(), 4u) << answer;
      if (error == kOutOfMemoryAnsweringCommit) {
        // The answer of a finished commit could not be made: every change
        // is said to be unknown, none to be applied or not, and the
        // disk holds them all.
        EXPECT_EQ(states, std::vector<State>(4, State::Unknown));
        EXPECT_NE(answer.find("\"partial\":true"), std::string::npos);
        EXPECT_NE(answer.find("\"applied_paths\":[]"), std::string::npos);
        expect_disk_matches(std::vector<State>(4, State::Applied));
      } else {
        EXPECT_TRUE(error.ends_with(": out of memory") || error == "out of memory before the first change") << error;
        const auto failed = std::find_if(states.begin(), states.end(), [](State s) { return s != State::Applied; });
        ASSERT_NE(failed, states.end());
        EXPECT_TRUE(std::all_of(failed + 1, states.end(), [](State s) { return s == State::NotApplied; }));
        if (*failed == State::NotApplied) expect_disk_matches(states);
      }
    }
    errors.insert(error.ends_with(": out of memory") ? "(a change): out of memory" : error);
  }
  // The walk reached every stage.
  for (const std::string_view expected : {kOutOfMemoryParsing, kOutOfMemoryPlanning, kOutOfMemoryAnsweringCommit}) {
    EXPECT_TRUE(errors.contains(std::string(expected))) << expected;
  }
  EXPECT_TRUE(errors.contains("(a change): out of memory"));

  // A request that cannot be read allocates only for its fault's text:
  // memory running out there is a failure to read it all the same.
  request = "{\"patch\":\"x\",\"other\":1}";
  errors.clear();
  const auto [rejected, rejection] = run(0, &allocations);
  ASSERT_EQ(rejected.status, 1);
  ASSERT_NE(rejection.find("unknown field `other`"), std::string::npos) << rejection;
  for (std::size_t n = 1; n <= allocations; ++n) {
    SCOPED_TRACE("failing allocation " + std::to_string(n) + " of " + std::to_string(allocations) +
                 " of an unreadable request");
    const auto [served, answer] = run(n);
    if (served.status == 2) continue;  // before any answer could be made, as above
    EXPECT_EQ(served.status, 1);
    EXPECT_TRUE(json::validate(answer)) << answer;
    EXPECT_NE(answer.find("\"failure_kind\":\"parse\""), std::string::npos) << answer;
    if (answer.find(kOutOfMemoryReadingRequest) != std::string::npos) errors.insert(std::string(kOutOfMemoryReadingRequest));
  }
  EXPECT_TRUE(errors.contains(std::string(kOutOfMemoryReadingRequest)));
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
