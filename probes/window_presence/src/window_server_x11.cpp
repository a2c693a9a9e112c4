// The window server on X11: Xlib with the EWMH hints of the window manager and
// the X-Resource extension for window owners.
//
//   frontmost process  owner of _NET_ACTIVE_WINDOW, trusted only while
//                      _NET_SUPPORTING_WM_CHECK names a live window manager
//                      (a dead one leaves both properties behind); else 0
//   window list        _NET_CLIENT_LIST_STACKING reversed (front to back),
//                      or _NET_CLIENT_LIST; without an EWMH window manager the
//                      top-level windows of XQueryTree, each resolved to the
//                      client window inside its frame (the one with WM_STATE)
//   on screen          viewable and not _NET_WM_STATE_HIDDEN; windows of the
//                      desktop type are left out
//   owner              the client's process id from XResQueryClientIds (the
//                      server's view of the socket peer); else _NET_WM_PID
//                      when WM_CLIENT_MACHINE names this host; else 0
//   number             the client window's XID
//   layer              0 for a managed normal or dialog window (no type means
//                      normal) that is neither above nor below the others;
//                      other types, above/below and override-redirect
//                      windows get a non-zero layer
//   alpha              _NET_WM_WINDOW_OPACITY / 0xFFFFFFFF; 1 when absent
//   bounds             size and root position; unreadable when the window
//                      vanished meanwhile
//
// Windows may disappear at any moment during the walk; the X error handler
// records the error instead of ending the process, and the failed request
// reads as "absent". A lost connection ends the process with status 1 (no
// window list) from the I/O error handler, because Xlib does not allow it
// to return.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "window_server.hpp"

namespace presence {
namespace {

constexpr int kNoWindowListStatus = 1;

constexpr std::int32_t kLayerOrdinary = 0;
constexpr std::int32_t kLayerBelow = -1;
constexpr std::int32_t kLayerAbove = 3;
constexpr std::int32_t kLayerOtherType = 8;    // docks, menus, tooltips, splash, ...
constexpr std::int32_t kLayerUnmanaged = 101;  // override-redirect (not managed)

int ignoreError(Display*, XErrorEvent*) { return 0; }

[[noreturn]] int connectionLost(Display*) { _exit(kNoWindowListStatus); }

bool isWaylandSession() {
  const char* waylandDisplay = std::getenv("WAYLAND_DISPLAY");
  const char* sessionType = std::getenv("XDG_SESSION_TYPE");
  return (waylandDisplay != nullptr && *waylandDisplay != '\0') ||
         (sessionType != nullptr && std::strcmp(sessionType, "wayland") == 0);
}

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

enum AtomIndex : std::size_t {
  kSupportingWmCheck,
  kActiveWindow,
  kClientListStacking,
  kClientList,
  kWmState,
  kWmStateHidden,
  kWmStateAbove,
  kWmStateBelow,
  kWindowType,
  kTypeNormal,
  kTypeDialog,
  kTypeDesktop,
  kTypeDock,
  kTypeToolbar,
  kTypeMenu,
  kTypeUtility,
  kTypeSplash,
  kTypeDropdownMenu,
  kTypePopupMenu,
  kTypeTooltip,
  kTypeNotification,
  kTypeCombo,
  kTypeDnd,
  kWindowOpacity,
  kWmPid,
  kIcccmWmState,
  kAtomCount
};

constexpr std::array<const char*, kAtomCount> kAtomNames = {
    "_NET_SUPPORTING_WM_CHECK",
    "_NET_ACTIVE_WINDOW",
    "_NET_CLIENT_LIST_STACKING",
    "_NET_CLIENT_LIST",
    "_NET_WM_STATE",
    "_NET_WM_STATE_HIDDEN",
    "_NET_WM_STATE_ABOVE",
    "_NET_WM_STATE_BELOW",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_TYPE_NORMAL",
    "_NET_WM_WINDOW_TYPE_DIALOG",
    "_NET_WM_WINDOW_TYPE_DESKTOP",
    "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_WM_WINDOW_TYPE_TOOLBAR",
    "_NET_WM_WINDOW_TYPE_MENU",
    "_NET_WM_WINDOW_TYPE_UTILITY",
    "_NET_WM_WINDOW_TYPE_SPLASH",
    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
    "_NET_WM_WINDOW_TYPE_POPUP_MENU",
    "_NET_WM_WINDOW_TYPE_TOOLTIP",
    "_NET_WM_WINDOW_TYPE_NOTIFICATION",
    "_NET_WM_WINDOW_TYPE_COMBO",
    "_NET_WM_WINDOW_TYPE_DND",
    "_NET_WM_WINDOW_OPACITY",
    "_NET_WM_PID",
    "WM_STATE",
};

class XServer {
 public:
  explicit XServer(Display* display) : display_(display), root_(DefaultRootWindow(display)) {
    std::array<char*, kAtomCount> names{};
    for (std::size_t i = 0; i < kAtomCount; ++i) {
      names[i] = const_cast<char*>(kAtomNames[i]);
    }
    XInternAtoms(display_, names.data(), static_cast<int>(kAtomCount), False, atoms_.data());
    loadOwners();
  }

