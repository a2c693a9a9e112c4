/*
 * Judges the requested window from KWin's report, with an optional Xwayland snapshot filling the
 * gaps. decideKWin resolves the number to a report window, then checks its owner and visibility,
 * and last looks at who owns the active window. The order matters, since an early step can settle
 * the answer before the active window counts.
 */
#include "kwin_report.hpp"

#include <algorithm>

namespace presence {
namespace {

// The process of a window: KWin's, else the one X-Resource names for an
// Xwayland window; 0 when neither knows.
std::int32_t ownerOf(const KWinWindow& window, const XSnapshot* xwayland) {
  if (window.pid > 0) {
    return window.pid;
  }
  if (window.xWindow && xwayland != nullptr) {
    if (const auto found = xwayland->windows.find(*window.xWindow); found != xwayland->windows.end()) {
      return found->second.owner;
    }
  }
  return 0;
}

bool shown(const KWinWindow& window, const KWinReport& report) {
  return !window.minimized && window.onCurrentDesktop && meetsScreen(window.geometry, {&report.screen, 1});
}

const KWinWindow* withXWindow(const KWinReport& report, std::uint32_t id) {
  // A native window has an empty xWindow, which compares unequal to every id, so it can't match
  // here.
  const auto found = std::find_if(report.windows.begin(), report.windows.end(),
                                  [&](const KWinWindow& window) { return window.xWindow == id; });
  return found == report.windows.end() ? nullptr : &*found;
}

}  // namespace

bool kwinNeedsXwayland(const KWinReport& report, std::uint32_t window) {
  return withXWindow(report, window) == nullptr ||
         std::any_of(report.windows.begin(), report.windows.end(),
                     [](const KWinWindow& entry) { return entry.xWindow && entry.pid <= 0; });
}

std::optional<Verdict> decideKWin(const KWinReport& report, const XSnapshot* xwayland, std::int32_t processId,
                                  std::uint32_t window) {
  const KWinWindow* requested = withXWindow(report, window);
  // The snapshot is tried only after the direct lookup fails. requestedClient gets no window
  // number, so the snapshot must have been read for this same window.
  if (requested == nullptr && xwayland != nullptr) {
    if (const std::uint32_t client = requestedClient(*xwayland); client != 0) {
      requested = withXWindow(report, client);
    }
  }
  if (requested == nullptr) {
    const bool nativeWindows = std::any_of(report.windows.begin(), report.windows.end(), [&](const KWinWindow& entry) {
      return !entry.xWindow && entry.pid == processId;
    });
    if (nativeWindows) {
      return std::nullopt;
    }
    return Verdict::away;
  }
  const std::int32_t owner = ownerOf(*requested, xwayland);
  // An unknown owner gives no verdict, unlike a foreign owner, which gives away below.
  if (owner <= 0) {
    return std::nullopt;
  }
  if (owner != processId || !shown(*requested, report)) {
    return Verdict::away;
  }
  const auto active = std::find_if(report.windows.begin(), report.windows.end(),
                                   [](const KWinWindow& entry) { return entry.active; });
  if (active == report.windows.end()) {
    return Verdict::visible;
  }
  const std::int32_t frontmost = ownerOf(*active, xwayland);
  if (frontmost == processId) {
    return Verdict::visible;
  }
  if (frontmost <= 0) {
    // Whose it is decides, unless it is no ordinary window (a panel).
    if (active->normal) {
      return std::nullopt;
    }
    return Verdict::visible;
  }
  // Overlap with the requested window isn't tested. If process 10 asks while a window of process
  // 20 is active, one shown normal window of 20 anywhere on screen gives away; if its only normal
  // window is minimized, the answer is visible.
  const bool covers = std::any_of(report.windows.begin(), report.windows.end(), [&](const KWinWindow& entry) {
    return entry.normal && shown(entry, report) && ownerOf(entry, xwayland) == frontmost;
  });
  return covers ? Verdict::away : Verdict::visible;
}

}  // namespace presence
