// The window server on X11, over XCB: the EWMH hints of the window manager,
// the ICCCM client windows, the X-Resource extension for window owners and
// RandR for the monitors.
//
//   frontmost process  owner of _NET_ACTIVE_WINDOW, trusted only while
//                      _NET_SUPPORTING_WM_CHECK names a live window manager
//                      (a dead one leaves both properties behind). When the
//                      manager publishes no active window, the owner of the
//                      input focus, walked up to its top-level client; a
//                      focus that follows the pointer means the window under
//                      the pointer. No focus at all: 0
//   window list        _NET_CLIENT_LIST_STACKING reversed (front to back),
//                      or _NET_CLIENT_LIST; without an EWMH window manager the
//                      top-level windows of the tree, each resolved to the
//                      client window inside its frame (the one with WM_STATE)
//   on screen          viewable, not _NET_WM_STATE_HIDDEN, and the bounds
//                      meet a monitor (or the root window when RandR lists
//                      none); windows of the desktop type are left out
//   owner              the client's process id from the X-Resource client
//                      ids (the server's view of the socket peer); else
//                      _NET_WM_PID when WM_CLIENT_MACHINE names this host;
//                      else 0
//   number             the client window's XID; when the requested number is
//                      the frame (or another ancestor window) of a client,
//                      that client reports the requested number, because
//                      tools such as xwininfo often name the frame
//   layer              0 for a managed normal or dialog window (no type means
//                      normal) that is neither above nor below the others;
//                      other types, above/below and override-redirect
//                      windows get a non-zero layer
//   alpha              _NET_WM_WINDOW_OPACITY / 0xFFFFFFFF while a compositing
//                      manager owns _NET_WM_CM_S<screen>; without one nothing
//                      draws the opacity and every window counts as opaque (1)
//   bounds             size and root position; unreadable when the window
//                      vanished meanwhile
//
// Round trips do not grow with the number of windows: every stage sends its
// requests for all windows first and reads the replies afterwards, so a run
// costs the connection set-up plus a handful of round trips.
//
// Windows may disappear at any moment; a failed request reads as "absent".
// A broken connection, or a server that has not answered everything within
// kAnswerSeconds, gives no window list (status 1).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "window_server.hpp"

namespace presence {
namespace {

constexpr int kNoWindowListStatus = 1;
// How long the whole exchange with the X server may take. A stopped or
// hung server must not keep the host waiting.
constexpr unsigned int kAnswerSeconds = 2;
// Levels searched below a top-level window for its client: the frame itself,
// then up to three levels of wrappers inside it.
constexpr int kClientSearchDepth = 4;
// Levels walked up from the focus window to its top-level window.
constexpr int kFocusWalkLimit = 64;
// GetProperty reads at most this many 32-bit units (4 MiB).
constexpr std::uint32_t kPropertyUnits = 1U << 20;

constexpr std::int32_t kLayerOrdinary = 0;
constexpr std::int32_t kLayerBelow = -1;
constexpr std::int32_t kLayerAbove = 3;
constexpr std::int32_t kLayerOtherType = 8;    // docks, menus, tooltips, splash, ...
constexpr std::int32_t kLayerUnmanaged = 101;  // override-redirect (not managed)

// XCB's connection set-up has no timeout of its own: it waits in poll()
// without a limit for the server's first answer. An alarm bounds it and
// everything after it; the handler only ends the process, which is safe
// wherever the signal lands.
void onDeadline(int) { _exit(kNoWindowListStatus); }

class Deadline {
 public:
  Deadline() {
    struct sigaction action {};
    action.sa_handler = onDeadline;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, &previous_);
    sigset_t alarmOnly;
    sigemptyset(&alarmOnly);
    sigaddset(&alarmOnly, SIGALRM);
    // A mask inherited from the host must not hold the alarm back.
    sigprocmask(SIG_UNBLOCK, &alarmOnly, nullptr);
    alarm(kAnswerSeconds);
  }
  ~Deadline() {
    alarm(0);
    sigaction(SIGALRM, &previous_, nullptr);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

 private:
  struct sigaction previous_ {};
};

// libxcb writes the server's reason for refusing a connection
// ("Authorization required, ...") straight to file descriptor 2. The probe
// never writes to standard error, so the descriptor points at /dev/null
// while the connection is set up, and back afterwards.
class QuietStderr {
 public:
  QuietStderr() : saved_(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3)) {
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0 && null != STDERR_FILENO) {
      dup2(null, STDERR_FILENO);
      close(null);
    }
  }
  ~QuietStderr() {
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
    } else {
      close(STDERR_FILENO);  // it was closed before
    }
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_;
};

