// readDesktop on Linux: the source follows the session. On sway, its IPC
// tree; on another Wayland session whose bus has KWin on it, KWin's report;
// everywhere else, and where those do not answer, the X server (on a
// Wayland session, its Xwayland, which the decision treats as seeing only
// part of the desktop).
#include "readers_linux.hpp"
#include "session.hpp"
#include "window_server.hpp"

namespace presence {

DesktopReading readDesktop(std::uint32_t requestedWindow) {
  const probe_session::Session session = probe_session::detectSession(probe_session::readSessionEnvironment());
  if (session.kind == probe_session::SessionKind::sway) {
    if (const auto text = readSwayTree(session.swaySocket)) {
      if (auto views = parseSwayTree(*text)) {
        return SwayReading{std::move(*views)};
      }
    }
  }
  if (session.kind == probe_session::SessionKind::wayland) {
    if (const auto text = readKWinReport()) {
      if (auto report = parseKWinReport(*text)) {
        KWinReading reading{std::move(*report), std::nullopt};
        if (kwinNeedsXwayland(reading.report, requestedWindow)) {
          reading.xwayland = readX11Snapshot(requestedWindow);
        }
        return reading;
      }
    }
  }
  auto snapshot = readX11Snapshot(requestedWindow);
  if (!snapshot) {
    return NoSource{};
  }
  return XReading{std::move(*snapshot), session.kind != probe_session::SessionKind::x11};
}

}  // namespace presence
