// A private X session for the probe tests and benchmarks: an Xvfb server on a
// display number it picks itself (-displayfd, so parallel runs never collide),
// optionally openbox as the EWMH window manager, and client processes that
// open real windows. Everything is stopped by process id when the objects go.
#pragma once

#include <csignal>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "process.hpp"

namespace probes_testing {

// Held while an X server of the tests starts, across all test processes
// (an flock on one file in /tmp), until the server has taken its display
// number. X servers choose the first free number, and their ways of taking
// it differ: Xvfb with -displayfd binds the sockets before it writes the
// lock file, weston writes the lock file first and gives up when the socket
// is bound. Two of them starting side by side could pick the same number.
class XStartLock {
 public:
  XStartLock();
  ~XStartLock();
  XStartLock(const XStartLock&) = delete;
  XStartLock& operator=(const XStartLock&) = delete;

 private:
  int fd_;
};

class XvfbServer {
 public:
  // Without `authority` the server lets every local client in; with it, only
  // clients that present its cookie (written to `authority` as an
  // Xauthority file, for XAUTHORITY).
  static std::expected<std::unique_ptr<XvfbServer>, std::string> start(const std::string& authority = {});
  const std::string& display() const { return display_; }
  // DISPLAY set to this server, Wayland markers removed, no XAUTHORITY.
  EnvironmentChanges environment() const;
  // Stops the server (SIGSTOP) as if it hung, and lets it run on again.
  void freeze() const { process_.signal(SIGSTOP); }
  void thaw() const { process_.signal(SIGCONT); }

 private:
  XvfbServer(ChildProcess process, std::string display)
      : process_(std::move(process)), display_(std::move(display)) {}
  ChildProcess process_;
  std::string display_;
};

// A window manager with its own HOME and configuration directories in a
// temp dir: openbox (EWMH, reparenting) or twm (reparenting, no EWMH).
class WindowManager {
 public:
  enum class Kind { openbox, twm };
  // Starts the manager and waits until it manages the display.
  static std::expected<std::unique_ptr<WindowManager>, std::string> start(const XvfbServer& server,
                                                                          Kind kind = Kind::openbox);
  pid_t pid() const { return process_.pid(); }
  // Kills the window manager (SIGKILL), as if it had crashed.
  void kill();

 private:
  WindowManager(std::unique_ptr<TempDir> home, ChildProcess process)
      : home_(std::move(home)), process_(std::move(process)) {}
  std::unique_ptr<TempDir> home_;
  ChildProcess process_;
};

// xcompmgr, a compositing manager: it owns _NET_WM_CM_S0 while it runs.
class Compositor {
 public:
  static std::expected<std::unique_ptr<Compositor>, std::string> start(const XvfbServer& server);

 private:
  explicit Compositor(ChildProcess process) : process_(std::move(process)) {}
  ChildProcess process_;
};

// A client that holds a server grab: the server answers no other client
// until it lets go (when the object goes).
class ServerGrab {
 public:
  static std::expected<std::unique_ptr<ServerGrab>, std::string> start(const XvfbServer& server);

 private:
  explicit ServerGrab(ChildProcess process) : process_(std::move(process)) {}
  ChildProcess process_;
};

// The top-level window (a child of the root) that holds `window`: the
// window manager's frame, or the window itself when it is not reparented.
std::uint32_t topLevelOf(const XvfbServer& server, std::uint32_t window);

// The parent window of `window`; 0 when it has none.
std::uint32_t parentOf(const XvfbServer& server, std::uint32_t window);

// The first child window of `window`; 0 when it has none.
std::uint32_t firstChildOf(const XvfbServer& server, std::uint32_t window);

// One client process (probe_window_client) with its windows. Each layout is
// KIND[:WIDTHxHEIGHT+X+Y] with KIND one of normal, nested (a normal window
// with a child window inside), dialog, above, below, transparent, dock,
// desktop, unmapped.
class WindowClient {
 public:
  static std::expected<std::unique_ptr<WindowClient>, std::string> start(
      const XvfbServer& server, const std::vector<std::string>& layouts);
  // The same on any X display named by `environment`, the program run
  // behind `prefix` (setpriv, for another user; empty for none).
  static std::expected<std::unique_ptr<WindowClient>, std::string> startWith(
      const std::vector<std::string>& prefix, const EnvironmentChanges& environment,
      const std::vector<std::string>& layouts);
  pid_t pid() const { return process_.pid(); }
  const std::vector<std::uint32_t>& windows() const { return windows_; }

 private:
  WindowClient(ChildProcess process, std::vector<std::uint32_t> windows)
      : process_(std::move(process)), windows_(std::move(windows)) {}
  ChildProcess process_;
  std::vector<std::uint32_t> windows_;
};

// Runs xdotool against the server ("windowactivate --sync", ...); true on success.
bool xdotool(const XvfbServer& server, const std::vector<std::string>& arguments);

// The decimal text of a number, for command lines.
std::string decimal(std::uint64_t value);

}  // namespace probes_testing
