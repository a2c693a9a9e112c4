#include "wayland_session.hpp"

#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "x_session.hpp"

namespace probes_testing {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(30);
// Throwaway users are named after the test process that made them.
constexpr std::string_view kUserPrefix = "brenvik-test-";

std::string readFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

bool waitUntil(const std::function<bool()>& ready) { return probes_testing::waitUntil(ready, kStartTimeout); }

// The X display whose lock file names `pid` as its server: wlroots and
// weston open the Xwayland sockets themselves and write their own process
// id there, picking the first free number from :0 upwards.
std::string displayLockedBy(pid_t pid) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/tmp", error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(".X") || !name.ends_with("-lock")) {
      continue;
    }
    std::string text = readFile(entry.path().string());
    const auto first = text.find_first_not_of(' ');
    int owner = 0;
    if (first == std::string::npos ||
        std::from_chars(text.data() + first, text.data() + text.size(), owner).ec != std::errc{}) {
      continue;
    }
    if (owner == pid) {
      return ":" + name.substr(2, name.size() - 2 - 5);
    }
  }
  return {};
}


// Users of this kind left behind by a test process that is gone (one that
// died before its destructors ran), by their exact names.
// Ends every process still running as `uid` and waits until none is left
// (zombies aside, which their parent reaps). A compositor killed at the end
// of a test can leave its Xwayland or a panel behind, holding the X display
// the next test's compositor wants.
void endProcessesOf(uid_t uid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    bool left = false;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
      const std::string name = entry.path().filename().string();
      pid_t pid = 0;
      if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc{} || pid <= 0) {
        continue;
      }
      struct stat status {};
      if (stat(entry.path().c_str(), &status) != 0 || status.st_uid != uid) {
        continue;
      }
      std::ifstream procStat(entry.path() / "stat");
      std::string line;
      std::getline(procStat, line);
      const std::size_t state = line.rfind(") ");
      if (state != std::string::npos && state + 2 < line.size() && line[state + 2] == 'Z') {
        continue;
      }
      kill(pid, SIGKILL);
      left = true;
    }
    if (!left) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Removes the X displays' lock files and sockets that processes of `uid`
// left in /tmp when they were ended: a killed compositor does not clean up,
// and under /tmp's sticky bit the next test's compositor, run as another
// user, can neither take nor remove them.
void removeXFilesOf(uid_t uid) {
  for (const std::string folder : {"/tmp", "/tmp/.X11-unix"}) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      const std::string name = entry.path().filename().string();
      const bool lock = folder == "/tmp" && name.starts_with(".X") && name.ends_with("-lock");
      const bool socket = folder != "/tmp" && name.starts_with("X");
      struct stat status {};
      if ((lock || socket) && lstat(entry.path().c_str(), &status) == 0 && status.st_uid == uid) {
        std::filesystem::remove(entry.path(), error);
      }
    }
  }
}

void removeLeftUsers() {
  std::vector<std::string> left;
  setpwent();
  for (const passwd* entry = getpwent(); entry != nullptr; entry = getpwent()) {
    const std::string name = entry->pw_name;
    int creator = 0;
    if (name.starts_with(kUserPrefix) &&
        std::from_chars(name.data() + kUserPrefix.size(), name.data() + name.size(), creator).ec == std::errc{} &&
        creator > 0 && kill(creator, 0) != 0 && errno == ESRCH) {
      left.push_back(name);
    }
  }
  endpwent();
  for (const std::string& name : left) {
    if (const passwd* entry = getpwnam(name.c_str())) {
      endProcessesOf(entry->pw_uid);
      removeXFilesOf(entry->pw_uid);
    }
    run({"userdel", name}, {});
  }
}

// True once the X display's socket accepts connections. weston writes its
// lock file before it binds the sockets; the first connection makes it
// start Xwayland, which the session's clients need anyway.
bool xDisplayListening(const std::string& display) {
  const std::string path = "/tmp/.X11-unix/X" + display.substr(1);
  sockaddr_un address{};
  if (display.size() < 2 || path.size() >= sizeof address.sun_path) {
    return false;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool listening = fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) {
    close(fd);
  }
  return listening;
}

}  // namespace

