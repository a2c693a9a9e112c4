// Reading sway's GET_TREE reply and deciding over its views, as tables.
#include "sway_tree.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace presence {
namespace {

// A tree as sway 1.7 writes it, cut down to the keys that matter: a
// scratchpad workspace in the hidden __i3 output, workspace 1 shown with a
// tabbed container (foot in front of an Xwayland window), and a floating
// Xwayland window on workspace 2, which is not shown.
constexpr const char* kTree = R"({"id":1,"type":"root","name":"root","nodes":[
 {"id":2,"type":"output","name":"__i3","nodes":[
  {"id":3,"type":"workspace","name":"__i3_scratch","nodes":[],"floating_nodes":[
   {"id":9,"type":"floating_con","pid":300,"window":6291457,"focused":false,"visible":false,"shell":"xwayland"}]}]},
 {"id":4,"type":"output","name":"HEADLESS-1","nodes":[
  {"id":5,"type":"workspace","name":"1","focused":false,"nodes":[
   {"id":6,"type":"con","layout":"tabbed","pid":null,"nodes":[
    {"id":7,"type":"con","pid":100,"app_id":"foot","window":null,"focused":true,"visible":true,"shell":"xdg_shell","nodes":[]},
    {"id":8,"type":"con","pid":200,"window":4194305,"focused":false,"visible":false,"shell":"xwayland","nodes":[]}]}],
   "floating_nodes":[]},
  {"id":10,"type":"workspace","name":"2","nodes":[],"floating_nodes":[
   {"id":11,"type":"floating_con","pid":200,"window":4194308,"focused":false,"visible":false,"nodes":[]}]}]}]})";

// Nodes without a process id, such as the tabbed container 6 with its null pid, are walked through
// but not reported, while their children are. View 9 has no child lists at all, which must be
// accepted too.
TEST(SwayTree, FindsEveryViewAtAnyDepth) {
  const auto views = parseSwayTree(kTree);
  ASSERT_TRUE(views);
  // Must stop the test on a mismatch, because the loop below indexes the views by the expected
  // table's size.
  ASSERT_EQ(views->size(), 4U);
  struct Expected {
    std::int64_t id;
    std::int32_t pid;
    std::optional<std::uint32_t> xWindow;
    bool focused;
    bool visible;
  };
  // Compared by index, so the order is part of the check: views come in the order the tree text
  // lists them, starting with the scratchpad output.
  const std::vector<Expected> expected = {
      {9, 300, 6291457, false, false},
      {7, 100, std::nullopt, true, true},
      {8, 200, 4194305, false, false},
      {11, 200, 4194308, false, false},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const SwayView& view = (*views)[i];
    EXPECT_EQ(view.id, expected[i].id) << i;
    EXPECT_EQ(view.pid, expected[i].pid) << i;
    EXPECT_EQ(view.xWindow, expected[i].xWindow) << i;
    EXPECT_EQ(view.focused, expected[i].focused) << i;
    EXPECT_EQ(view.visible, expected[i].visible) << i;
  }
}

TEST(SwayTree, RefusesWhatIsNoTree) {
  // Well-formed JSON with every bracket closed, so its refusal comes from the nesting alone: a
  // hundred containers, each adding an object and an array, below the root.
  std::string deep = R"({"type":"root","nodes":[)";
  for (int i = 0; i < 100; ++i) {
    deep += R"({"nodes":[)";
  }
  for (int i = 0; i < 100; ++i) {
    deep += "]}";
  }
  deep += "]}";
  const std::vector<std::string> cases = {
      "",
      "{",
      "[]",
      R"({"type":"workspace","nodes":[]})",
      R"({"type":"root","nodes":{}})",
      R"({"type":"root","nodes":[1]})",
      R"({"success":false,"error":"unknown"})",
      deep,
  };
  for (const std::string& text : cases) {
    // Cut to 60 characters because the deep case runs to over a thousand.
    EXPECT_FALSE(parseSwayTree(text)) << text.substr(0, 60);
  }
  // Odd values inside a view are read as absent, not refused.
  const auto odd = parseSwayTree(
      R"({"type":"root","nodes":[{"id":"x","pid":-5,"window":4294967296,"focused":1,"visible":"yes"}]})");
  ASSERT_TRUE(odd);
  // The entry stays in the list although none of its values is usable. The window 4294967296 is
  // 2^32, one past the 32-bit range, and must become absent rather than be truncated to 0.
  ASSERT_EQ(odd->size(), 1U);
  EXPECT_EQ((*odd)[0].id, 0);
  EXPECT_EQ((*odd)[0].pid, 0);
  EXPECT_FALSE((*odd)[0].xWindow);
  EXPECT_FALSE((*odd)[0].focused);
  EXPECT_FALSE((*odd)[0].visible);
}

// A view is visible when its process matches, the number names it, sway marks it visible and no
// other process's view has the focus.
TEST(SwayDecision, ShownAndNoOtherApplicationFocused) {
  auto views = *parseSwayTree(kTree);
  struct Case {
    const char* name;
    std::int32_t pid;
    // Either an X window number or sway's container id; view 7 has no X window, so only its
    // container id can name it.
    std::uint32_t window;
    Verdict expected;
  };
  const std::vector<Case> cases = {
      {"the focused native window, by container id", 100, 7, Verdict::visible},
      {"a background tab, a native window in front", 200, 4194305, Verdict::away},
      {"on a hidden workspace", 200, 4194308, Verdict::away},
      {"in the scratchpad", 300, 6291457, Verdict::away},
      {"the right window, the wrong process", 300, 7, Verdict::away},
      {"a number that names no view", 100, 12345, Verdict::away},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decideSway(views, c.pid, c.window), c.expected) << c.name;
  }
  // The Xwayland tab in front of foot's, and then nothing focused.
  views[1].focused = false;
  views[1].visible = false;
  // Indexes follow the parse order checked above: views[1] is container 7 of process 100 and
  // views[2] is container 8 of process 200.
  views[2].focused = true;
  views[2].visible = true;
  EXPECT_EQ(decideSway(views, 200, 4194305), Verdict::visible);
  EXPECT_EQ(decideSway(views, 200, 8), Verdict::visible) << "by container id";
  // Container 7 now fails twice over: it is no longer shown, and process 200 holds the focus.
  EXPECT_EQ(decideSway(views, 100, 7), Verdict::away);
  // Only the focus is cleared; the view stays marked visible, so the next check shows that the
  // requested window needn't hold the focus itself.
  views[2].focused = false;
  EXPECT_EQ(decideSway(views, 200, 4194305), Verdict::visible) << "nothing focused covers nothing";
}

}  // namespace
}  // namespace presence