// xcb_connect with the refusal text kept off standard error.
xcb_connection_t* connectQuietly(int* screenNumber) {
  const QuietStderr quiet;
  return xcb_connect(nullptr, screenNumber);
}

bool isWaylandSession() {
  const char* waylandDisplay = std::getenv("WAYLAND_DISPLAY");
  const char* sessionType = std::getenv("XDG_SESSION_TYPE");
  return (waylandDisplay != nullptr && *waylandDisplay != '\0') ||
         (sessionType != nullptr && std::strcmp(sessionType, "wayland") == 0);
}

struct FreeReply {
  void operator()(void* reply) const { std::free(reply); }
};
template <typename Reply>
using Owned = std::unique_ptr<Reply, FreeReply>;

struct Disconnect {
  void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using ConnectionHandle = std::unique_ptr<xcb_connection_t, Disconnect>;

// The reply to one request, or nullptr when it failed (a window that is
// gone, a property of another type) or the connection broke.
template <typename Cookie, typename Reply>
Owned<Reply> take(xcb_connection_t* connection,
                  Reply* (*replyOf)(xcb_connection_t*, Cookie, xcb_generic_error_t**), Cookie cookie) {
  xcb_generic_error_t* error = nullptr;
  Owned<Reply> reply(replyOf(connection, cookie, &error));
  std::free(error);
  return reply;
}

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
  kCompositingManager,  // _NET_WM_CM_S<screen>, named at run time
  kAtomCount
};

