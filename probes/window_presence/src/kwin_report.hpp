// KWin's view of the desktop on Plasma, as a script loaded into KWin reports
// it (kwin_scripting_linux.cpp), and the decision over it. KWin knows what
// Xwayland cannot show: native Wayland windows, which window is active, and
// which windows are minimised or on another virtual desktop (KWin unmaps
// those for X, but X cannot tell them from a closed window).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "presence.hpp"
#include "x11_snapshot.hpp"

namespace presence {

// One window of KWin's list.
struct KWinWindow {
  std::int32_t pid = 0;                  // the client's process id; 0 when KWin does not know it
  std::optional<std::uint32_t> xWindow;  // the X11 window id of an Xwayland window
  bool active = false;                   // the active (focused) window
  bool minimized = false;
  bool onCurrentDesktop = false;  // on the virtual desktop shown, or on all of them
  bool normal = false;            // an ordinary or dialog window, not a panel, desktop or popup
  WindowBounds geometry;          // the frame, in the workspace's coordinates
};

struct KWinReport {
  WindowBounds screen;  // the area of all outputs together
  std::vector<KWinWindow> windows;
};

// The report as the script sends it: a JSON object
//   {"screen": [x, y, width, height],
//    "windows": [{"pid": N, "x11": N (Xwayland windows only), "active": B,
//                 "minimized": B, "onCurrentDesktop": B, "normal": B,
//                 "geometry": [x, y, width, height]}, ...]}
// Every key but "x11" is required; nullopt when one is missing, has the
// wrong type or is out of range (a KWin whose scripting API differs from the
// one the script was written for leaves properties undefined, and those
// vanish from the JSON). (kwin_report_json.cpp: it needs nlohmann/json.)
std::optional<KWinReport> parseKWinReport(std::string_view json);

// The script that makes the report and sends it, as the method call
// `method(token, json)` on `interfaceName` at `objectPath` of bus name
// `destination`. It works with KWin 5's and KWin 6's scripting names.
// `destination`, `objectPath`, `interfaceName`, `method` and `token` are
// written into the script as JSON strings.
std::string kwinReportScript(std::string_view destination, std::string_view objectPath,
                             std::string_view interfaceName, std::string_view method, std::string_view token);

// True when the report needs what Xwayland knows: an Xwayland window whose
// process KWin does not know (it takes that from _NET_WM_PID, which not
// every client sets), or a window number that names no window of the
// report (it may be a window inside an Xwayland client, as Tk hands out).
bool kwinNeedsXwayland(const KWinReport& report, std::uint32_t window);

// The decision. The requested window is the report's window with that X11
// id, or, with Xwayland's snapshot, the X11 client window the number lies
// in; its process is KWin's, or Xwayland's owner where KWin has none.
// - visible when that window belongs to the process, is not minimised, is
//   on the current desktop and meets the screen, and the active window is
//   the process's own, or belongs to a process that shows no ordinary
//   window (the desktop or a panel is active), or there is none;
// - away when the window is not the process's or is not shown, or another
//   process that shows an ordinary window is active;
// - nullopt (cannot tell) when the number names no X11 window but the
//   process has native Wayland windows (those have no number a client can
//   know), or when a process that decides the answer is unknown.
std::optional<Verdict> decideKWin(const KWinReport& report, const XSnapshot* xwayland, std::int32_t processId,
                                  std::uint32_t window);

}  // namespace presence
