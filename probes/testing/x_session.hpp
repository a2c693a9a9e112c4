// A private X session for the probe tests and benchmarks: an Xvfb server on a
// display number it picks itself (-displayfd, so parallel runs never collide),
// optionally openbox as the EWMH window manager, and client processes that
// open real windows. Everything is stopped by process id when the objects go.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "process.hpp"

namespace probes_testing {

class XvfbServer {
 public:
  static std::expected<std::unique_ptr<XvfbServer>, std::string> start();
  const std::string& display() const { return display_; }
  // DISPLAY set to this server, Wayland markers removed.
  EnvironmentChanges environment() const;

 private:
  XvfbServer(ChildProcess process, std::string display)
      : process_(std::move(process)), display_(std::move(display)) {}
  ChildProcess process_;
  std::string display_;
};

// openbox with its own HOME and configuration directories in a temp dir.
class WindowManager {
 public:
  // Starts openbox and waits until it announces itself on the display.
  static std::expected<std::unique_ptr<WindowManager>, std::string> start(const XvfbServer& server);
  pid_t pid() const { return process_.pid(); }
  // Kills the window manager (SIGKILL), as if it had crashed.
  void kill();

 private:
  WindowManager(std::unique_ptr<TempDir> home, ChildProcess process)
      : home_(std::move(home)), process_(std::move(process)) {}
  std::unique_ptr<TempDir> home_;
  ChildProcess process_;
};

// One client process (probe_window_client) with its windows. Each layout is
// KIND[:WIDTHxHEIGHT+X+Y] with KIND one of normal, dialog, above, below,
// transparent, dock, desktop, unmapped.
class WindowClient {
 public:
  static std::expected<std::unique_ptr<WindowClient>, std::string> start(
      const XvfbServer& server, const std::vector<std::string>& layouts);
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
