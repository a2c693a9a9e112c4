// The Linux readers behind readDesktop (window_server_linux.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "x11_snapshot.hpp"

namespace presence {

// Reads the X server named by DISPLAY into a snapshot, with the requested
// window's line of ancestors. nullopt when there is no usable answer: no
// display, a refused or broken connection, or a server that has not
// answered within the time limit.
std::optional<XSnapshot> readX11Snapshot(std::uint32_t requestedWindow);

// sway's window tree: the reply to one i3-IPC GET_TREE request on the
// socket at `socketPath`, as JSON text. nullopt when the socket does not
// answer in time or answers something else.
std::optional<std::string> readSwayTree(const std::string& socketPath);

// KWin's report of its windows (kwin_report.hpp), as JSON text, from a
// script it runs for the probe (kwin_scripting_linux.cpp). nullopt when
// there is no session bus, no KWin on it, or no report within the time
// limit.
std::optional<std::string> readKWinReport();

}  // namespace presence
