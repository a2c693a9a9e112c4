// The command line, the output line and the reading of the portal's answers.
#include "permission.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace permission {
namespace {

// The rejected lines differ from the accepted one in argument count, letter case, dashes, a
// cut-off end or one extra trailing character, so a prefix or case-blind comparison would fail
// here.
TEST(CommandLine, AcceptsOnlyRequestByteForByte) {
  struct Case {
    std::vector<const char*> argv;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {{"p", "--request"}, true},
      {{"p"}, false},
      {{"p", "--request", "--request"}, false},
      {{"p", "--request", ""}, false},
      {{"p", "--REQUEST"}, false},
      {{"p", "-request"}, false},
      {{"p", "request"}, false},
      {{"p", "--req"}, false},
      {{"p", "--request="}, false},
      {{"p", "--request "}, false},
      {{"p", ""}, false},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = c.argv;
    // The size passed below comes from c.argv, without this null, just as argv[argc] in main is
    // null and not counted.
    argv.push_back(nullptr);
    EXPECT_EQ(isRequestCommandLine(static_cast<int>(c.argv.size()), argv.data()), c.accepted)
        << (c.argv.size() > 1 ? c.argv[1] : "(none)");
  }
}

// The line feed is part of the view, because main writes it out unchanged.
TEST(ResultLine, IsCompactJsonWithLineFeed) {
  EXPECT_EQ(resultLine(true), "{\"screenRecording\":true}\n");
  EXPECT_EQ(resultLine(false), "{\"screenRecording\":false}\n");
}

TEST(StoredPermission, YesGrantsNoDeniesEverythingElseAsks) {
  using Entry = std::optional<std::vector<std::string>>;
  // An empty vector and nullopt take the early return; "YES" shows that case matters, and {"yes",
  // "no"} that later strings are ignored.
  const std::vector<std::pair<Entry, StoredPermission>> cases = {
      {Entry({"yes"}), StoredPermission::granted},
      {Entry({"no"}), StoredPermission::denied},
      {Entry({"ask"}), StoredPermission::undecided},
      {Entry(std::vector<std::string>{}), StoredPermission::undecided},
      {std::nullopt, StoredPermission::undecided},
      {Entry({"YES"}), StoredPermission::undecided},
      {Entry({""}), StoredPermission::undecided},
      {Entry({"yes", "no"}), StoredPermission::granted},
  };
  for (const auto& [entry, expected] : cases) {
    EXPECT_EQ(storedPermission(entry), expected) << (entry && !entry->empty() ? (*entry)[0] : "(none)");
  }
}

// The second name has several digits on each side of the dot, so only the colon and the dot may
// change.
TEST(RequestPath, FollowsThePortalsConvention) {
  EXPECT_EQ(requestPath(":1.42", "brenvik_7"), "/org/freedesktop/portal/desktop/request/1_42/brenvik_7");
  EXPECT_EQ(requestPath(":12.3456", "t"), "/org/freedesktop/portal/desktop/request/12_3456/t");
}

}  // namespace
}  // namespace permission
