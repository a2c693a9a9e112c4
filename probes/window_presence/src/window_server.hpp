// What brenvik-window-presence asks of the platform: a reading of the
// desktop from the source the session offers. One implementation per
// platform sits beside this header (window_server_linux.cpp with its X11
// and sway readers, window_server_macos.mm) and CMake picks it; desktop.hpp
// holds the decision, which needs none of them.
#pragma once

#include <cstdint>

#include "desktop.hpp"

namespace presence {

// Reads the desktop once. `requestedWindow` lets a reader include what it
// needs about that window (its ancestors on X11). Never prints anything.
DesktopReading readDesktop(std::uint32_t requestedWindow);

}  // namespace presence
