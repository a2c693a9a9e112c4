#include "x_session.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <thread>

#ifndef PROBE_WINDOW_CLIENT
#error "PROBE_WINDOW_CLIENT must name the window client program"
#endif

namespace probes_testing {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(20);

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
  const bool ready = wm != None && read(wm) == wm;
  XCloseDisplay(display);
  return ready;
}

}  // namespace

std::string decimal(std::uint64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::expected<std::unique_ptr<XvfbServer>, std::string> XvfbServer::start() {
  int ready[2] = {-1, -1};
  if (pipe2(ready, O_CLOEXEC) != 0) {
    return std::unexpected("pipe failed");
  }
  StartOptions options;
  options.inheritFd = ready[1];
  auto process = ChildProcess::start(
      {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0", "1280x1024x24"}, {},
      options);
  close(ready[1]);
  if (!process) {
    close(ready[0]);
    return std::unexpected(process.error());
  }
  // Xvfb writes the display number and a line feed once it accepts clients.
  std::string number;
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

EnvironmentChanges XvfbServer::environment() const {
  return {{"DISPLAY", display_},
          {"WAYLAND_DISPLAY", std::nullopt},
          {"XDG_SESSION_TYPE", std::nullopt},
          {"XAUTHORITY", std::nullopt}};
}

std::expected<std::unique_ptr<WindowManager>, std::string> WindowManager::start(const XvfbServer& server) {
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

  auto process = ChildProcess::start({"openbox", "--sm-disable"}, environment);
  if (!process) {
    return std::unexpected(process.error());
  }
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (!windowManagerReady(server.display())) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected("openbox did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::unique_ptr<WindowManager>(new WindowManager(std::move(home), std::move(*process)));
}

void WindowManager::kill() { process_.stop(SIGKILL); }

std::expected<std::unique_ptr<WindowClient>, std::string> WindowClient::start(
    const XvfbServer& server, const std::vector<std::string>& layouts) {
  std::vector<std::string> argv{PROBE_WINDOW_CLIENT};
  argv.insert(argv.end(), layouts.begin(), layouts.end());
  StartOptions options;
  options.captureStdout = true;
  auto process = ChildProcess::start(argv, server.environment(), options);
  if (!process) {
    return std::unexpected(process.error());
  }
  // The client prints one window id per layout once every window is mapped.
  std::vector<std::uint32_t> windows;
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

bool xdotool(const XvfbServer& server, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return run(argv, server.environment(), std::chrono::seconds(20)).status == 0;
}

}  // namespace probes_testing
