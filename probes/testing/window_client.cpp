// probe_window_client LAYOUT...: a small X client for the probe tests. It opens
// one top-level window per LAYOUT (KIND[:WIDTHxHEIGHT+X+Y]), sets the EWMH hints
// the kind asks for before mapping, waits until every mappable window is
// mapped, prints the window ids one per line, and then stays connected until
// it is killed.
//
// Kinds: normal, nested (a normal window with a mapped child window inside),
// dialog, above, below, transparent (_NET_WM_WINDOW_OPACITY 0), dock,
// desktop, unmapped (created, never mapped).
//
// probe_window_client --grab-server grabs the server instead, prints
// "grabbed" once the grab holds, and keeps it until it is killed.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

struct Layout {
  std::string kind;
  unsigned int width = 160;
  unsigned int height = 120;
  int x = 0;
  int y = 0;
};

bool parseLayout(const char* text, std::size_t index, Layout& layout) {
  const char* colon = std::strchr(text, ':');
  layout.kind = colon != nullptr ? std::string(text, colon) : std::string(text);
  layout.x = 20 + 40 * static_cast<int>(index % 20);
  layout.y = 20 + 30 * static_cast<int>(index % 20);
  if (colon != nullptr &&
      std::sscanf(colon + 1, "%ux%u+%d+%d", &layout.width, &layout.height, &layout.x, &layout.y) != 4) {
    return false;
  }
  static const std::set<std::string> kinds = {"normal",      "nested", "dialog",  "above",   "below",
                                              "transparent", "dock",   "desktop", "unmapped"};
  return kinds.count(layout.kind) == 1;
}

void setAtoms(Display* display, Window window, const char* property, const std::vector<const char*>& values) {
  std::vector<Atom> atoms;
  for (const char* value : values) {
    atoms.push_back(XInternAtom(display, value, False));
  }
  XChangeProperty(display, window, XInternAtom(display, property, False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
}

// Maps one window and waits for its MapNotify. openbox now and then drops a
// MapRequest that arrives right behind another one, so windows are mapped one
// at a time and the request is repeated when no MapNotify comes.
void mapAndWait(Display* display, Window window) {
  const int connection = ConnectionNumber(display);
  while (true) {
    XMapWindow(display, window);
    XFlush(display);
    for (int waited = 0; waited < 20; ++waited) {
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MapNotify && event.xmap.window == window) {
          return;
        }
      }
      pollfd descriptor{connection, POLLIN, 0};
      poll(&descriptor, 1, 50);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    return 1;
  }
  const Window root = DefaultRootWindow(display);
  if (argc == 2 && std::strcmp(argv[1], "--grab-server") == 0) {
    XGrabServer(display);
    XSync(display, False);
    std::puts("grabbed");
    std::fflush(stdout);
    while (true) {
      pause();
    }
  }
  std::vector<Window> windows;
  for (int i = 1; i < argc; ++i) {
    Layout layout;
    if (!parseLayout(argv[i], static_cast<std::size_t>(i - 1), layout)) {
      return 2;
    }
    const Window window = XCreateSimpleWindow(display, root, layout.x, layout.y, layout.width, layout.height,
                                              0, BlackPixel(display, 0), WhitePixel(display, 0));
    XSelectInput(display, window, StructureNotifyMask);
    XStoreName(display, window, argv[i]);
    // Keep the requested position under a window manager.
    XSizeHints hints{};
    hints.flags = USPosition | USSize;
    hints.x = layout.x;
    hints.y = layout.y;
    hints.width = static_cast<int>(layout.width);
    hints.height = static_cast<int>(layout.height);
    XSetWMNormalHints(display, window, &hints);
    if (layout.kind == "nested") {
      const Window child = XCreateSimpleWindow(display, window, 10, 10, 20, 20, 0, BlackPixel(display, 0),
                                               WhitePixel(display, 0));
      XMapWindow(display, child);
    } else if (layout.kind == "dialog") {
      setAtoms(display, window, "_NET_WM_WINDOW_TYPE", {"_NET_WM_WINDOW_TYPE_DIALOG"});
    } else if (layout.kind == "dock") {
      setAtoms(display, window, "_NET_WM_WINDOW_TYPE", {"_NET_WM_WINDOW_TYPE_DOCK"});
    } else if (layout.kind == "desktop") {
      setAtoms(display, window, "_NET_WM_WINDOW_TYPE", {"_NET_WM_WINDOW_TYPE_DESKTOP"});
    } else if (layout.kind == "above") {
      setAtoms(display, window, "_NET_WM_STATE", {"_NET_WM_STATE_ABOVE"});
    } else if (layout.kind == "below") {
      setAtoms(display, window, "_NET_WM_STATE", {"_NET_WM_STATE_BELOW"});
    } else if (layout.kind == "transparent") {
      const unsigned long opacity = 0;
      XChangeProperty(display, window, XInternAtom(display, "_NET_WM_WINDOW_OPACITY", False), XA_CARDINAL, 32,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(&opacity), 1);
    }
    if (layout.kind != "unmapped") {
      mapAndWait(display, window);
    }
    windows.push_back(window);
  }
  XSync(display, False);
  for (const Window window : windows) {
    std::printf("%lu\n", static_cast<unsigned long>(window));
  }
  std::fflush(stdout);
  // Serve the connection until killed.
  pollfd descriptor{ConnectionNumber(display), POLLIN, 0};
  while (poll(&descriptor, 1, -1) >= 0) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
    }
  }
  return 0;
}
