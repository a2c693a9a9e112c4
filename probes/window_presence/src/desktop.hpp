// What the desktop shows, as whichever source the session offers reads it,
// and the one decision over any of them. The platform half
// (window_server.hpp) only reads; main turns "cannot tell" into status 1.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "kwin_report.hpp"
#include "presence.hpp"
#include "sway_tree.hpp"
#include "x11_snapshot.hpp"

namespace presence {

// No source answered (no display, a refused or broken connection, a
// server that did not answer in time).
struct NoSource {};

// The frontmost application and the on-screen window list, front to back
// (macOS).
struct WindowList {
  std::int32_t frontmostProcessId = 0;
  std::vector<WindowEntry> windows;
};

// The X server, and whether it is the Xwayland of a Wayland session (it
// then shows only the X11 clients).
struct XReading {
  XSnapshot snapshot;
  bool waylandSession = false;
};

struct SwayReading {
  std::vector<SwayView> views;
};

// KWin's report, with Xwayland's snapshot where the report needs it
// (kwinNeedsXwayland) and the X server answered.
struct KWinReading {
  KWinReport report;
  std::optional<XSnapshot> xwayland;
};

using DesktopReading = std::variant<NoSource, WindowList, XReading, SwayReading, KWinReading>;

// The verdict for the requested window, or nullopt when the reading cannot
// tell (no source, or the X rules for a Wayland session).
std::optional<Verdict> decide(const DesktopReading& reading, std::int32_t processId, std::uint32_t window);

}  // namespace presence