  // The EWMH window manager's check window when it is alive and names
  // itself, as the EWMH rule for a running manager says; else nullopt.
  std::optional<Window> windowManager() {
    const auto check = readValues(root_, atoms_[kSupportingWmCheck], XA_WINDOW);
    if (!check || check->empty() || (*check)[0] == None) {
      return std::nullopt;
    }
    const Window candidate = (*check)[0];
    const auto self = readValues(candidate, atoms_[kSupportingWmCheck], XA_WINDOW);
    if (!self || self->empty() || (*self)[0] != candidate) {
      return std::nullopt;
    }
    return candidate;
  }

  std::int32_t frontmostProcessId(bool haveWindowManager) {
    if (!haveWindowManager) {
      return 0;
    }
    const auto active = readValues(root_, atoms_[kActiveWindow], XA_WINDOW);
    if (!active || active->empty() || (*active)[0] == None) {
      return 0;
    }
    return ownerOf((*active)[0]);
  }

  // Candidate client windows, front to back, before the on-screen filter.
  std::vector<Window> clientWindows(bool haveWindowManager) {
    if (haveWindowManager) {
      for (const AtomIndex list : {kClientListStacking, kClientList}) {
        if (auto windows = readValues(root_, atoms_[list], XA_WINDOW)) {
          std::vector<Window> result(windows->rbegin(), windows->rend());
          return result;
        }
      }
    }
    std::vector<Window> result;
    Window rootReturn = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display_, root_, &rootReturn, &parent, &children, &count) == 0) {
      return result;
    }
    std::vector<Window> topLevel(children, children + count);
    if (children != nullptr) {
      XFree(children);
    }
    // XQueryTree lists bottom to top.
    for (auto it = topLevel.rbegin(); it != topLevel.rend(); ++it) {
      result.push_back(clientInside(*it));
    }
    return result;
  }