std::expected<std::unique_ptr<Identity>, std::string> Identity::create() {
  if (geteuid() != 0) {
    return std::unique_ptr<Identity>(new Identity({}, geteuid(), getegid()));
  }
  removeLeftUsers();
  const std::string name = std::string(kUserPrefix) + std::to_string(getpid());
  // useradd takes a lock on /etc/passwd; a test running beside this one may
  // hold it for a moment.
  bool made = false;
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (!made && std::chrono::steady_clock::now() < deadline) {
    made = run({"useradd", "--system", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin", name},
               {})
               .status == 0;
    if (!made) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  const passwd* entry = made ? getpwnam(name.c_str()) : nullptr;
  if (entry == nullptr) {
    return std::unexpected("useradd " + name + " failed");
  }
  return std::unique_ptr<Identity>(new Identity(name, entry->pw_uid, entry->pw_gid));
}

Identity::~Identity() {
  if (name_.empty()) {
    return;
  }
  endProcessesOf(uid_);
  removeXFilesOf(uid_);
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (run({"userdel", name_}, {}).status != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

std::vector<std::string> Identity::command(const std::vector<std::string>& argv) const {
  if (name_.empty()) {
    return argv;
  }
  // From the root folder: the test's own working directory may lie in a
  // folder the identity cannot enter (a checkout under a home folder), and
  // foot, among others, gives up without a working directory it can use.
  std::vector<std::string> wrapped = {"setpriv", "--reuid=" + std::to_string(uid_),
                                      "--regid=" + std::to_string(gid_), "--clear-groups", "--",
                                      "env", "--chdir=/"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

std::expected<std::unique_ptr<TempDir>, std::string> Identity::ownedDirectory() const {
  auto directory = std::make_unique<TempDir>();
  if (directory->path().empty() || chown(directory->path().c_str(), uid_, gid_) != 0 ||
      chmod(directory->path().c_str(), 0700) != 0) {
    return std::unexpected("cannot make a directory for the session's user");
  }
  return directory;
}

std::expected<std::unique_ptr<WaylandSession>, std::string> WaylandSession::start(const Identity& identity,
                                                                                  Kind kind) {
  auto runtime = identity.ownedDirectory();
  if (!runtime) {
    return std::unexpected(runtime.error());
  }
  std::unique_ptr<WaylandSession> session(new WaylandSession(identity, std::move(*runtime)));
  const std::string& dir = session->runtimeDirectory();
  EnvironmentChanges environment = {
      {"HOME", dir},
      {"XDG_RUNTIME_DIR", dir},
      {"XDG_CONFIG_HOME", dir + "/config"},
      {"XDG_CACHE_HOME", dir + "/cache"},
      {"DISPLAY", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"SWAYSOCK", std::nullopt},
      {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
      {"XDG_SESSION_TYPE", std::nullopt},
      {"XDG_CURRENT_DESKTOP", std::nullopt},
      // No GPU and no input devices here: the software renderer, no seat devices.
      {"WLR_BACKENDS", "headless"},
      {"WLR_RENDERER", "pixman"},
      {"WLR_LIBINPUT_NO_DEVICES", "1"},
  };
  std::vector<std::string> argv;
  if (kind == Kind::sway) {
    // Once sway runs, its first `exec` writes down what it hands its clients.
    const std::string config = dir + "/sway.config";
    std::ofstream(config) << "output HEADLESS-1 resolution 1280x800 position 0,0\n"
                             "xwayland enable\n"
                             "focus_on_window_activation focus\n"
                             "exec sh -c 'echo \"$WAYLAND_DISPLAY $DISPLAY $SWAYSOCK\" > \"$XDG_RUNTIME_DIR/ready.tmp\" && "
                             "mv \"$XDG_RUNTIME_DIR/ready.tmp\" \"$XDG_RUNTIME_DIR/ready\"'\n";
    if (chown(config.c_str(), identity.uid(), identity.gid()) != 0) {
      return std::unexpected("cannot hand the sway configuration over");
    }
    argv = identity.command({"sway", "--config", config});
  } else if (kind == Kind::kwin) {
    // KWin starts its arguments as applications once Wayland and Xwayland
    // run; the first one writes down what KWin hands its clients.
    session->waylandDisplay_ = "wayland-brenvik";
    const std::string ready = dir + "/ready.sh";
    std::ofstream(ready) << "#!/bin/sh\n"
                            "echo \"$DISPLAY $DBUS_SESSION_BUS_ADDRESS\" > \"$XDG_RUNTIME_DIR/ready.tmp\" && "
                            "mv \"$XDG_RUNTIME_DIR/ready.tmp\" \"$XDG_RUNTIME_DIR/ready\"\n";
    if (chown(ready.c_str(), identity.uid(), identity.gid()) != 0 || chmod(ready.c_str(), 0755) != 0) {
      return std::unexpected("cannot hand the start script over");
    }
    // Debian's kwin_wayland carries the file capability CAP_SYS_RESOURCE,
    // which a container without it cannot exec; a plain copy (the capability
    // is an extended attribute, which copying leaves behind) runs as any
    // other program. KWin's Xwayland needs the X socket folder, which only
    // root may make.
    if (geteuid() == 0 && !std::filesystem::exists("/tmp/.X11-unix") && mkdir("/tmp/.X11-unix", 01777) == 0) {
      chmod("/tmp/.X11-unix", 01777);
    }
    argv = identity.command({"dbus-run-session", "--", reachableProgram("/usr/bin/kwin_wayland"), "--virtual",
                             "--xwayland", "--no-lockscreen", "--no-global-shortcuts", "--no-kactivities",
                             "--width", "1280", "--height", "800", "--socket", session->waylandDisplay_, ready});
  } else {
    session->waylandDisplay_ = "wayland-brenvik";
    argv = identity.command({"weston", "--backend=headless-backend.so", "--xwayland", "--idle-time=0",
                             "--socket=" + session->waylandDisplay_, "--shell=desktop-shell.so"});
  }
  // The compositor's log stays beside it, for the message when it fails.
  StartOptions options;
  options.stderrFile = dir + "/compositor.log";
  session->logFile_ = options.stderrFile;
  const auto failed = [&](const std::string& what) {
    const std::string log = readFile(options.stderrFile);
    return std::unexpected(what + "; its log ends:\n" + log.substr(log.size() > 3000 ? log.size() - 3000 : 0));
  };
  // weston gives up when the socket of the display number it locked is
  // still bound, so it gets a few tries; wlroots moves on to the next
  // number by itself. Each start holds the X start lock (x_session.hpp)
  // until the compositor has bound its Xwayland display. The socket may be
  // held a while by the Xwayland of a compositor another test has just
  // stopped (its lock file already gone): later tries wait longer first.
  constexpr int kTries = 8;
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    if (attempt > 1) std::this_thread::sleep_for(std::chrono::milliseconds(300 * (attempt - 1)));
    const XStartLock startLock;
    auto process = ChildProcess::start(argv, environment, options);
    if (!process) {
      return std::unexpected(process.error());
    }
    session->process_ = std::move(*process);
    const pid_t pid = session->process_.pid();
    bool ended = false;
    if (kind == Kind::kwin) {
      const std::string ready = dir + "/ready";
      if (!waitUntil([&] { return std::filesystem::exists(ready) || (ended = session->process_.exited()); })) {
        return failed("KWin did not start");
      }
      if (!ended) {
        std::istringstream fields(readFile(ready));
        fields >> session->xDisplay_ >> session->busAddress_;
        if (session->busAddress_.empty()) {
          return failed("KWin did not hand out its displays");
        }
        return session;
      }
    } else if (kind == Kind::sway) {
      const std::string ready = dir + "/ready";
      if (!waitUntil([&] { return std::filesystem::exists(ready) || (ended = session->process_.exited()); })) {
        return failed("sway did not start");
      }
      if (!ended) {
        std::istringstream fields(readFile(ready));
        fields >> session->waylandDisplay_ >> session->xDisplay_ >> session->swaySocket_;
        if (session->swaySocket_.empty()) {
          return failed("sway did not hand out its displays");
        }
        return session;
      }
    } else {
      const std::string socket = dir + "/" + session->waylandDisplay_;
      if (!waitUntil([&] {
            session->xDisplay_ = displayLockedBy(pid);
            return (std::filesystem::exists(socket) && !session->xDisplay_.empty() &&
                    xDisplayListening(session->xDisplay_)) ||
                   (ended = session->process_.exited());
          })) {
        return failed("weston did not start with Xwayland");
      }
      if (!ended) {
        return session;
      }
    }
  }
  return failed("the compositor ended at every one of its starts");
}

bool WaylandSession::kwinInstalled() { return access("/usr/bin/kwin_wayland", F_OK) == 0; }

EnvironmentChanges WaylandSession::environment() const {
  const auto setIf = [](bool set, const std::string& value) {
    return set ? std::optional<std::string>(value) : std::nullopt;
  };
  const bool kwin = !busAddress_.empty();
  return {{"XDG_RUNTIME_DIR", runtime_->path()},
          {"HOME", runtime_->path()},
          {"WAYLAND_DISPLAY", waylandDisplay_},
          {"DISPLAY", xDisplay_},
          {"XDG_SESSION_TYPE", "wayland"},
          {"XAUTHORITY", std::nullopt},
          {"DBUS_SESSION_BUS_ADDRESS", setIf(kwin, busAddress_)},
          {"XDG_CURRENT_DESKTOP", setIf(kwin, "KDE")},
          {"KDE_FULL_SESSION", setIf(kwin, "true")},
          {"SWAYSOCK", setIf(!swaySocket_.empty(), swaySocket_)}};
}

std::optional<std::string> WaylandSession::kwin(const std::string& body) const {
  static int counter = 0;
  const std::string name = "brenvik-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
  const std::string script = runtime_->path() + "/" + name + ".js";
  // print() lands in KWin's log as "js: " and the text.
  std::ofstream(script) << "print(\"" << name << " \" + JSON.stringify((function () {\n"
                        << body << "\n})()));\n";
  if (chmod(script.c_str(), 0644) != 0) {
    return std::nullopt;
  }
  const auto scripting = [&](const std::vector<std::string>& call) {
    std::vector<std::string> argv = {"gdbus", "call", "--session", "--dest", "org.kde.KWin"};
    argv.insert(argv.end(), call.begin(), call.end());
    return run(command(argv), environment(), std::chrono::seconds(10));
  };
  const RunResult loaded =
      scripting({"--object-path", "/Scripting", "--method", "org.kde.kwin.Scripting.loadScript", script, name});
  int id = -1;
  const auto digits = loaded.out.find_first_of("-0123456789");
  if (loaded.status != 0 || digits == std::string::npos ||
      std::from_chars(loaded.out.data() + digits, loaded.out.data() + loaded.out.size(), id).ec != std::errc{} ||
      id < 0) {
    return std::nullopt;
  }
  const bool ran =
      scripting({"--object-path", "/" + std::to_string(id), "--method", "org.kde.kwin.Script.run"}).status == 0;
  std::optional<std::string> value;
  const std::string marker = "js: " + name + " ";
  if (ran) {
    waitUntil([&] {
      std::istringstream log(readFile(logFile_));
      for (std::string line; std::getline(log, line);) {
        if (line.starts_with(marker)) {
          value = line.substr(marker.size());
          return true;
        }
      }
      return false;
    });
  }
  scripting({"--object-path", "/Scripting", "--method", "org.kde.kwin.Scripting.unloadScript", name});
  std::filesystem::remove(script);
  return value;
}

bool WaylandSession::sway(const std::string& command) const {
  return run({"swaymsg", "--socket", swaySocket_, command}, {}, std::chrono::seconds(20)).status == 0;
}

std::string WaylandSession::swayTree() const {
  const RunResult result = run({"swaymsg", "--socket", swaySocket_, "--raw", "-t", "get_tree"}, {});
  return result.status == 0 ? result.out : std::string();
}

std::expected<std::unique_ptr<NativeClient>, std::string> NativeClient::startFoot(const WaylandSession& session) {
  EnvironmentChanges environment = session.environment();
  environment.emplace_back("DISPLAY", std::nullopt);  // foot is a native Wayland client only
  auto process = ChildProcess::start(session.command({"foot", "--", "cat"}), environment);
  if (!process) {
    return std::unexpected(process.error());
  }
  return std::unique_ptr<NativeClient>(new NativeClient(std::move(*process)));
}

std::expected<std::unique_ptr<NativeClient>, std::string> NativeClient::startWestonTerminal(
    const WaylandSession& session) {
  EnvironmentChanges environment = session.environment();
  environment.emplace_back("DISPLAY", std::nullopt);
  auto process = ChildProcess::start(session.command({"weston-terminal", "--shell=/bin/cat"}), environment);
  if (!process) {
    return std::unexpected(process.error());
  }
  return std::unique_ptr<NativeClient>(new NativeClient(std::move(*process)));
}

}  // namespace probes_testing
