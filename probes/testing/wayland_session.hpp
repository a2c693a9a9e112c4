// Real Wayland compositors for the probe tests: headless sway, headless
// weston and KWin on its virtual output (each with Xwayland, KWin with its
// own session bus), each started by the test as an unprivileged identity and
// stopped by process id when the object goes.
//
// sway refuses to run as root, and each compositor's Xwayland admits only
// clients of the compositor's own user. So when the tests run as root (as
// CI does), a throwaway system user is made for the test and removed again,
// and every client and every probe run of that session runs as that user
// (setpriv); a test run by an ordinary user runs everything as that user.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process.hpp"

namespace probes_testing {

class Identity {
 public:
  // As root: a new system user without a home or login shell (useradd),
  // removed in the destructor (userdel). Otherwise the current user.
  static std::expected<std::unique_ptr<Identity>, std::string> create();
  ~Identity();
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  // `argv` run as this identity: behind setpriv when it is another user.
  std::vector<std::string> command(const std::vector<std::string>& argv) const;
  // A temporary directory owned by this identity, mode 0700.
  std::expected<std::unique_ptr<TempDir>, std::string> ownedDirectory() const;

 private:
  Identity(std::string name, uid_t uid, gid_t gid) : name_(std::move(name)), uid_(uid), gid_(gid) {}
  std::string name_;  // empty: the current user, nothing to remove
  uid_t uid_;
  gid_t gid_;
};

// A headless compositor with its runtime directory (XDG_RUNTIME_DIR, HOME).

class WaylandSession {
 public:
  enum class Kind { sway, weston, kwin };
  static std::expected<std::unique_ptr<WaylandSession>, std::string> start(const Identity& identity, Kind kind);

  // Whether KWin's Wayland compositor is installed; the KWin tests skip
  // without it.
  static bool kwinInstalled();

  // What the session hands its applications: XDG_RUNTIME_DIR,
  // WAYLAND_DISPLAY, DISPLAY (its Xwayland), XDG_SESSION_TYPE=wayland,
  // SWAYSOCK on sway; on KWin its session bus and Plasma's
  // XDG_CURRENT_DESKTOP and KDE_FULL_SESSION; no session bus elsewhere.
  EnvironmentChanges environment() const;
  const std::string& runtimeDirectory() const { return runtime_->path(); }
  const std::string& swaySocket() const { return swaySocket_; }

  // `argv` run as the session's user.
  std::vector<std::string> command(const std::vector<std::string>& argv) const { return identity_.command(argv); }

  // Runs a sway command (swaymsg); true on success.
  bool sway(const std::string& command) const;
  // sway's tree as JSON (swaymsg -t get_tree); empty on failure.
  std::string swayTree() const;

  // Runs `body`, the body of a JavaScript function, as a KWin script
  // (loaded through org.kde.kwin.Scripting with gdbus, then unloaded) and
  // returns the JSON of what it returns, as KWin's log shows it; nullopt
  // when the script did not run.
  std::optional<std::string> kwin(const std::string& body) const;

 private:
  WaylandSession(const Identity& identity, std::unique_ptr<TempDir> runtime)
      : identity_(identity), runtime_(std::move(runtime)), process_(ChildProcess::none()) {}
  const Identity& identity_;
  std::unique_ptr<TempDir> runtime_;
  ChildProcess process_;
  std::string waylandDisplay_;
  std::string xDisplay_;
  std::string swaySocket_;
  std::string busAddress_;  // KWin's session bus
  std::string logFile_;
};

// A client of a Wayland session, run as the session's identity: foot, a
// native Wayland terminal (running `cat`, which waits on its terminal).
class NativeClient {
 public:
  static std::expected<std::unique_ptr<NativeClient>, std::string> startFoot(const WaylandSession& session);
  // weston-terminal running `cat`: foot 1.13 dies of a division by zero on
  // an output that reports no physical size, as KWin's virtual one does.
  static std::expected<std::unique_ptr<NativeClient>, std::string> startWestonTerminal(
      const WaylandSession& session);
  pid_t pid() const { return process_.pid(); }

 private:
  explicit NativeClient(ChildProcess process) : process_(std::move(process)) {}
  ChildProcess process_;
};

}  // namespace probes_testing