constexpr std::array<const char*, kCompositingManager> kAtomNames = {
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

// A format-32 property as its values; nullopt when absent, of another
// type, or unreadable.
std::optional<std::vector<std::uint32_t>> values32(const xcb_get_property_reply_t* reply, xcb_atom_t type) {
  if (reply == nullptr || reply->type != type || reply->format != 32) {
    return std::nullopt;
  }
  const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
  const auto count = static_cast<std::size_t>(xcb_get_property_value_length(reply)) / 4;
  return std::vector<std::uint32_t>(data, data + count);
}

std::optional<std::string> text8(const xcb_get_property_reply_t* reply) {
  if (reply == nullptr || reply->type == XCB_NONE || reply->format != 8) {
    return std::nullopt;
  }
  return std::string(static_cast<const char*>(xcb_get_property_value(reply)),
                     static_cast<std::size_t>(xcb_get_property_value_length(reply)));
}

bool contains(const std::vector<std::uint32_t>& values, xcb_atom_t atom) {
  return atom != XCB_NONE && std::find(values.begin(), values.end(), atom) != values.end();
}

// What the first round trip learns besides the atoms.
struct Start {
  xcb_window_t focus = XCB_NONE;
  xcb_window_t underPointer = XCB_NONE;  // the top-level window under the pointer
  std::vector<xcb_window_t> topLevel;    // bottom to top
  bool requestedExists = false;
};

// What the root window and the extensions say.
struct Desktop {
  std::optional<xcb_window_t> checkWindow;
  xcb_window_t activeWindow = XCB_NONE;
  std::optional<std::vector<std::uint32_t>> clientList;  // back to front
  bool compositing = false;
};

class XServer {
 public:
  XServer(xcb_connection_t* connection, int screenNumber) : connection_(connection) {
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) {
      xcb_screen_next(&screens);
    }
    root_ = screens.data->root;
    screenAreas_.push_back(WindowBounds{0, 0, static_cast<double>(screens.data->width_in_pixels),
                                        static_cast<double>(screens.data->height_in_pixels)});
    compositingSelection_ = "_NET_WM_CM_S" + std::to_string(screenNumber);
    std::array<char, 256> host{};
    if (gethostname(host.data(), host.size() - 1) == 0) {
      hostName_ = host.data();
    }
  }

  xcb_window_t root() const { return root_; }

  // First round trip: the atoms (looked up, never created), the extensions,
  // the input focus, the pointer, the top-level windows and whether the
  // requested window exists.
  Start begin(xcb_window_t requested) {
    std::array<xcb_intern_atom_cookie_t, kAtomCount> atomCookies{};
    for (std::size_t i = 0; i < kAtomCount; ++i) {
      const std::string_view name = i == kCompositingManager ? std::string_view(compositingSelection_)
                                                             : std::string_view(kAtomNames[i]);
      atomCookies[i] = xcb_intern_atom(connection_, 1, static_cast<std::uint16_t>(name.size()), name.data());
    }
    xcb_prefetch_extension_data(connection_, &xcb_res_id);
    xcb_prefetch_extension_data(connection_, &xcb_randr_id);
    const auto focusCookie = xcb_get_input_focus(connection_);
    const auto pointerCookie = xcb_query_pointer(connection_, root_);
    const auto treeCookie = xcb_query_tree(connection_, root_);
    const auto requestedCookie = xcb_get_geometry(connection_, requested);

    for (std::size_t i = 0; i < kAtomCount; ++i) {
      const auto reply = take(connection_, xcb_intern_atom_reply, atomCookies[i]);
      atoms_[i] = reply ? reply->atom : XCB_NONE;
    }
    Start start;
    if (const auto focus = take(connection_, xcb_get_input_focus_reply, focusCookie)) {
      start.focus = focus->focus;
    }
    if (const auto pointer = take(connection_, xcb_query_pointer_reply, pointerCookie);
        pointer && pointer->same_screen) {
      start.underPointer = pointer->child;
    }
    if (const auto tree = take(connection_, xcb_query_tree_reply, treeCookie)) {
      const xcb_window_t* children = xcb_query_tree_children(tree.get());
      start.topLevel.assign(children, children + xcb_query_tree_children_length(tree.get()));
    }
    start.requestedExists = take(connection_, xcb_get_geometry_reply, requestedCookie) != nullptr;
    return start;
  }

  // Second and third round trips: the root window's EWMH properties, the
  // compositing manager's selection, every client's process id and the
  // monitors; then whether the window manager's check window names itself,
  // as the EWMH rule for a live manager says.
  Desktop readDesktop() {
    const auto checkCookie = rootProperty(kSupportingWmCheck, XCB_ATOM_WINDOW);
    const auto activeCookie = rootProperty(kActiveWindow, XCB_ATOM_WINDOW);
    const auto stackingCookie = rootProperty(kClientListStacking, XCB_ATOM_WINDOW);
    const auto listCookie = rootProperty(kClientList, XCB_ATOM_WINDOW);
    const auto compositorCookie = xcb_get_selection_owner(connection_, atoms_[kCompositingManager]);
    const OwnerQuery owners = sendOwnerQuery();
    const MonitorQuery monitors = sendMonitorQuery();

    Desktop desktop;
    const auto check =
        values32(take(connection_, xcb_get_property_reply, checkCookie).get(), XCB_ATOM_WINDOW);
    const auto active =
        values32(take(connection_, xcb_get_property_reply, activeCookie).get(), XCB_ATOM_WINDOW);
    desktop.clientList =
        values32(take(connection_, xcb_get_property_reply, stackingCookie).get(), XCB_ATOM_WINDOW);
    auto plainList = values32(take(connection_, xcb_get_property_reply, listCookie).get(), XCB_ATOM_WINDOW);
    if (!desktop.clientList) {
      desktop.clientList = std::move(plainList);
    }
    if (atoms_[kCompositingManager] != XCB_NONE) {
      const auto owner = take(connection_, xcb_get_selection_owner_reply, compositorCookie);
      desktop.compositing = owner && owner->owner != XCB_NONE;
    } else {
      xcb_discard_reply(connection_, compositorCookie.sequence);
    }
    readOwnerQuery(owners);
    readMonitorQuery(monitors);

    if (check && !check->empty() && (*check)[0] != XCB_NONE) {
      const xcb_window_t candidate = (*check)[0];
      const auto self = values32(
          take(connection_, xcb_get_property_reply, property(candidate, kSupportingWmCheck, XCB_ATOM_WINDOW))
              .get(),
          XCB_ATOM_WINDOW);
      if (self && !self->empty() && (*self)[0] == candidate) {
        desktop.checkWindow = candidate;
      }
    }
    if (active && !active->empty()) {
      desktop.activeWindow = (*active)[0];
    }
    return desktop;
  }

  // For each start window, the client window at or below it: the start
  // itself when it carries WM_STATE, else the first window that does, level
  // by level below it (a window manager's frame holds the client). One
  // round trip per level for all starts together.
  std::vector<std::optional<xcb_window_t>> clientsBelow(const std::vector<xcb_window_t>& starts) {
    std::vector<std::optional<xcb_window_t>> found(starts.size());
    if (atoms_[kIcccmWmState] == XCB_NONE) {
      return found;  // no window manager ever ran on this server
    }
    std::vector<std::vector<xcb_window_t>> levels;
    for (const xcb_window_t start : starts) {
      levels.push_back({start});
    }
    for (int depth = 0; depth < kClientSearchDepth; ++depth) {
      const bool descend = depth + 1 < kClientSearchDepth;
      struct Pending {
        std::size_t start;
        xcb_window_t window;
        xcb_get_property_cookie_t state;
        xcb_query_tree_cookie_t tree;
      };
      std::vector<Pending> pending;
      for (std::size_t i = 0; i < starts.size(); ++i) {
        for (const xcb_window_t window : levels[i]) {
          pending.push_back(
              Pending{i, window, hasWmState(window),
                      descend ? xcb_query_tree(connection_, window) : xcb_query_tree_cookie_t{}});
        }
      }
      if (pending.empty()) {
        break;
      }
      std::vector<std::vector<xcb_window_t>> next(starts.size());
      for (const Pending& p : pending) {
        const auto state = take(connection_, xcb_get_property_reply, p.state);
        if (state && state->type != XCB_NONE && !found[p.start]) {
          found[p.start] = p.window;
        }
        if (!descend) {
          continue;
        }
        if (const auto tree = take(connection_, xcb_query_tree_reply, p.tree)) {
          const xcb_window_t* children = xcb_query_tree_children(tree.get());
          next[p.start].insert(next[p.start].end(), children,
                               children + xcb_query_tree_children_length(tree.get()));
        }
      }
      for (std::size_t i = 0; i < starts.size(); ++i) {
        levels[i] = found[i] ? std::vector<xcb_window_t>{} : std::move(next[i]);
      }
    }
    return found;
  }

  // The client window that holds the input focus: the focus window walked
  // up to the first window that is a known client or carries WM_STATE; a
  // top-level window without one stands for the client inside it (or for
  // itself, without a window manager). None when nothing has the focus.
  xcb_window_t focusClient(const Start& start, const std::unordered_set<xcb_window_t>& clients) {
    xcb_window_t window = start.focus;
    if (window == XCB_INPUT_FOCUS_POINTER_ROOT || window == root_) {
      window = start.underPointer;  // the keyboard follows the pointer
    }
    for (int step = 0; step < kFocusWalkLimit && window != XCB_NONE; ++step) {
      if (clients.contains(window)) {
        return window;
      }
      const auto stateCookie = hasWmState(window);
      const auto treeCookie = xcb_query_tree(connection_, window);
      const auto state = take(connection_, xcb_get_property_reply, stateCookie);
      const auto tree = take(connection_, xcb_query_tree_reply, treeCookie);
      if (state && state->type != XCB_NONE) {
        return window;
      }
      if (!tree) {
        return XCB_NONE;
      }
      if (tree->parent == root_ || tree->parent == XCB_NONE) {
        return clientsBelow({window})[0].value_or(window);
      }
      window = tree->parent;
    }
    return XCB_NONE;
  }

  struct Description {
    std::vector<std::optional<WindowEntry>> entries;  // empty where a window is not on screen
    std::int32_t frontmostOwner = 0;
  };

  // Describes every window and reads every owner, the frontmost window's
  // too, in one round trip.
  Description describe(const std::vector<xcb_window_t>& windows, bool compositing, xcb_window_t frontmost) {
    std::vector<DescriptionQuery> pending;
    for (const xcb_window_t window : windows) {
      pending.push_back(sendDescriptionQuery(window, compositing));
    }
    std::vector<xcb_window_t> ownerWindows = windows;
    ownerWindows.push_back(frontmost);
    const DeclaredOwnerQuery declared = sendDeclaredOwnerQuery(ownerWindows);

    Description description;
    for (std::size_t i = 0; i < windows.size(); ++i) {
      description.entries.push_back(readDescriptionQuery(windows[i], pending[i]));
    }
    const std::vector<std::int32_t> owners = readDeclaredOwnerQuery(ownerWindows, declared);
    for (std::size_t i = 0; i < windows.size(); ++i) {
      if (description.entries[i]) {
        description.entries[i]->ownerProcessId = owners[i];
      }
    }
    description.frontmostOwner = owners.back();
    return description;
  }

 private:
  struct OwnerQuery {
    bool sent = false;
    xcb_res_query_clients_cookie_t clients{};
    xcb_res_query_client_ids_cookie_t ids{};
  };
  struct MonitorQuery {
    bool sent = false;
    xcb_randr_query_version_cookie_t version{};
    xcb_randr_get_monitors_cookie_t monitors{};
  };
  struct DescriptionQuery {
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_geometry_cookie_t geometry;
    xcb_translate_coordinates_cookie_t position;
    xcb_get_property_cookie_t states;
    xcb_get_property_cookie_t types;
    std::optional<xcb_get_property_cookie_t> opacity;  // only while opacity is drawn
  };
  struct DeclaredOwnerQuery {
    std::vector<std::optional<xcb_get_property_cookie_t>> pid;
    std::vector<std::optional<xcb_get_property_cookie_t>> machine;
  };
  struct Owner {
    std::uint32_t base;
    std::uint32_t mask;
    std::int32_t pid;
  };

  xcb_get_property_cookie_t property(xcb_window_t window, AtomIndex name, xcb_atom_t type) {
    return xcb_get_property(connection_, 0, window, atoms_[name], type, 0, kPropertyUnits);
  }
  xcb_get_property_cookie_t rootProperty(AtomIndex name, xcb_atom_t type) {
    return property(root_, name, type);
  }

  // WM_STATE of any type, without its contents: only its presence counts.
  xcb_get_property_cookie_t hasWmState(xcb_window_t window) {
    return xcb_get_property(connection_, 0, window, atoms_[kIcccmWmState], XCB_GET_PROPERTY_TYPE_ANY, 0, 0);
  }

  // Every client's process id in two requests: the clients with their
  // resource-id ranges, and the ids of all clients at once (X-Resource 1.2).
  OwnerQuery sendOwnerQuery() {
    OwnerQuery query;
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection_, &xcb_res_id);
    if (extension == nullptr || extension->present == 0) {
      return query;
    }
    query.sent = true;
    query.clients = xcb_res_query_clients(connection_);
    const xcb_res_client_id_spec_t everyClient{0, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    query.ids = xcb_res_query_client_ids(connection_, 1, &everyClient);
    return query;
  }

  void readOwnerQuery(const OwnerQuery& query) {
    if (!query.sent) {
      return;
    }
    const auto clients = take(connection_, xcb_res_query_clients_reply, query.clients);
    const auto ids = take(connection_, xcb_res_query_client_ids_reply, query.ids);
    if (!clients || !ids) {
      return;
    }
    const xcb_res_client_t* ranges = xcb_res_query_clients_clients(clients.get());
    const int rangeCount = xcb_res_query_clients_clients_length(clients.get());
    for (auto it = xcb_res_query_client_ids_ids_iterator(ids.get()); it.rem > 0;
         xcb_res_client_id_value_next(&it)) {
      const xcb_res_client_id_value_t& id = *it.data;
      if (id.length != 4 || (id.spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) == 0) {
        continue;
      }
      const std::uint32_t pid = *xcb_res_client_id_value_value(it.data);
      if (pid == 0 || pid > 0x7FFFFFFFU) {
        continue;
      }
      for (int c = 0; c < rangeCount; ++c) {
        if (ranges[c].resource_base == id.spec.client) {
          owners_.push_back(
              Owner{ranges[c].resource_base, ranges[c].resource_mask, static_cast<std::int32_t>(pid)});
        }
      }
    }
  }

  // The active monitors (RandR 1.5); without them the root window is the
  // screen.
  MonitorQuery sendMonitorQuery() {
    MonitorQuery query;
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection_, &xcb_randr_id);
    if (extension == nullptr || extension->present == 0) {
      return query;
    }
    query.sent = true;
    query.version = xcb_randr_query_version(connection_, 1, 5);
    query.monitors = xcb_randr_get_monitors(connection_, root_, 1);
    return query;
  }

  void readMonitorQuery(const MonitorQuery& query) {
    if (!query.sent) {
      return;
    }
    take(connection_, xcb_randr_query_version_reply, query.version);
    const auto monitors = take(connection_, xcb_randr_get_monitors_reply, query.monitors);
    if (!monitors) {
      return;
    }
    std::vector<WindowBounds> areas;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
      areas.push_back(WindowBounds{static_cast<double>(it.data->x), static_cast<double>(it.data->y),
                                   static_cast<double>(it.data->width),
                                   static_cast<double>(it.data->height)});
    }
    if (!areas.empty()) {
      screenAreas_ = std::move(areas);
    }
  }

  std::optional<std::int32_t> resourceOwner(xcb_window_t window) const {
    for (const Owner& owner : owners_) {
      if ((window & ~owner.mask) == owner.base) {
        return owner.pid;
      }
    }
    return std::nullopt;
  }

  // _NET_WM_PID and WM_CLIENT_MACHINE of the windows X-Resource left
  // without an owner.
  DeclaredOwnerQuery sendDeclaredOwnerQuery(const std::vector<xcb_window_t>& windows) {
    DeclaredOwnerQuery query;
    for (const xcb_window_t window : windows) {
      if (window == XCB_NONE || resourceOwner(window)) {
        query.pid.emplace_back();
        query.machine.emplace_back();
        continue;
      }
      query.pid.emplace_back(property(window, kWmPid, XCB_ATOM_CARDINAL));
      query.machine.emplace_back(xcb_get_property(connection_, 0, window, XCB_ATOM_WM_CLIENT_MACHINE,
                                                  XCB_GET_PROPERTY_TYPE_ANY, 0, 64));
    }
    return query;
  }

  // _NET_WM_PID counts only for a client on this machine: EWMH ties it to
  // WM_CLIENT_MACHINE, and a remote client's process id means nothing here.
  std::vector<std::int32_t> readDeclaredOwnerQuery(const std::vector<xcb_window_t>& windows,
                                                   const DeclaredOwnerQuery& query) {
    std::vector<std::int32_t> owners(windows.size(), 0);
    for (std::size_t i = 0; i < windows.size(); ++i) {
      if (!query.pid[i]) {
        owners[i] = windows[i] == XCB_NONE ? 0 : resourceOwner(windows[i]).value_or(0);
        continue;
      }
      const auto pid =
          values32(take(connection_, xcb_get_property_reply, *query.pid[i]).get(), XCB_ATOM_CARDINAL);
      const auto machine = text8(take(connection_, xcb_get_property_reply, *query.machine[i]).get());
      if (pid && !pid->empty() && (*pid)[0] != 0 && (*pid)[0] <= 0x7FFFFFFFU && machine &&
          !hostName_.empty() && *machine == hostName_) {
        owners[i] = static_cast<std::int32_t>((*pid)[0]);
      }
    }
    return owners;
  }

  DescriptionQuery sendDescriptionQuery(xcb_window_t window, bool compositing) {
    DescriptionQuery query{};
    query.attributes = xcb_get_window_attributes(connection_, window);
    query.geometry = xcb_get_geometry(connection_, window);
    query.position = xcb_translate_coordinates(connection_, window, root_, 0, 0);
    query.states = property(window, kWmState, XCB_ATOM_ATOM);
    query.types = property(window, kWindowType, XCB_ATOM_ATOM);
    if (compositing) {
      query.opacity = property(window, kWindowOpacity, XCB_ATOM_CARDINAL);
    }
    return query;
  }

  // The window's entry, or nullopt when it is not on screen (not viewable,
  // hidden, a desktop, input-only, gone, or beyond every monitor). The owner
  // is filled in by the caller.
  std::optional<WindowEntry> readDescriptionQuery(xcb_window_t window, const DescriptionQuery& query) {
    const auto attributes = take(connection_, xcb_get_window_attributes_reply, query.attributes);
    const auto geometry = take(connection_, xcb_get_geometry_reply, query.geometry);
    const auto position = take(connection_, xcb_translate_coordinates_reply, query.position);
    const std::vector<std::uint32_t> states =
        values32(take(connection_, xcb_get_property_reply, query.states).get(), XCB_ATOM_ATOM)
            .value_or(std::vector<std::uint32_t>{});
    const xcb_atom_t type =
        windowType(values32(take(connection_, xcb_get_property_reply, query.types).get(), XCB_ATOM_ATOM));
    std::optional<std::vector<std::uint32_t>> opacity;
    if (query.opacity) {
      opacity = values32(take(connection_, xcb_get_property_reply, *query.opacity).get(), XCB_ATOM_CARDINAL);
    }

    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE ||
        attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY) {
      return std::nullopt;
    }
    if (contains(states, atoms_[kWmStateHidden]) || (type != XCB_NONE && type == atoms_[kTypeDesktop])) {
      return std::nullopt;
    }
    WindowEntry entry;
    entry.windowNumber = window;
    entry.layer = layerOf(attributes->override_redirect != 0, states, type);
    entry.alpha = 1.0;
    if (opacity && !opacity->empty()) {
      entry.alpha = static_cast<double>((*opacity)[0]) / 0xFFFFFFFFU;
    }
    if (geometry && position) {
      entry.bounds =
          WindowBounds{static_cast<double>(position->dst_x), static_cast<double>(position->dst_y),
                       static_cast<double>(geometry->width), static_cast<double>(geometry->height)};
      if (!meetsScreen(*entry.bounds, screenAreas_)) {
        return std::nullopt;
      }
    }
    return entry;
  }

  // The first type in the window's list that EWMH defines (clients list
  // them by preference); None when it has no known type.
  xcb_atom_t windowType(const std::optional<std::vector<std::uint32_t>>& types) const {
    if (!types) {
      return XCB_NONE;
    }
    for (const std::uint32_t type : *types) {
      for (std::size_t i = kTypeNormal; i <= kTypeDnd; ++i) {
        if (type != XCB_NONE && type == atoms_[i]) {
          return type;
        }
      }
    }
    return XCB_NONE;
  }

  std::int32_t layerOf(bool overrideRedirect, const std::vector<std::uint32_t>& states,
                       xcb_atom_t type) const {
    if (overrideRedirect) {
      return kLayerUnmanaged;
    }
    if (type != XCB_NONE && type != atoms_[kTypeNormal] && type != atoms_[kTypeDialog]) {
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

  xcb_connection_t* connection_;
  xcb_window_t root_ = XCB_NONE;
  std::string compositingSelection_;
  std::string hostName_;
  std::array<xcb_atom_t, kAtomCount> atoms_{};
  std::vector<Owner> owners_;
  std::vector<WindowBounds> screenAreas_;
};

}  // namespace

