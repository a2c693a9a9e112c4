/*
 * Brings up a throwaway X display for the tests and the programs that run on it, then answers
 * questions about its window tree. The Xvfb server comes first, because the window manager,
 * compositor, grabbing client and window clients take their display from its environment. Each
 * start function launches a child process, waits up to a time limit for a sign of readiness that
 * can be seen from outside, and returns either an object owning the process or an error text. The
 * checks and tree queries open their own short-lived connection every time, so they share no
 * Display, but Xlib's error handler is process-wide and stays replaced.
 */
#include "x_session.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#ifndef PROBE_WINDOW_CLIENT
#error "PROBE_WINDOW_CLIENT must name the window client program"
#endif

namespace probes_testing {
namespace {

// Bounds one wait, not a whole start: WindowClient::startWith grants it anew for every line it
// reads.
constexpr auto kStartTimeout = std::chrono::seconds(20);

// Xlib's default handler ends the process on a protocol error. With this one, a request on a
// window that has just vanished merely fails, and the caller sees that in the return value.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

// True once a window manager has set _NET_SUPPORTING_WM_CHECK on the root
// and on the check window itself.
bool windowManagerReady(const std::string& displayName) {
  Display* display = XOpenDisplay(displayName.c_str());
  if (display == nullptr) {
    return false;
  }
  XSetErrorHandler(ignoreXError);
  const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  auto read = [&](Window window) -> Window {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    Window value = None;
    // A missing property still returns Success, with type None, so type, format and count are
    // checked too. Xlib delivers format 32 items as unsigned long even where that has 64 bits,
    // hence the cast below.
    if (XGetWindowProperty(display, window, check, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                           &data) == Success &&
        type == XA_WINDOW && format == 32 && count == 1) {
      value = static_cast<Window>(reinterpret_cast<unsigned long*>(data)[0]);
    }
    if (data != nullptr) {
      XFree(data);
    }
    return value;
  };
  const Window wm = read(DefaultRootWindow(display));
  // The root property can outlive the manager that set it. If root names 0x400001, that window
  // must exist and name 0x400001 itself; when it is gone, the second read gives None and the
  // answer is false.
  const bool ready = wm != None && read(wm) == wm;
  XCloseDisplay(display);
  return ready;
}

// True once some client holds SubstructureRedirect on the root window,
// which only a window manager does. Read from the root window's event masks
// of all clients: asking for the redirect ourselves would hold it for a
// moment, and a manager starting in that moment would be refused and exit.
bool redirectHeld(const std::string& displayName) {
  Display* display = XOpenDisplay(displayName.c_str());
  if (display == nullptr) {
    return false;
  }
  XWindowAttributes attributes{};
  const bool held = XGetWindowAttributes(display, DefaultRootWindow(display), &attributes) != 0 &&
                    (attributes.all_event_masks & SubstructureRedirectMask) != 0;
  XCloseDisplay(display);
  return held;
}

// A selection loses its owner when the owning client disconnects, so this is true only while that
// client is running.
bool selectionOwned(const std::string& displayName, const char* selection) {
  Display* display = XOpenDisplay(displayName.c_str());
  if (display == nullptr) {
    return false;
  }
  const bool owned = XGetSelectionOwner(display, XInternAtom(display, selection, False)) != None;
  XCloseDisplay(display);
  return owned;
}

// The qualified name is needed: unqualified lookup would stop at this one-argument function and
// not find the one taking a timeout.
bool waitUntil(const std::function<bool()>& ready) { return probes_testing::waitUntil(ready, kStartTimeout); }

// An Xauthority file with one entry that matches every display (family
// FamilyWild, no address, no display number): fields are a 16-bit family,
// then address, number, name and data, each a 16-bit big-endian length
// and its bytes.
bool writeAuthority(const std::string& path) {
  std::random_device random;
  std::string cookie;
  for (int i = 0; i < 16; ++i) {
    cookie.push_back(static_cast<char>(random() & 0xFF));
  }
  // The 18 characters of MIT-MAGIC-COOKIE-1 get the length bytes 00 12, the 16-byte cookie gets 00
  // 10, and an empty field is just 00 00. With the family, the entry comes to 44 bytes.
  auto field = [](const std::string& bytes) {
    return std::string{static_cast<char>(bytes.size() >> 8), static_cast<char>(bytes.size() & 0xFF)} + bytes;
  };
  const std::string entry =
      std::string("\xFF\xFF", 2) + field("") + field("") + field("MIT-MAGIC-COOKIE-1") + field(cookie);
  std::ofstream file(path, std::ios::binary);
  file << entry;
  // Flushing first makes a write error, such as a full disk, show up in the result instead of
  // passing unnoticed in the destructor.
  return static_cast<bool>(file.flush());
}

}  // namespace

std::string decimal(std::uint64_t value) {
  char buffer[24];
  // The largest 64-bit value has 20 digits, so the buffer always suffices. to_chars writes no
  // terminating zero; result.ptr marks the end.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// O_CLOEXEC matters for the lock: a started program that inherited the descriptor would keep the
// flock held after the destructor closes it here.
XStartLock::XStartLock() : fd_(open("/tmp/brenvik-probe-x-start.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
  if (fd_ >= 0) {
    // The umask trims the mode given to open: with 022, 0666 becomes 0644, and another user could
    // not open the file for writing.
    fchmod(fd_, 0666);  // tests of another user share it
    while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
}

XStartLock::~XStartLock() {
  if (fd_ >= 0) {
    close(fd_);  // releases the lock
  }
}

std::expected<std::unique_ptr<XvfbServer>, std::string> XvfbServer::start(const std::string& authority) {
  // Held until the function returns, so test processes start their servers one after another, up
  // to the point where the display number is known.
  const XStartLock startLock;
  // Descriptor 3 is where the child must find options.inheritFd. With -displayfd the server picks
  // a free display number itself. Without -noreset it would reset whenever its last client leaves,
  // which the short connections of the checks here could cause.
  std::vector<std::string> argv = {"Xvfb",     "-displayfd", "3", "-nolisten",   "tcp",
                                   "-noreset", "-screen",    "0", "1280x1024x24"};
  if (!authority.empty()) {
    if (!writeAuthority(authority)) {
      return std::unexpected("cannot write " + authority);
    }
    argv.insert(argv.end(), {"-auth", authority});
  }
  int ready[2] = {-1, -1};
  if (pipe2(ready, O_CLOEXEC) != 0) {
    return std::unexpected("pipe failed");
  }
  StartOptions options;
  options.inheritFd = ready[1];
  auto process = ChildProcess::start(argv, {}, options);
  // The parent must drop its copy of the write end; otherwise an Xvfb that dies early would give
  // no end of file and the loop would wait out the full deadline.
  close(ready[1]);
  if (!process) {
    close(ready[0]);
    return std::unexpected(process.error());
  }
  // Xvfb writes the display number and a line feed once it accepts clients.
  std::string number;
  // One deadline covers the whole number, so bytes trickling in do not extend the wait. Reading
  // '9', '9' and a line feed gives "99" and the display ":99".
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  char c = 0;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd descriptor{ready[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) {
      break;
    }
    const ssize_t count = read(ready[0], &c, 1);
    if (count <= 0 || c == '\n') {
      break;
    }
    number.push_back(c);
  }
  close(ready[0]);
  if (number.empty()) {
    return std::unexpected("Xvfb did not report a display");
  }
  return std::unique_ptr<XvfbServer>(new XvfbServer(std::move(*process), ":" + number));
}

// The nullopt entries keep the desktop session the tests may run in from reaching the clients. An
// authority file passed to start() is not mentioned here either.
EnvironmentChanges XvfbServer::environment() const {
  return {{"DISPLAY", display_},
          {"WAYLAND_DISPLAY", std::nullopt},
          {"XDG_SESSION_TYPE", std::nullopt},
          {"XAUTHORITY", std::nullopt}};
}

std::expected<std::unique_ptr<WindowManager>, std::string> WindowManager::start(const XvfbServer& server,
                                                                                Kind kind) {
  // A fresh home keeps the user's own configuration from changing how the manager behaves. The
  // WindowManager object takes it over, so the directory lasts as long as the manager needs it.
  auto home = std::make_unique<TempDir>();
  if (home->path().empty()) {
    return std::unexpected("no temporary directory");
  }
  EnvironmentChanges environment = server.environment();
  environment.emplace_back("HOME", home->path());
  environment.emplace_back("XDG_CONFIG_HOME", home->path() + "/config");
  environment.emplace_back("XDG_CACHE_HOME", home->path() + "/cache");
  environment.emplace_back("XDG_DATA_HOME", home->path() + "/data");
  environment.emplace_back("XDG_RUNTIME_DIR", home->path());

  const bool openbox = kind == Kind::openbox;
  auto process = ChildProcess::start(
      openbox ? std::vector<std::string>{"openbox", "--sm-disable"} : std::vector<std::string>{"twm"},
      environment);
  if (!process) {
    return std::unexpected(process.error());
  }
  // openbox is ready once it announces itself the EWMH way; twm announces
  // nothing and is ready once it redirects the root window's children.
  const std::string& display = server.display();
  if (!waitUntil([&] { return openbox ? windowManagerReady(display) : redirectHeld(display); })) {
    return std::unexpected(openbox ? "openbox did not start" : "twm did not start");
  }
  return std::unique_ptr<WindowManager>(new WindowManager(std::move(home), std::move(*process)));
}

std::expected<std::unique_ptr<Compositor>, std::string> Compositor::start(const XvfbServer& server) {
  auto process = ChildProcess::start({"xcompmgr"}, server.environment());
  if (!process) {
    return std::unexpected(process.error());
  }
  // The suffix S0 stands for screen 0, the one screen Xvfb is started with.
  if (!waitUntil([&] { return selectionOwned(server.display(), "_NET_WM_CM_S0"); })) {
    return std::unexpected("xcompmgr did not take _NET_WM_CM_S0");
  }
  return std::unique_ptr<Compositor>(new Compositor(std::move(*process)));
}

std::expected<std::unique_ptr<ServerGrab>, std::string> ServerGrab::start(const XvfbServer& server) {
  StartOptions options;
  options.captureStdout = true;
  auto process = ChildProcess::start({PROBE_WINDOW_CLIENT, "--grab-server"}, server.environment(), options);
  if (!process) {
    return std::unexpected(process.error());
  }
  // The client prints this only after XSync, so the server has already processed the grab. A
  // timeout or an early exit compares unequal as well. While the grab holds, requests from other
  // connections wait, including those of the query functions below.
  if (process->readLine(kStartTimeout) != "grabbed") {
    return std::unexpected("the grabbing client did not report its grab");
  }
  return std::unique_ptr<ServerGrab>(new ServerGrab(std::move(*process)));
}

namespace {

// XQueryTree of `window` on a fresh connection: its parent and children.
struct Tree {
  // These defaults remain when the display cannot be opened or the window no longer exists.
  Window root = None;
  Window parent = None;
  std::vector<Window> children;
};

Tree queryTree(const XvfbServer& server, Window window) {
  Tree tree;
  Display* display = XOpenDisplay(server.display().c_str());
  if (display == nullptr) {
    return tree;
  }
  XSetErrorHandler(ignoreXError);
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, window, &tree.root, &tree.parent, &children, &count) != 0 && children != nullptr) {
    tree.children.assign(children, children + count);
    XFree(children);
  }
  XCloseDisplay(display);
  return tree;
}

}  // namespace

// Climbs until the parent is the root. For a client inside a manager's frame, the first pass moves
// to the frame and the second returns it; without a frame the window itself comes back. The root,
// or a window that cannot be queried, has parent None and is returned unchanged.
std::uint32_t topLevelOf(const XvfbServer& server, std::uint32_t window) {
  Window current = window;
  while (true) {
    const Tree tree = queryTree(server, current);
    if (tree.parent == None || tree.parent == tree.root) {
      return static_cast<std::uint32_t>(current);
    }
    current = tree.parent;
  }
}

// Gives the root's id for a top-level window, and 0 for the root itself or a failed query.
std::uint32_t parentOf(const XvfbServer& server, std::uint32_t window) {
  return static_cast<std::uint32_t>(queryTree(server, window).parent);
}

// XQueryTree lists children from bottom to top, so this is the lowest in the stacking order; 0
// means no children or a failed query.
std::uint32_t firstChildOf(const XvfbServer& server, std::uint32_t window) {
  const Tree tree = queryTree(server, window);
  return tree.children.empty() ? 0 : static_cast<std::uint32_t>(tree.children.front());
}

// SIGKILL cannot be caught, so the manager has no chance to tidy up its properties on the root
// window, much as after a crash.
void WindowManager::kill() { process_.stop(SIGKILL); }

std::expected<std::unique_ptr<WindowClient>, std::string> WindowClient::start(
    const XvfbServer& server, const std::vector<std::string>& layouts) {
  return startWith({}, server.environment(), layouts);
}

std::expected<std::unique_ptr<WindowClient>, std::string> WindowClient::startWith(
    const std::vector<std::string>& prefix, const EnvironmentChanges& environment,
    const std::vector<std::string>& layouts) {
  std::vector<std::string> argv = prefix;
  // Under a prefix (another identity) from a copy that identity may run.
  argv.push_back(prefix.empty() ? std::string(PROBE_WINDOW_CLIENT) : reachableProgram(PROBE_WINDOW_CLIENT));
  argv.insert(argv.end(), layouts.begin(), layouts.end());
  StartOptions options;
  options.captureStdout = true;
  auto process = ChildProcess::start(argv, environment, options);
  if (!process) {
    return std::unexpected(process.error());
  }
  // The client prints one window id per layout once every window is mapped.
  std::vector<std::uint32_t> windows;
  // The ids arrive in the order of the layouts, so windows[i] belongs to layouts[i]. The first
  // line takes longest, as the client maps everything before printing. Ids are decimal: "4194305"
  // is window 0x400001. With no layouts, nothing is read and the list is empty.
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    const auto line = process->readLine(kStartTimeout);
    std::uint32_t window = 0;
    if (!line || std::from_chars(line->data(), line->data() + line->size(), window).ec != std::errc{}) {
      return std::unexpected("window client did not report its windows");
    }
    windows.push_back(window);
  }
  return std::unique_ptr<WindowClient>(new WindowClient(std::move(*process), std::move(windows)));
}

// The arguments go to xdotool as separate words without a shell, so they need no quoting.
bool xdotool(const XvfbServer& server, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return run(argv, server.environment(), std::chrono::seconds(20)).status == 0;
}

}  // namespace probes_testing
