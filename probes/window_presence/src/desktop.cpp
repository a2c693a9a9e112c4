/*
 * Routes a desktop reading to the decision rule of its source. std::visit picks the Decider
 * overload for the alternative held, so a new alternative needs its own overload before this
 * compiles.
 */
#include "desktop.hpp"

namespace presence {

std::optional<Verdict> decide(const DesktopReading& reading, std::int32_t processId, std::uint32_t window) {
  struct Decider {
    std::int32_t processId;
    std::uint32_t window;
    std::optional<Verdict> operator()(const NoSource&) const { return std::nullopt; }
    std::optional<Verdict> operator()(const WindowList& list) const {
      return presenceVerdict(processId, window, list.frontmostProcessId, list.windows);
    }
    std::optional<Verdict> operator()(const XReading& x) const {
      return decideX11(x.snapshot, x.waylandSession, processId, window);
    }
    std::optional<Verdict> operator()(const SwayReading& sway) const {
      return decideSway(sway.views, processId, window);
    }
    std::optional<Verdict> operator()(const KWinReading& kwin) const {
      // The pointer aims into the reading itself; null tells decideKWin there is no Xwayland
      // snapshot.
      return decideKWin(kwin.report, kwin.xwayland ? &*kwin.xwayland : nullptr, processId, window);
    }
  };
  return std::visit(Decider{processId, window}, reading);
}

}  // namespace presence
