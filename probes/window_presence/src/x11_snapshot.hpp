// What the X11 backend reads from the X server, as plain values, and the
// decisions over it: which windows are the applications' windows, which of
// them are on screen, which application is frontmost, which client a
// window number names, whether a locker covers the screen, and when X
// cannot tell at all (a Wayland session whose X server shows no active
// window). The backend (window_server_x11.cpp) only reads; everything here
// is tested with tables of snapshots.
//
// Terms: a top-level window is a child of the root window (a window
// manager's frame, or an unmanaged window); a client window is the window an
// application created and the window manager manages, marked by the ICCCM
// WM_STATE property (the frame holds it).
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "presence.hpp"

namespace presence {

enum class XWindowType { none, normal, dialog, desktop, other };

// One window as the server describes it; a window that vanished meanwhile
// reads as not viewable and without bounds.
struct XWindow {
  std::uint32_t id = 0;
  std::int32_t owner = 0;  // process id; 0 when unknown
  bool viewable = false;
  bool inputOnly = false;
  bool overrideRedirect = false;
  bool hidden = false;  // _NET_WM_STATE_HIDDEN (minimised, shaded away)
  bool above = false;   // _NET_WM_STATE_ABOVE
  bool below = false;   // _NET_WM_STATE_BELOW
  XWindowType type = XWindowType::none;
  std::optional<double> opacity;       // _NET_WM_WINDOW_OPACITY as a fraction, when set
  std::optional<WindowBounds> bounds;  // position on the root window and size
};

// A window on the way from some window up to its top-level window.
struct XAncestor {
  std::uint32_t id = 0;
  bool hasWmState = false;
};

struct XSnapshot {
  std::uint32_t root = 0;
  // The monitors, or the root window's area when RandR lists none.
  std::vector<WindowBounds> screenAreas;
  // _NET_SUPPORTING_WM_CHECK names a window that names itself: an EWMH
  // window manager runs (a crashed one leaves its properties behind).
  bool windowManagerAlive = false;
  std::uint32_t activeWindow = 0;  // _NET_ACTIVE_WINDOW; 0 when unset or None
  // _NET_CLIENT_LIST_STACKING, else _NET_CLIENT_LIST, back to front.
  std::optional<std::vector<std::uint32_t>> clientList;
  std::vector<std::uint32_t> topLevel;  // the root's children, bottom to top
  // For top-level windows that were searched: the client window inside
  // (the top-level itself when it carries WM_STATE). Absent: none found.
  std::unordered_map<std::uint32_t, std::uint32_t> clientInside;
  bool requestedExists = false;
  // The requested window and its ancestors up to its top-level window;
  // only the window itself when it is a listed client; empty when it does
  // not exist or is the root.
  std::vector<XAncestor> requestedLine;
  // The same for the window with the input focus; where the focus follows
  // the pointer, for the top-level window under the pointer. Empty when
  // nothing has the focus, or when a live window manager names the active
  // window (the focus is not needed then).
  std::vector<XAncestor> focusLine;
  // Every window described: the listed clients, the frontmost window and
  // the top-level windows (of these only map state, class,
  // override-redirect and an X-Resource owner, and the bounds of the
  // locker candidates).
  std::unordered_map<std::uint32_t, XWindow> windows;
  bool compositing = false;         // a compositing manager owns _NET_WM_CM_S<screen>
  bool screenSaverActive = false;   // MIT-SCREEN-SAVER: the saver is on
};

// The client windows in the listed order, front to back: the window
// manager's list while a live manager keeps one; else the top-level windows,
// each standing for the client inside it.
std::vector<std::uint32_t> listedClients(const XSnapshot& snapshot);

// The frontmost client window: the active window of a live window manager;
// else the client that holds the input focus (a focus window walked up to
// the first listed client or WM_STATE carrier; a top-level window stands
// for the client inside it). 0 when there is none.
std::uint32_t frontmostWindow(const XSnapshot& snapshot);

// The client window a requested number names: the window itself when it is
// listed; else its nearest ancestor that is a client (a toolkit's inner
// window, such as Tk's `winfo id`); else, for a top-level window or a
// window inside one, the client in that top-level (a frame or its title
// bar). 0 when the number names no client.
std::uint32_t requestedClient(const XSnapshot& snapshot);

// The on-screen entries for the verdict walk, front to back: viewable,
// input-output, not hidden, not of the desktop type, meeting a screen area.
// Layers: 0 for a managed normal or dialog window (no type is normal)
// neither above nor below; other types, above, below and override-redirect
// windows get other layers. Alpha is the opacity while a compositing
// manager draws it, else 1. The entry of `alias` carries `aliasNumber`.
std::vector<WindowEntry> onScreenEntries(const XSnapshot& snapshot, std::uint32_t alias,
                                         std::uint32_t aliasNumber);

// True when the screen is locked for the requested process: the screen
// saver is on, or a viewable override-redirect window of another known
// process covers every screen area and is stacked above every shown
// managed (not override-redirect) top-level window: a locker such as
// i3lock or xsecurelock. A full-screen override-redirect window below the
// managed windows (an animated wallpaper) locks nothing.
bool screenLocked(const XSnapshot& snapshot, std::int32_t requestedProcessId);

// The override-redirect top-level windows that could be a locker: the
// shown ones stacked above every shown managed top-level window, top
// first. Their geometry is all screenLocked needs beyond what is known.
std::vector<std::uint32_t> lockerCandidates(const XSnapshot& snapshot);

// The whole decision. nullopt means X cannot tell: on a Wayland session, a
// window X does not know (a native Wayland window, perhaps), or an X server
// that shows no active window (a native window, or nothing, has the focus).
std::optional<Verdict> decideX11(const XSnapshot& snapshot, bool waylandSession, std::int32_t processId,
                                 std::uint32_t window);

}  // namespace presence
