// The X11 backend of brenvik-window-presence: reads the X server over XCB
// into a plain XSnapshot (x11_snapshot.hpp), which holds every decision.
//
//   window manager     _NET_SUPPORTING_WM_CHECK and whether its window names
//                      itself; _NET_ACTIVE_WINDOW; _NET_CLIENT_LIST_STACKING
//                      or _NET_CLIENT_LIST
//   tree               the root's children in stacking order; for top-level
//                      windows, the client inside (the first window with
//                      WM_STATE, up to three levels below the frame)
//   lines              the requested window when it is no listed client, and
//                      the input focus (or, where the focus follows the
//                      pointer, the top-level window under the pointer) when
//                      no live manager names the active window, each walked
//                      up to its top-level window, with WM_STATE noted
//   windows            map state, class, override-redirect, _NET_WM_STATE,
//                      _NET_WM_WINDOW_TYPE, _NET_WM_WINDOW_OPACITY (only
//                      while a compositing manager owns _NET_WM_CM_S<screen>),
//                      geometry and root position of the listed clients and
//                      the frontmost window; map state, class and
//                      override-redirect of the top-level windows, and the
//                      geometry of those that could be a locker
//   owner              the client's process id from the X-Resource client
//                      ids (the server's view of the socket peer); else
//                      _NET_WM_PID when WM_CLIENT_MACHINE names this host;
//                      else 0
//   monitors, saver    RandR 1.5 monitors; MIT-SCREEN-SAVER's state
//
// Round trips do not grow with the number of windows: every stage sends its
// requests for all windows first and reads the replies afterwards. Only the
// walks up and down the tree take one round trip per level, for all their
// windows together, and only where the window manager's hints do not answer.
//
// Windows may disappear at any moment; a failed request reads as "absent".
// A broken connection, or a server that has not answered everything within
// kAnswerSeconds, gives no snapshot.
#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "readers_linux.hpp"
#include "x_connection.hpp"

namespace presence {
namespace {

// How long the whole exchange with the X server may take. A stopped or
// hung server must not keep the host waiting.
constexpr std::chrono::seconds kAnswerSeconds{2};
// Levels searched below a top-level window for its client: the frame itself,
// then up to three levels of wrappers inside it.
constexpr int kClientSearchDepth = 4;
// Levels walked up from a window to its top-level window.
constexpr int kWalkLimit = 64;
// GetProperty reads at most this many 32-bit units (4 MiB).
constexpr std::uint32_t kPropertyUnits = 1U << 20;

struct FreeReply {
  void operator()(void* reply) const { std::free(reply); }
};
template <typename Reply>
using Owned = std::unique_ptr<Reply, FreeReply>;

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

// Map state, class and override-redirect; a window that is gone keeps the
// defaults (not viewable).
void readAttributes(const xcb_get_window_attributes_reply_t* attributes, XWindow& window) {
  if (attributes != nullptr) {
    window.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    window.inputOnly = attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY;
    window.overrideRedirect = attributes->override_redirect != 0;
  }
}

class XReader {
 public:
  XReader(xcb_connection_t* connection, int screenNumber) : connection_(connection) {
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) {
      xcb_screen_next(&screens);
    }
    root_ = screens.data->root;
    snapshot_.root = root_;
    snapshot_.screenAreas.push_back(WindowBounds{0, 0, static_cast<double>(screens.data->width_in_pixels),
                                                 static_cast<double>(screens.data->height_in_pixels)});
    compositingSelection_ = "_NET_WM_CM_S" + std::to_string(screenNumber);
    std::array<char, 256> host{};
    if (gethostname(host.data(), host.size() - 1) == 0) {
      hostName_ = host.data();
    }
  }

