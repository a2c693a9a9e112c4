// What brenvik-window-presence asks of the window server: the frontmost
// application's process id and the on-screen window list. One implementation
// per platform sits beside this header (window_server_x11.cpp on X11) and
// CMake picks it; presence.hpp holds the logic that needs none of them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "presence.hpp"

namespace presence {

struct WindowServerState {
  // Process id of the frontmost application; 0 when there is none.
  std::int32_t frontmostProcessId = 0;
  // The on-screen windows other than desktop elements, front to back;
  // nullopt when the window server gives no list at all.
  std::optional<std::vector<WindowEntry>> windows;
};

// Queries the window server once. `requestedWindow` lets a backend that sees
// only part of the desktop (X11 under a Wayland compositor) refuse to answer
// for a window it cannot see, by returning no list. Never prints anything.
WindowServerState readWindowServer(std::uint32_t requestedWindow);

}  // namespace presence
