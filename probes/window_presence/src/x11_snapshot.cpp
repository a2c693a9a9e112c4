/*
 * Turns a snapshot of X windows into a verdict with functions that only read it. decideX11 gives
 * up where a Wayland session hides the answer, reports away for a locked screen, then passes the
 * frontmost owner and the on-screen entries to presenceVerdict. listedClients supplies both the
 * order of those entries and the client set with which clientOnLine resolves the focused and the
 * requested window. Window id 0 stands for no window throughout.
 */
#include "x11_snapshot.hpp"

#include <algorithm>
#include <unordered_set>

namespace presence {
namespace {

constexpr std::int32_t kLayerOrdinary = 0;
constexpr std::int32_t kLayerBelow = -1;
constexpr std::int32_t kLayerAbove = 3;
constexpr std::int32_t kLayerOtherType = 8;    // docks, menus, tooltips, splash, ...
constexpr std::int32_t kLayerUnmanaged = 101;  // override-redirect (not managed)

const XWindow* described(const XSnapshot& snapshot, std::uint32_t window) {
  const auto it = snapshot.windows.find(window);
  return it == snapshot.windows.end() ? nullptr : &it->second;
}

std::uint32_t insideOf(const XSnapshot& snapshot, std::uint32_t topLevel) {
  const auto it = snapshot.clientInside.find(topLevel);
  return it == snapshot.clientInside.end() ? 0 : it->second;
}

// Walks a line of ancestors up to the first listed client or WM_STATE
// carrier; a top-level window at the end stands for the client inside it,
// or for itself when `topLevelStandsForItself` (no window manager).
std::uint32_t clientOnLine(const XSnapshot& snapshot, const std::vector<XAncestor>& line,
                           const std::unordered_set<std::uint32_t>& clients, bool topLevelStandsForItself) {
  for (const XAncestor& ancestor : line) {
    if (clients.contains(ancestor.id) || ancestor.hasWmState) {
      return ancestor.id;
    }
  }
  // back() on an empty vector is undefined, so a line without windows has to leave here.
  if (line.empty()) {
    return 0;
  }
  const std::uint32_t top = line.back().id;
  // Reached for a title bar, say: line {bar, frame}, neither a client nor marked, gives the client
  // that clientInside records for the frame.
  if (const std::uint32_t inside = insideOf(snapshot, top); inside != 0) {
    return inside;
  }
  return topLevelStandsForItself ? top : 0;
}

// The first match wins: an override-redirect dock gets 101, a managed dock marked above gets 8,
// not 3, and a window marked both above and below gets 3.
std::int32_t layerOf(const XWindow& window) {
  if (window.overrideRedirect) {
    return kLayerUnmanaged;
  }
  if (window.type != XWindowType::none && window.type != XWindowType::normal &&
      window.type != XWindowType::dialog) {
    return kLayerOtherType;
  }
  if (window.above) {
    return kLayerAbove;
  }
  if (window.below) {
    return kLayerBelow;
  }
  return kLayerOrdinary;
}

bool covers(const WindowBounds& outer, const WindowBounds& inner) {
  return outer.x <= inner.x && outer.y <= inner.y && outer.x + outer.width >= inner.x + inner.width &&
         outer.y + outer.height >= inner.y + inner.height;
}

}  // namespace

std::vector<std::uint32_t> listedClients(const XSnapshot& snapshot) {
  // A live manager's list is used even when it is empty; only an absent list falls back to the
  // top-level windows. Both sources run bottom to top, hence the reverse iterators.
  if (snapshot.windowManagerAlive && snapshot.clientList) {
    return {snapshot.clientList->rbegin(), snapshot.clientList->rend()};
  }
  std::vector<std::uint32_t> clients;
  for (auto it = snapshot.topLevel.rbegin(); it != snapshot.topLevel.rend(); ++it) {
    const std::uint32_t inside = insideOf(snapshot, *it);
    clients.push_back(inside != 0 ? inside : *it);
  }
  return clients;
}

std::uint32_t frontmostWindow(const XSnapshot& snapshot) {
  if (snapshot.windowManagerAlive && snapshot.activeWindow != 0) {
    return snapshot.activeWindow;
  }
  const std::vector<std::uint32_t> clients = listedClients(snapshot);
  return clientOnLine(snapshot, snapshot.focusLine, {clients.begin(), clients.end()}, true);
}

std::uint32_t requestedClient(const XSnapshot& snapshot) {
  const std::vector<std::uint32_t> clients = listedClients(snapshot);
  return clientOnLine(snapshot, snapshot.requestedLine, {clients.begin(), clients.end()}, false);
}

std::vector<WindowEntry> onScreenEntries(const XSnapshot& snapshot, std::uint32_t alias,
                                         std::uint32_t aliasNumber) {
  std::vector<WindowEntry> entries;
  for (const std::uint32_t id : listedClients(snapshot)) {
    const XWindow* window = described(snapshot, id);
    if (window == nullptr || !window->viewable || window->inputOnly || window->hidden ||
        window->type == XWindowType::desktop) {
      continue;
    }
    // A window with unknown bounds stays in and passes its empty bounds on.
    if (window->bounds && !meetsScreen(*window->bounds, snapshot.screenAreas)) {
      continue;
    }
    WindowEntry entry;
    entry.ownerProcessId = window->owner;
    // The verdict is asked about the number the caller gave, so the client's entry must carry it:
    // if 6291460 lies inside client 6291457, the entry of 6291457 is numbered 6291460.
    entry.windowNumber = id == alias && alias != 0 ? aliasNumber : id;
    entry.layer = layerOf(*window);
    entry.alpha = snapshot.compositing ? window->opacity.value_or(1.0) : 1.0;
    entry.bounds = window->bounds;
    entries.push_back(entry);
  }
  return entries;
}

std::vector<std::uint32_t> lockerCandidates(const XSnapshot& snapshot) {
  std::vector<std::uint32_t> candidates;
  for (auto it = snapshot.topLevel.rbegin(); it != snapshot.topLevel.rend(); ++it) {
    const XWindow* window = described(snapshot, *it);
    if (window == nullptr || !window->viewable || window->inputOnly) {
      continue;
    }
    if (!window->overrideRedirect) {
      // Anything lower is behind a shown managed window. Bottom to top {wallpaper, frame, locker},
      // with only the frame managed, yields just the locker.
      break;
    }
    candidates.push_back(*it);
  }
  return candidates;
}

bool screenLocked(const XSnapshot& snapshot, std::int32_t requestedProcessId) {
  if (snapshot.screenSaverActive) {
    return true;
  }
  // all_of is true for an empty range, so without this exit a candidate of another process with
  // known bounds would lock a screen of unknown size.
  if (snapshot.screenAreas.empty()) {
    return false;
  }
  const std::vector<std::uint32_t> candidates = lockerCandidates(snapshot);
  return std::any_of(candidates.begin(), candidates.end(), [&](std::uint32_t id) {
    // lockerCandidates returns only described ids, so the pointer is not null here.
    const XWindow& window = *described(snapshot, id);
    return window.owner != 0 && window.owner != requestedProcessId && window.bounds &&
           std::all_of(snapshot.screenAreas.begin(), snapshot.screenAreas.end(),
                       [&](const WindowBounds& area) { return covers(*window.bounds, area); });
  });
}

std::optional<Verdict> decideX11(const XSnapshot& snapshot, bool waylandSession, std::int32_t processId,
                                 std::uint32_t window) {
  if (waylandSession) {
    // X sees only the X11 clients, and its active window is 0 exactly when
    // a native window, or nothing, has the focus.
    if (!snapshot.requestedExists || !snapshot.windowManagerAlive || snapshot.activeWindow == 0) {
      return std::nullopt;
    }
  }
  // Comes after the Wayland check, so an undecidable session gives nullopt even while the saver is
  // on.
  if (screenLocked(snapshot, processId)) {
    return Verdict::away;
  }
  const std::uint32_t frontmost = frontmostWindow(snapshot);
  const XWindow* front = described(snapshot, frontmost);
  const std::int32_t frontmostOwner = front != nullptr ? front->owner : 0;
  const std::uint32_t client = requestedClient(snapshot);
  const std::vector<WindowEntry> entries = onScreenEntries(snapshot, client, window);
  return presenceVerdict(processId, window, frontmostOwner, entries);
}

}  // namespace presence