  XSnapshot read(xcb_window_t requested) {
    const Start start = begin(requested);
    readDesktop();
    // Without a live manager's list, the clients are found inside the
    // top-level windows.
    const bool managerList = snapshot_.windowManagerAlive && snapshot_.clientList.has_value();
    if (!managerList) {
      search(snapshot_.topLevel);
    }
    // The requested window's line is walked only when it is no listed
    // client (a frame, or a window inside a client); the focus only when
    // no live manager names the active window.
    const std::vector<std::uint32_t> clients = listedClients(snapshot_);
    const bool listed = std::find(clients.begin(), clients.end(), requested) != clients.end();
    const bool walkRequested = snapshot_.requestedExists && requested != root_ && !listed;
    const bool walkFocus = !(snapshot_.windowManagerAlive && snapshot_.activeWindow != XCB_NONE);
    const xcb_window_t focusStart =
        start.focus == XCB_INPUT_FOCUS_POINTER_ROOT || start.focus == root_ ? start.underPointer : start.focus;
    std::vector<Line> lines = walkUp({walkRequested ? requested : xcb_window_t{XCB_NONE},
                                      walkFocus ? focusStart : xcb_window_t{XCB_NONE}});
    std::vector<xcb_window_t> tops;
    for (const Line& line : lines) {
      if (line.reachesTopLevel && !snapshot_.clientInside.contains(line.ancestors.back().id)) {
        tops.push_back(line.ancestors.back().id);
      }
    }
    search(tops);
    snapshot_.requestedLine = std::move(lines[0].ancestors);
    if (listed) {
      snapshot_.requestedLine = {XAncestor{requested, true}};
    }
    snapshot_.focusLine = std::move(lines[1].ancestors);

    std::vector<xcb_window_t> described = listedClients(snapshot_);
    described.push_back(frontmostWindow(snapshot_));
    describe(described, snapshot_.topLevel);
    return std::move(snapshot_);
  }

