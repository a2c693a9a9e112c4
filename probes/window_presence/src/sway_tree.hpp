// sway's window tree, as its IPC socket reports it (i3-IPC GET_TREE), and
// the decision over it. sway knows what X cannot see on a Wayland session:
// native Wayland windows, and whether a window is shown at all (an X11
// window on a hidden workspace, in the scratchpad or on a background tab
// stays mapped on screen as far as X can tell).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "presence.hpp"

namespace presence {

// One view (a window) of the tree.
struct SwayView {
  std::int64_t id = 0;                   // sway's container id
  std::int32_t pid = 0;                  // the client's process id; 0 when unknown
  std::optional<std::uint32_t> xWindow;  // the X11 window id of an Xwayland view
  bool focused = false;                  // has the keyboard focus
  bool visible = false;                  // shown on an output right now
};

// Every view of a GET_TREE reply: nodes that carry a "pid", searched
// through "nodes" and "floating_nodes" at every depth (the scratchpad is a
// hidden workspace like any other). nullopt when the text is not such a
// tree. (sway_tree_json.cpp, built where sway runs: it needs nlohmann/json.)
std::optional<std::vector<SwayView>> parseSwayTree(std::string_view json);

// visible when a view of the process, named by its X11 window id or its
// container id, is shown, and no view of another process has the focus;
// else away. A focused view stands for its application being frontmost, as
// on the other desktops; nothing focused (an empty workspace) covers
// nothing.
Verdict decideSway(const std::vector<SwayView>& views, std::int32_t processId, std::uint32_t window);

}  // namespace presence