  // Describes one window, or nullopt when it is not on screen (not viewable,
  // hidden, a desktop, input-only, or gone).
  std::optional<WindowEntry> describe(Window window) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display_, window, &attributes) == 0) {
      return std::nullopt;
    }
    if (attributes.map_state != IsViewable || attributes.c_class == InputOnly) {
      return std::nullopt;
    }
    const std::vector<unsigned long> states =
        readValues(window, atoms_[kWmState], XA_ATOM).value_or(std::vector<unsigned long>{});
    if (contains(states, atoms_[kWmStateHidden])) {
      return std::nullopt;
    }
    const Atom type = windowType(window);
    if (type == atoms_[kTypeDesktop]) {
      return std::nullopt;
    }
    WindowEntry entry;
    entry.ownerProcessId = ownerOf(window);
    entry.windowNumber = static_cast<std::uint32_t>(window);
    entry.layer = layerOf(attributes, states, type);
    entry.alpha = 1.0;
    if (const auto opacity = readValues(window, atoms_[kWindowOpacity], XA_CARDINAL);
        opacity && !opacity->empty()) {
      entry.alpha = static_cast<double>((*opacity)[0] & 0xFFFFFFFFUL) / 0xFFFFFFFFUL;
    }
    int rootX = 0;
    int rootY = 0;
    Window child = None;
    if (XTranslateCoordinates(display_, window, root_, 0, 0, &rootX, &rootY, &child) != 0) {
      entry.bounds =
          WindowBounds{static_cast<double>(rootX), static_cast<double>(rootY),
                       static_cast<double>(attributes.width), static_cast<double>(attributes.height)};
    }
    return entry;
  }

  // Whether `window` names a window of this display at all.
  bool isWindow(Window window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display_, window, &attributes) != 0;
  }

 private:
  // A format-32 property of the given type as its values (Xlib hands them
  // over as longs); nullopt when absent, of another type, or unreadable.
  std::optional<std::vector<unsigned long>> readValues(Window window, Atom property, Atom type) {
    Atom actualType = None;
    int actualFormat = 0;
    unsigned long count = 0;
    unsigned long bytesAfter = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(display_, window, property, 0, LONG_MAX / 4, False, type,
                                          &actualType, &actualFormat, &count, &bytesAfter, &data);
    std::optional<std::vector<unsigned long>> values;
    if (status == Success && actualType == type && actualFormat == 32) {
      const auto* longs = reinterpret_cast<const unsigned long*>(data);
      values.emplace(longs, longs + count);
    }
    if (data != nullptr) {
      XFree(data);
    }
    return values;
  }

  std::optional<std::string> readText(Window window, Atom property) {
    XTextProperty text{};
    if (XGetTextProperty(display_, window, &text, property) == 0) {
      return std::nullopt;
    }
    std::optional<std::string> result;
    if (text.value != nullptr && text.format == 8) {
      result.emplace(reinterpret_cast<const char*>(text.value), text.nitems);
    }
    if (text.value != nullptr) {
      XFree(text.value);
    }
    return result;
  }

  static bool contains(const std::vector<unsigned long>& values, Atom atom) {
    return std::find(values.begin(), values.end(), atom) != values.end();
  }

  // The first type in the window's list that EWMH defines (clients list
  // them by preference); None when it has no known type.
  Atom windowType(Window window) {
    const auto types = readValues(window, atoms_[kWindowType], XA_ATOM);
    if (!types) {
      return None;
    }
    for (const unsigned long type : *types) {
      for (std::size_t i = kTypeNormal; i <= kTypeDnd; ++i) {
        if (type == atoms_[i]) {
          return type;
        }
      }
    }
    return None;
  }

  std::int32_t layerOf(const XWindowAttributes& attributes, const std::vector<unsigned long>& states,
                       Atom type) const {
    if (attributes.override_redirect != 0) {
      return kLayerUnmanaged;
    }
    if (type != None && type != atoms_[kTypeNormal] && type != atoms_[kTypeDialog]) {
      return kLayerOtherType;
    }
    if (contains(states, atoms_[kWmStateAbove])) {
      return kLayerAbove;
    }
    if (contains(states, atoms_[kWmStateBelow])) {
      return kLayerBelow;
    }
    return kLayerOrdinary;
  }

  // The client window of a top-level window: itself when it carries
  // WM_STATE, else the first descendant that does (a window manager's frame
  // holds it), else the top-level window itself (no window manager).
  Window clientInside(Window topLevel) {
    if (hasWmState(topLevel)) {
      return topLevel;
    }
    std::vector<Window> level{topLevel};
    while (!level.empty()) {
      std::vector<Window> next;
      for (const Window window : level) {
        Window rootReturn = None;
        Window parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display_, window, &rootReturn, &parent, &children, &count) == 0) {
          continue;
        }
        next.insert(next.end(), children, children + count);
        if (children != nullptr) {
          XFree(children);
        }
      }
      for (const Window window : next) {
        if (hasWmState(window)) {
          return window;
        }
      }
      level = std::move(next);
    }
    return topLevel;
  }

  bool hasWmState(Window window) {
    Atom actualType = None;
    int actualFormat = 0;
    unsigned long count = 0;
    unsigned long bytesAfter = 0;
    unsigned char* data = nullptr;
    const int status =
        XGetWindowProperty(display_, window, atoms_[kIcccmWmState], 0, 0, False, AnyPropertyType, &actualType,
                           &actualFormat, &count, &bytesAfter, &data);
    if (data != nullptr) {
      XFree(data);
    }
    return status == Success && actualType != None;
  }

  // Reads every client's process id in two requests: the clients with their
  // resource-id ranges, and the ids of all clients at once.
  void loadOwners() {
    int eventBase = 0;
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    if (XResQueryExtension(display_, &eventBase, &errorBase) == 0 ||
        XResQueryVersion(display_, &major, &minor) == 0 || major < 1 || (major == 1 && minor < 2)) {
      return;
    }
    int clientCount = 0;
    XResClient* clients = nullptr;
    if (XResQueryClients(display_, &clientCount, &clients) == 0) {
      return;
    }
    XResClientIdSpec everyClient{0, XRES_CLIENT_ID_PID_MASK};
    long idCount = 0;
    XResClientIdValue* ids = nullptr;
    if (XResQueryClientIds(display_, 1, &everyClient, &idCount, &ids) == Success) {
      for (long i = 0; i < idCount; ++i) {
        const pid_t pid = XResGetClientPid(&ids[i]);
        if (pid <= 0) {
          continue;
        }
        for (int c = 0; c < clientCount; ++c) {
          if (clients[c].resource_base == ids[i].spec.client) {
            owners_.push_back(
                Owner{clients[c].resource_base, clients[c].resource_mask, static_cast<std::int32_t>(pid)});
          }
        }
      }
      XResClientIdsDestroy(idCount, ids);
    }
    XFree(clients);
  }

  std::int32_t ownerOf(Window window) {
    for (const Owner& owner : owners_) {
      if ((window & ~owner.mask) == owner.base) {
        return owner.pid;
      }
    }
    return declaredOwner(window);
  }

  // _NET_WM_PID counts only for a client on this machine: EWMH ties it to
  // WM_CLIENT_MACHINE, and a remote client's process id means nothing here.
  std::int32_t declaredOwner(Window window) {
    const auto pid = readValues(window, atoms_[kWmPid], XA_CARDINAL);
    if (!pid || pid->empty() || (*pid)[0] == 0 || (*pid)[0] > 0x7FFFFFFFUL) {
      return 0;
    }
    const auto machine = readText(window, XA_WM_CLIENT_MACHINE);
    std::array<char, 256> host{};
    if (!machine || gethostname(host.data(), host.size() - 1) != 0 || *machine != host.data()) {
      return 0;
    }
    return static_cast<std::int32_t>((*pid)[0]);
  }

  struct Owner {
    XID base;
    XID mask;
    std::int32_t pid;
  };

  Display* display_;
  Window root_;
  std::array<Atom, kAtomCount> atoms_{};
  std::vector<Owner> owners_;
};

}  // namespace

WindowServerState readWindowServer(std::uint32_t requestedWindow) {
  WindowServerState state;
  XSetErrorHandler(ignoreError);
  XSetIOErrorHandler(connectionLost);
  const DisplayHandle display(XOpenDisplay(nullptr));
  if (!display) {
    return state;
  }
  XServer server(display.get());
  // Under a Wayland compositor X shows only the X11 clients; a window that
  // is not one of them cannot be judged from here.
  if (isWaylandSession() && !server.isWindow(requestedWindow)) {
    return state;
  }
  const bool haveWindowManager = server.windowManager().has_value();
  state.frontmostProcessId = server.frontmostProcessId(haveWindowManager);
  std::vector<WindowEntry> windows;
  for (const Window window : server.clientWindows(haveWindowManager)) {
    if (auto entry = server.describe(window)) {
      windows.push_back(*entry);
    }
  }
  state.windows = std::move(windows);
  return state;
}

}  // namespace presence