 private:
  struct Start {
    xcb_window_t focus = XCB_NONE;
    xcb_window_t underPointer = XCB_NONE;  // the top-level window under the pointer
  };
  struct Line {
    std::vector<XAncestor> ancestors;
    bool reachesTopLevel = false;  // the last ancestor is a child of the root
  };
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
  struct SaverQuery {
    bool sent = false;
    xcb_screensaver_query_info_cookie_t info{};
  };
  struct DescriptionQuery {
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_geometry_cookie_t geometry;
    xcb_translate_coordinates_cookie_t position;
    xcb_get_property_cookie_t states;
    xcb_get_property_cookie_t types;
    std::optional<xcb_get_property_cookie_t> opacity;  // only while opacity is drawn
    std::optional<xcb_get_property_cookie_t> pid;      // only without an X-Resource owner
    std::optional<xcb_get_property_cookie_t> machine;
  };
  struct Owner {
    std::uint32_t base;
    std::uint32_t mask;
    std::int32_t pid;
  };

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
    xcb_prefetch_extension_data(connection_, &xcb_screensaver_id);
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
      snapshot_.topLevel.assign(children, children + xcb_query_tree_children_length(tree.get()));
    }
    snapshot_.requestedExists = take(connection_, xcb_get_geometry_reply, requestedCookie) != nullptr;
    return start;
  }

  // Second and third round trips: the root window's EWMH properties, the
  // compositing manager's selection, every client's process id, the
  // monitors and the screen saver; then whether the window manager's check
  // window names itself, as the EWMH rule for a live manager says.
  void readDesktop() {
    const auto checkCookie = rootProperty(kSupportingWmCheck, XCB_ATOM_WINDOW);
    const auto activeCookie = rootProperty(kActiveWindow, XCB_ATOM_WINDOW);
    const auto stackingCookie = rootProperty(kClientListStacking, XCB_ATOM_WINDOW);
    const auto listCookie = rootProperty(kClientList, XCB_ATOM_WINDOW);
    const auto compositorCookie = xcb_get_selection_owner(connection_, atoms_[kCompositingManager]);
    const OwnerQuery owners = sendOwnerQuery();
    const MonitorQuery monitors = sendMonitorQuery();
    const SaverQuery saver = sendSaverQuery();

    const auto check =
        values32(take(connection_, xcb_get_property_reply, checkCookie).get(), XCB_ATOM_WINDOW);
    const auto active =
        values32(take(connection_, xcb_get_property_reply, activeCookie).get(), XCB_ATOM_WINDOW);
    snapshot_.clientList =
        values32(take(connection_, xcb_get_property_reply, stackingCookie).get(), XCB_ATOM_WINDOW);
    auto plainList = values32(take(connection_, xcb_get_property_reply, listCookie).get(), XCB_ATOM_WINDOW);
    if (!snapshot_.clientList) {
      snapshot_.clientList = std::move(plainList);
    }
    if (atoms_[kCompositingManager] != XCB_NONE) {
      const auto owner = take(connection_, xcb_get_selection_owner_reply, compositorCookie);
      snapshot_.compositing = owner && owner->owner != XCB_NONE;
    } else {
      xcb_discard_reply(connection_, compositorCookie.sequence);
    }
    readOwnerQuery(owners);
    readMonitorQuery(monitors);
    readSaverQuery(saver);

    if (check && !check->empty() && (*check)[0] != XCB_NONE) {
      const xcb_window_t candidate = (*check)[0];
      const auto self = values32(
          take(connection_, xcb_get_property_reply, property(candidate, kSupportingWmCheck, XCB_ATOM_WINDOW))
              .get(),
          XCB_ATOM_WINDOW);
      snapshot_.windowManagerAlive = self && !self->empty() && (*self)[0] == candidate;
    }
    if (active && !active->empty()) {
      snapshot_.activeWindow = (*active)[0];
    }
  }

  // Each start window and its ancestors up to the top-level window, with
  // WM_STATE noted; one round trip per level for all starts together. A
  // start of None gives an empty line; a window that vanishes ends its line.
  std::vector<Line> walkUp(const std::vector<xcb_window_t>& starts) {
    std::vector<Line> lines(starts.size());
    std::vector<xcb_window_t> current = starts;
    for (int step = 0; step < kWalkLimit; ++step) {
      struct Pending {
        std::size_t line;
        xcb_get_property_cookie_t state;
        xcb_query_tree_cookie_t tree;
      };
      std::vector<Pending> pending;
      for (std::size_t i = 0; i < starts.size(); ++i) {
        if (current[i] != XCB_NONE) {
          pending.push_back(Pending{i, hasWmState(current[i]), xcb_query_tree(connection_, current[i])});
        }
      }
      if (pending.empty()) {
        break;
      }
      for (const Pending& p : pending) {
        const auto state = take(connection_, xcb_get_property_reply, p.state);
        const auto tree = take(connection_, xcb_query_tree_reply, p.tree);
        xcb_window_t& window = current[p.line];
        if (!tree) {
          window = XCB_NONE;
          continue;
        }
        Line& line = lines[p.line];
        line.ancestors.push_back(XAncestor{window, state && state->type != XCB_NONE});
        line.reachesTopLevel = tree->parent == root_;
        window = line.reachesTopLevel ? XCB_NONE : tree->parent;
      }
    }
    return lines;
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

  // Records the client inside each of `tops`.
  void search(const std::vector<xcb_window_t>& tops) {
    const auto inside = clientsBelow(tops);
    for (std::size_t i = 0; i < tops.size(); ++i) {
      if (inside[i]) {
        snapshot_.clientInside[tops[i]] = *inside[i];
      }
    }
  }

  // Describes `windows` in full and the top-level windows `tops` lightly
  // (map state, class, override-redirect, X-Resource owner), all in one
  // round trip; then the geometry of the override-redirect windows stacked
  // above every shown managed one, the only ones that could be a locker
  // (one more round trip, only while such a window is shown).
  void describe(std::vector<xcb_window_t> windows, const std::vector<xcb_window_t>& tops) {
    std::unordered_set<xcb_window_t> seen;
    std::erase_if(windows,
                  [&](xcb_window_t window) { return window == XCB_NONE || !seen.insert(window).second; });
    std::vector<DescriptionQuery> pending;
    for (const xcb_window_t window : windows) {
      pending.push_back(sendDescriptionQuery(window));
    }
    std::vector<std::pair<xcb_window_t, xcb_get_window_attributes_cookie_t>> light;
    for (const xcb_window_t window : tops) {
      if (!seen.contains(window)) {
        light.emplace_back(window, xcb_get_window_attributes(connection_, window));
      }
    }
    for (std::size_t i = 0; i < windows.size(); ++i) {
      snapshot_.windows[windows[i]] = readDescriptionQuery(windows[i], pending[i]);
    }
    for (const auto& [id, cookie] : light) {
      XWindow window;
      window.id = id;
      window.owner = resourceOwner(id).value_or(0);
      readAttributes(take(connection_, xcb_get_window_attributes_reply, cookie).get(), window);
      snapshot_.windows[id] = window;
    }
    std::vector<std::pair<xcb_window_t, xcb_get_geometry_cookie_t>> geometries;
    for (const xcb_window_t id : lockerCandidates(snapshot_)) {
      if (!snapshot_.windows[id].bounds) {
        geometries.emplace_back(id, xcb_get_geometry(connection_, id));
      }
    }
    for (const auto& [id, cookie] : geometries) {
      if (const auto geometry = take(connection_, xcb_get_geometry_reply, cookie)) {
        // A top-level window's position is relative to the root already.
        snapshot_.windows[id].bounds =
            WindowBounds{static_cast<double>(geometry->x), static_cast<double>(geometry->y),
                         static_cast<double>(geometry->width), static_cast<double>(geometry->height)};
      }
    }
  }

  xcb_get_property_cookie_t property(xcb_window_t window, AtomIndex name, xcb_atom_t type) {
    return xcb_get_property(connection_, 0, window, atoms_[name], type, 0, kPropertyUnits);
  }
  xcb_get_property_cookie_t rootProperty(AtomIndex name, xcb_atom_t type) {
    return property(root_, name, type);
  }

  bool hasExtension(xcb_extension_t* id) {
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection_, id);
    return extension != nullptr && extension->present != 0;
  }

  // WM_STATE of any type, without its contents: only its presence counts.
  xcb_get_property_cookie_t hasWmState(xcb_window_t window) {
    return xcb_get_property(connection_, 0, window, atoms_[kIcccmWmState], XCB_GET_PROPERTY_TYPE_ANY, 0, 0);
  }

  // Every client's process id in two requests: the clients with their
  // resource-id ranges, and the ids of all clients at once (X-Resource 1.2).
  OwnerQuery sendOwnerQuery() {
    OwnerQuery query;
    if (!hasExtension(&xcb_res_id)) {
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
    if (!hasExtension(&xcb_randr_id)) {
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
      snapshot_.screenAreas = std::move(areas);
    }
  }

  SaverQuery sendSaverQuery() {
    SaverQuery query;
    if (!hasExtension(&xcb_screensaver_id)) {
      return query;
    }
    query.sent = true;
    query.info = xcb_screensaver_query_info(connection_, root_);
    return query;
  }

  // The saver counts while it is shown: on, or cycling through its pictures.
  void readSaverQuery(const SaverQuery& query) {
    if (!query.sent) {
      return;
    }
    if (const auto info = take(connection_, xcb_screensaver_query_info_reply, query.info)) {
      snapshot_.screenSaverActive =
          info->state == XCB_SCREENSAVER_STATE_ON || info->state == XCB_SCREENSAVER_STATE_CYCLE;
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

  DescriptionQuery sendDescriptionQuery(xcb_window_t window) {
    DescriptionQuery query{};
    query.attributes = xcb_get_window_attributes(connection_, window);
    query.geometry = xcb_get_geometry(connection_, window);
    query.position = xcb_translate_coordinates(connection_, window, root_, 0, 0);
    query.states = property(window, kWmState, XCB_ATOM_ATOM);
    query.types = property(window, kWindowType, XCB_ATOM_ATOM);
    if (snapshot_.compositing) {
      query.opacity = property(window, kWindowOpacity, XCB_ATOM_CARDINAL);
    }
    if (!resourceOwner(window)) {
      query.pid = property(window, kWmPid, XCB_ATOM_CARDINAL);
      query.machine =
          xcb_get_property(connection_, 0, window, XCB_ATOM_WM_CLIENT_MACHINE, XCB_GET_PROPERTY_TYPE_ANY, 0, 64);
    }
    return query;
  }

  XWindow readDescriptionQuery(xcb_window_t id, const DescriptionQuery& query) {
    const auto attributes = take(connection_, xcb_get_window_attributes_reply, query.attributes);
    const auto geometry = take(connection_, xcb_get_geometry_reply, query.geometry);
    const auto position = take(connection_, xcb_translate_coordinates_reply, query.position);
    const std::vector<std::uint32_t> states =
        values32(take(connection_, xcb_get_property_reply, query.states).get(), XCB_ATOM_ATOM)
            .value_or(std::vector<std::uint32_t>{});
    const auto types = values32(take(connection_, xcb_get_property_reply, query.types).get(), XCB_ATOM_ATOM);
    XWindow window;
    window.id = id;
    if (query.opacity) {
      const auto opacity =
          values32(take(connection_, xcb_get_property_reply, *query.opacity).get(), XCB_ATOM_CARDINAL);
      if (opacity && !opacity->empty()) {
        window.opacity = static_cast<double>((*opacity)[0]) / 0xFFFFFFFFU;
      }
    }
    window.owner = resourceOwner(id).value_or(0);
    if (query.pid) {
      window.owner = declaredOwner(*query.pid, *query.machine);
    }
    readAttributes(attributes.get(), window);
    window.hidden = contains(states, atoms_[kWmStateHidden]);
    window.above = contains(states, atoms_[kWmStateAbove]);
    window.below = contains(states, atoms_[kWmStateBelow]);
    window.type = windowType(types);
    if (geometry && position) {
      window.bounds =
          WindowBounds{static_cast<double>(position->dst_x), static_cast<double>(position->dst_y),
                       static_cast<double>(geometry->width), static_cast<double>(geometry->height)};
    }
    return window;
  }

  // _NET_WM_PID counts only for a client on this machine: EWMH ties it to
  // WM_CLIENT_MACHINE, and a remote client's process id means nothing here.
  std::int32_t declaredOwner(xcb_get_property_cookie_t pidCookie, xcb_get_property_cookie_t machineCookie) {
    const auto pid = values32(take(connection_, xcb_get_property_reply, pidCookie).get(), XCB_ATOM_CARDINAL);
    const auto machine = text8(take(connection_, xcb_get_property_reply, machineCookie).get());
    if (pid && !pid->empty() && (*pid)[0] != 0 && (*pid)[0] <= 0x7FFFFFFFU && machine && !hostName_.empty() &&
        *machine == hostName_) {
      return static_cast<std::int32_t>((*pid)[0]);
    }
    return 0;
  }

  // The first type in the window's list that EWMH defines (clients list
  // them by preference).
  XWindowType windowType(const std::optional<std::vector<std::uint32_t>>& types) const {
    if (!types) {
      return XWindowType::none;
    }
    for (const std::uint32_t type : *types) {
      for (std::size_t i = kTypeNormal; i <= kTypeDnd; ++i) {
        if (type == XCB_NONE || type != atoms_[i]) {
          continue;
        }
        switch (i) {
          case kTypeNormal:
            return XWindowType::normal;
          case kTypeDialog:
            return XWindowType::dialog;
          case kTypeDesktop:
            return XWindowType::desktop;
          default:
            return XWindowType::other;
        }
      }
    }
    return XWindowType::none;
  }

  xcb_connection_t* connection_;
  xcb_window_t root_ = XCB_NONE;
  std::string compositingSelection_;
  std::string hostName_;
  std::array<xcb_atom_t, kAtomCount> atoms_{};
  std::vector<Owner> owners_;
  XSnapshot snapshot_;
};

}  // namespace

std::optional<XSnapshot> readX11Snapshot(std::uint32_t requestedWindow) {
  const probe_session::BoundedXConnection connection(kAnswerSeconds);
  if (!connection.ok()) {
    return std::nullopt;
  }
  XReader reader(connection.get(), connection.screenNumber());
  XSnapshot snapshot = reader.read(requestedWindow);
  if (!connection.ok()) {
    return std::nullopt;
  }
  return snapshot;
}

}  // namespace presence