WindowServerState readWindowServer(std::uint32_t requestedWindow) {
  WindowServerState state;
  const Deadline deadline;
  int screenNumber = 0;
  const ConnectionHandle connection(connectQuietly(&screenNumber));
  if (xcb_connection_has_error(connection.get()) != 0) {
    return state;
  }
  XServer server(connection.get(), screenNumber);
  const xcb_window_t requested = requestedWindow;
  const Start start = server.begin(requested);
  // Under a Wayland compositor X shows only the X11 clients; a window that
  // is not one of them cannot be judged from here.
  if (isWaylandSession() && !start.requestedExists) {
    return state;
  }
  const Desktop desktop = server.readDesktop();
  const bool managed = desktop.checkWindow.has_value();

  std::vector<xcb_window_t> clients;
  if (managed && desktop.clientList) {
    clients.assign(desktop.clientList->rbegin(), desktop.clientList->rend());
  } else {
    // The tree lists bottom to top.
    const std::vector<xcb_window_t> frontToBack(start.topLevel.rbegin(), start.topLevel.rend());
    const auto inside = server.clientsBelow(frontToBack);
    for (std::size_t i = 0; i < frontToBack.size(); ++i) {
      clients.push_back(inside[i].value_or(frontToBack[i]));
    }
  }
  const std::unordered_set<xcb_window_t> clientSet(clients.begin(), clients.end());

  xcb_window_t frontmost = XCB_NONE;
  if (managed && desktop.activeWindow != XCB_NONE) {
    frontmost = desktop.activeWindow;
  } else {
    frontmost = server.focusClient(start, clientSet);
  }

  // A requested number that is not a client may be the frame around one.
  xcb_window_t aliased = XCB_NONE;
  if (!clientSet.contains(requested) && requested != server.root() && start.requestedExists) {
    if (const auto inside = server.clientsBelow({requested})[0]; inside && *inside != requested) {
      aliased = *inside;
    }
  }

  const XServer::Description description = server.describe(clients, desktop.compositing, frontmost);
  if (xcb_connection_has_error(connection.get()) != 0) {
    return state;
  }
  state.frontmostProcessId = description.frontmostOwner;
  std::vector<WindowEntry> windows;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (description.entries[i]) {
      WindowEntry entry = *description.entries[i];
      if (clients[i] == aliased) {
        entry.windowNumber = requested;
      }
      windows.push_back(entry);
    }
  }
  state.windows = std::move(windows);
  return state;
}

}  // namespace presence
