// brenvik-window-presence on real Wayland compositors: headless sway with
// Xwayland, a native Wayland client (foot) and X11 clients, headless
// weston with Xwayland, and KWin on its virtual output with Xwayland, its
// session bus, a native client (weston-terminal) and X11 clients. Each compositor runs as a throwaway user
// (wayland_session.hpp); the clients and every probe run are that user's,
// as in a desktop session.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cctype>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process.hpp"
#include "sway_tree.hpp"
#include "wayland_session.hpp"
#include "x_session.hpp"

namespace {

using probes_testing::decimal;
using probes_testing::EnvironmentChanges;
using probes_testing::Identity;
using probes_testing::NativeClient;
using probes_testing::RunResult;
using probes_testing::WaylandSession;
using probes_testing::WindowClient;

// What a probe run gave: "visible", "away", or "status N" (with nothing on
// standard output), so that one table column holds every answer.
std::string answerOf(const RunResult& result) {
  if (result.status == 0 && (result.out == "visible\n" || result.out == "away\n") && result.err.empty()) {
    return result.out.substr(0, result.out.size() - 1);
  }
  return "status " + std::to_string(result.status) + " out [" + result.out + "] err [" + result.err + "]";
}

class CompositorTest : public ::testing::Test {
 protected:
  void startSession(WaylandSession::Kind kind) {
    auto identity = Identity::create();
    ASSERT_TRUE(identity) << identity.error();
    identity_ = std::move(*identity);
    auto session = WaylandSession::start(*identity_, kind);
    ASSERT_TRUE(session) << session.error();
    session_ = std::move(*session);
  }

  std::unique_ptr<WindowClient> xClient(const std::vector<std::string>& layouts) {
    auto started = WindowClient::startWith(session_->command({}), session_->environment(), layouts);
    EXPECT_TRUE(started) << started.error();
    return started ? std::move(*started) : nullptr;
  }

  std::unique_ptr<NativeClient> foot() {
    auto started = NativeClient::startFoot(*session_);
    EXPECT_TRUE(started) << started.error();
    return started ? std::move(*started) : nullptr;
  }

  RunResult probe(pid_t pid, std::uint64_t window, const EnvironmentChanges& extra = {}) {
    EnvironmentChanges environment = session_->environment();
    environment.insert(environment.end(), extra.begin(), extra.end());
    return probes_testing::run(
        session_->command({probes_testing::reachableProgram(WINDOW_PRESENCE_BINARY),
                           decimal(static_cast<std::uint64_t>(pid)), decimal(window)}),
        environment);
  }

  std::string answer(pid_t pid, std::uint64_t window, const EnvironmentChanges& extra = {}) {
    return answerOf(probe(pid, window, extra));
  }

  struct Asked {
    const char* scenario;
    pid_t pid;
    std::uint64_t window;
    const char* expected;
  };
  void expectAnswers(const std::vector<Asked>& cases, const EnvironmentChanges& extra = {}) {
    for (const Asked& c : cases) {
      EXPECT_EQ(answer(c.pid, c.window, extra), c.expected) << c.scenario;
    }
  }

  // Declared first, so that it goes last: the compositor runs as it.
  std::unique_ptr<Identity> identity_;
  std::unique_ptr<WaylandSession> session_;
};

class UnderSway : public CompositorTest {
 protected:
  void SetUp() override { startSession(WaylandSession::Kind::sway); }

  // sway's container id of the view of `pid` (with X11 window `window`,
  // when given), waiting until sway maps it; 0 when it never does.
  std::int64_t containerOf(pid_t pid, std::optional<std::uint32_t> window = std::nullopt) {
    for (int attempt = 0; attempt < 250; ++attempt) {
      if (const auto views = presence::parseSwayTree(session_->swayTree())) {
        for (const presence::SwayView& view : *views) {
          if (view.pid == pid && (!window || view.xWindow == window)) {
            return view.id;
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "no view of process " << pid;
    return 0;
  }

  // foot, and two X11 applications with one window each, the last one
  // focused, with their container ids.
  struct ThreeApplications {
    std::unique_ptr<NativeClient> terminal;
    std::unique_ptr<WindowClient> mine;
    std::unique_ptr<WindowClient> other;
    std::uint32_t myWindow = 0;
    std::int64_t footView = 0;
    std::int64_t myView = 0;
    std::int64_t otherView = 0;
  };
  void startThreeApplications(ThreeApplications& apps) {
    apps.terminal = foot();
    apps.mine = xClient({"normal:300x200+0+0"});
    apps.other = xClient({"normal:300x200+0+0"});
    ASSERT_TRUE(apps.terminal && apps.mine && apps.other);
    apps.myWindow = apps.mine->windows()[0];
    apps.footView = containerOf(apps.terminal->pid());
    apps.myView = containerOf(apps.mine->pid(), apps.myWindow);
    apps.otherView = containerOf(apps.other->pid(), apps.other->windows()[0]);
  }

  void sway(const std::string& command) { ASSERT_TRUE(session_->sway(command)) << command; }
  void focus(std::int64_t container) { sway("[con_id=" + std::to_string(container) + "] focus"); }

};

TEST_F(UnderSway, TheFocusedApplicationDecides) {
  ThreeApplications apps;
  ASSERT_NO_FATAL_FAILURE(startThreeApplications(apps));
  auto& [terminal, mine, other, myWindow, footView, myView, otherView] = apps;

  focus(myView);
  expectAnswers({
      {"own X11 window in front", mine->pid(), myWindow, "visible"},
      {"own X11 window in front, asked by its container id", mine->pid(), static_cast<std::uint64_t>(myView),
       "visible"},
      {"an X11 window in front, asking about a native window", terminal->pid(),
       static_cast<std::uint64_t>(footView), "away"},
  });
  focus(otherView);
  expectAnswers({{"another X11 application in front", mine->pid(), myWindow, "away"}});
  focus(footView);
  expectAnswers({
      {"a native window in front, asking about an X11 window", mine->pid(), myWindow, "away"},
      {"own native window in front", terminal->pid(), static_cast<std::uint64_t>(footView), "visible"},
      {"a window of another process", other->pid(), myWindow, "away"},
      {"a window that does not exist", terminal->pid(), 0x7FFFFFFF, "away"},
  });
}

TEST_F(UnderSway, WindowsSwayHidesAreAwayWhoeverIsInFront) {
  auto terminal = foot();
  auto mine = xClient({"normal:300x200+0+0", "normal:300x200+0+0"});
  ASSERT_TRUE(terminal && mine);
  const std::uint32_t hidden = mine->windows()[0];
  const std::uint32_t shown = mine->windows()[1];
  const std::int64_t footView = containerOf(terminal->pid());
  const std::int64_t hiddenView = containerOf(mine->pid(), hidden);
  const std::int64_t shownView = containerOf(mine->pid(), shown);

  // X still sees the hidden window mapped at on-screen coordinates.
  sway("[con_id=" + std::to_string(hiddenView) + "] move to workspace 2");
  focus(shownView);
  expectAnswers({
      {"hidden workspace, same process in front", mine->pid(), hidden, "away"},
      {"the process's shown window", mine->pid(), shown, "visible"},
  });
  focus(footView);
  expectAnswers({{"hidden workspace, native window in front", mine->pid(), hidden, "away"}});
  sway("workspace 3");
  expectAnswers({
      {"hidden workspace, an empty workspace shown", mine->pid(), hidden, "away"},
      {"all on a hidden workspace, nothing focused", mine->pid(), shown, "away"},
  });

  sway("workspace 1");
  sway("[con_id=" + std::to_string(hiddenView) + "] move scratchpad");
  focus(shownView);
  expectAnswers({
      {"scratchpad, same process in front", mine->pid(), hidden, "away"},
      {"the process's shown window beside the scratchpad", mine->pid(), shown, "visible"},
  });
  focus(footView);
  expectAnswers({{"scratchpad, native window in front", mine->pid(), hidden, "away"}});

  // Tabs: the focused tab is shown, the others are behind it.
  sway("layout tabbed");
  focus(footView);
  expectAnswers({{"background tab behind a native tab", mine->pid(), shown, "away"}});
  sway("[con_id=" + std::to_string(hiddenView) + "] scratchpad show");
  sway("[con_id=" + std::to_string(hiddenView) + "] floating disable");
  focus(hiddenView);
  expectAnswers({
      {"background tab behind a tab of the same process", mine->pid(), shown, "away"},
      {"the tab in front", mine->pid(), hidden, "visible"},
  });
}

TEST_F(UnderSway, WithoutItsSocketXwaylandAnswersOnlyForAnActiveX11Window) {
  ThreeApplications apps;
  ASSERT_NO_FATAL_FAILURE(startThreeApplications(apps));
  auto& [terminal, mine, other, myWindow, footView, myView, otherView] = apps;
  // A socket that accepts and never answers, as a hung sway would.
  const std::string silent = session_->runtimeDirectory() + "/silent.sock";
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, silent.c_str(), silent.size() + 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  ASSERT_EQ(chmod(silent.c_str(), 0777), 0);  // the session's user connects to it
  // The probe as started without SWAYSOCK, or with a socket that is gone:
  // only what Xwayland shows.
  const std::vector<EnvironmentChanges> withoutSway = {
      {{"SWAYSOCK", std::nullopt}},
      {{"SWAYSOCK", session_->runtimeDirectory() + "/no-such.sock"}},
  };
  for (const EnvironmentChanges& environment : withoutSway) {
    const std::string shown = environment[0].second.value_or("unset");
    focus(myView);
    expectAnswers({{"own X11 window active", mine->pid(), myWindow, "visible"}}, environment);
    focus(otherView);
    expectAnswers({{"another X11 window active", mine->pid(), myWindow, "away"}}, environment);
    focus(footView);
    // A native window has the focus: Xwayland's active window is 0.
    const RunResult unknown = probe(mine->pid(), myWindow, environment);
    EXPECT_EQ(unknown.status, 1) << shown;
    EXPECT_EQ(unknown.out, "") << shown;
    EXPECT_EQ(unknown.err, "") << shown;
    // A native window has no X11 id at all.
    EXPECT_EQ(probe(terminal->pid(), static_cast<std::uint64_t>(footView), environment).status, 1) << shown;
  }
  // A silent socket costs the probe its time limit, then X answers.
  focus(otherView);
  expectAnswers({{"another X11 window active, sway silent", mine->pid(), myWindow, "away"}},
                {{"SWAYSOCK", silent}});
  close(listener);
}

class UnderWeston : public CompositorTest {
 protected:
  void SetUp() override { startSession(WaylandSession::Kind::weston); }
};

TEST_F(UnderWeston, NoSourceCanTellWithoutAnActiveX11Window) {
  // weston has no IPC and no window list for clients; its headless backend
  // has no seat, so nothing ever holds the focus and Xwayland shows no
  // active window.
  auto mine = xClient({"normal:300x200+0+0"});
  ASSERT_TRUE(mine);
  for (const std::uint64_t window : {static_cast<std::uint64_t>(mine->windows()[0]), std::uint64_t{0x7FFFFFFF}}) {
    const RunResult result = probe(mine->pid(), window);
    EXPECT_EQ(result.status, 1) << window;
    EXPECT_EQ(result.out, "") << window;
    EXPECT_EQ(result.err, "") << window;
  }
}

class UnderKWin : public CompositorTest {
 protected:
  void SetUp() override {
    if (!WaylandSession::kwinInstalled()) {
      GTEST_SKIP() << "kwin_wayland is not installed (Debian package kwin-wayland): Plasma's compositor "
                      "cannot be tested here";
    }
    startSession(WaylandSession::Kind::kwin);
  }

  // The body of a JavaScript function run in KWin; its result as JSON.
  std::string kwin(const std::string& body) {
    const auto value = session_->kwin(body);
    EXPECT_TRUE(value) << body;
    return value.value_or("");
  }

  // A JavaScript test on a window `c` of KWin's list.
  static std::string xWindow(std::uint32_t id) { return "c.windowId == " + std::to_string(id); }
  static std::string process(pid_t pid) { return "c.pid == " + std::to_string(pid); }

  // Runs `statement` on every window that passes `test`.
  void onWindows(const std::string& test, const std::string& statement) {
    kwin("workspace.clientList().forEach(function (c) { if (" + test + ") { " + statement + " } }); return 0;");
  }

  // Waits until KWin lists a window that passes `test`.
  void waitForWindow(const std::string& test) {
    const std::string count =
        "return workspace.clientList().filter(function (c) { return " + test + "; }).length;";
    const bool listed = probes_testing::waitUntil([&] { return kwin(count) == "1"; }, std::chrono::seconds(20));
    ASSERT_TRUE(listed) << "KWin never listed a window with " << test;
  }

  void activate(const std::string& test) { onWindows(test, "workspace.activeClient = c;"); }

};

TEST_F(UnderKWin, TheActiveApplicationDecides) {
  auto terminal = NativeClient::startWestonTerminal(*session_);
  ASSERT_TRUE(terminal) << terminal.error();
  auto mine = xClient({"normal:300x200+0+0", "normal:300x200+400+0"});
  auto other = xClient({"normal:300x200+0+300"});
  ASSERT_TRUE(mine && other);
  const std::uint32_t myWindow = mine->windows()[0];
  const std::uint32_t mySecond = mine->windows()[1];
  const std::uint32_t otherWindow = other->windows()[0];
  const pid_t native = (*terminal)->pid();
  ASSERT_NO_FATAL_FAILURE(waitForWindow(process(native)));
  for (const std::uint32_t window : {myWindow, mySecond, otherWindow}) {
    ASSERT_NO_FATAL_FAILURE(waitForWindow(xWindow(window)));
  }

  activate(xWindow(myWindow));
  expectAnswers({
      {"own X11 window active", mine->pid(), myWindow, "visible"},
      {"own other X11 window, same process active", mine->pid(), mySecond, "visible"},
      {"another process's window asked with its id", other->pid(), otherWindow, "away"},
      {"a window of another process asked as the process's", mine->pid(), otherWindow, "away"},
      {"a window that does not exist", mine->pid(), 0x7FFFFFFF, "away"},
  });
  // A native window has no number a client could know.
  const RunResult nativeAsked = probe(native, 0x7FFFFFFF);
  EXPECT_EQ(nativeAsked.status, 1);
  EXPECT_EQ(nativeAsked.out, "");
  EXPECT_EQ(nativeAsked.err, "");

  activate(xWindow(otherWindow));
  expectAnswers({{"another X11 application active", mine->pid(), myWindow, "away"},
                 {"the other application's own window", other->pid(), otherWindow, "visible"}});
  // Xwayland shows no active window while a native one is active; KWin knows.
  activate(process(native));
  expectAnswers({{"a native window active, asking about an X11 window", mine->pid(), myWindow, "away"}});
  const RunResult withoutBus = probe(mine->pid(), myWindow, {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
  EXPECT_EQ(withoutBus.status, 1) << "without the bus only Xwayland is left, which cannot tell";
  EXPECT_EQ(withoutBus.out, "");
}

TEST_F(UnderKWin, MinimisedWindowsAndOtherDesktopsAreAway) {
  auto mine = xClient({"normal:300x200+0+0", "normal:300x200+400+0"});
  ASSERT_TRUE(mine);
  const std::uint32_t first = mine->windows()[0];
  const std::uint32_t second = mine->windows()[1];
  ASSERT_NO_FATAL_FAILURE(waitForWindow(xWindow(first)));
  ASSERT_NO_FATAL_FAILURE(waitForWindow(xWindow(second)));

  activate(xWindow(second));
  onWindows(xWindow(first), "c.minimized = true;");
  expectAnswers({
      {"minimised, same process active", mine->pid(), first, "away"},
      {"the process's window beside the minimised one", mine->pid(), second, "visible"},
  });
  onWindows(xWindow(second), "c.minimized = true;");
  expectAnswers({{"all minimised, nothing active", mine->pid(), second, "away"}});

  onWindows(xWindow(first), "c.minimized = false;");
  onWindows(xWindow(second), "c.minimized = false;");
  ASSERT_EQ(kwin("workspace.desktops = 2; return workspace.desktops;"), "2");
  onWindows(xWindow(first), "c.desktop = 2;");
  activate(xWindow(second));
  expectAnswers({
      {"on another desktop, same process active", mine->pid(), first, "away"},
      {"on the current desktop", mine->pid(), second, "visible"},
  });
  ASSERT_EQ(kwin("workspace.currentDesktop = 2; return workspace.currentDesktop;"), "2");
  activate(xWindow(first));
  expectAnswers({
      {"its desktop shown", mine->pid(), first, "visible"},
      {"left on the desktop no longer shown", mine->pid(), second, "away"},
  });
  onWindows(xWindow(second), "c.onAllDesktops = true;");
  expectAnswers({{"on all desktops", mine->pid(), second, "visible"}});
}

TEST_F(UnderKWin, ToolkitWindowInsideTheClientNamesTheClient) {
  auto mine = xClient({"normal:300x200+0+0"});
  ASSERT_TRUE(mine);
  const std::uint32_t myWindow = mine->windows()[0];
  // Tk hands out the id of its own window inside the client window KWin
  // manages (`winfo id .`); that is the id an application built on Tk knows.
  const std::string script = session_->runtimeDirectory() + "/app.tcl";
  std::ofstream(script) << "wm geometry . 300x200+600+300\nupdate\nputs [winfo id .]\nflush stdout\n";
  ASSERT_EQ(chmod(script.c_str(), 0644), 0);
  probes_testing::StartOptions options;
  options.captureStdout = true;
  auto tk = probes_testing::ChildProcess::start(session_->command({"wish", script}), session_->environment(), options);
  ASSERT_TRUE(tk) << tk.error();
  const auto line = tk->readLine(std::chrono::seconds(20));
  ASSERT_TRUE(line && line->starts_with("0x")) << "wish did not report its window";
  const std::uint64_t inner = std::stoull(line->substr(2), nullptr, 16);
  const std::string tkWindow = "c.windowId && c.windowId != " + std::to_string(myWindow);
  ASSERT_NO_FATAL_FAILURE(waitForWindow(xWindow(myWindow)));
  ASSERT_NO_FATAL_FAILURE(waitForWindow(tkWindow));
  ASSERT_NE(kwin("return workspace.clientList().filter(function (c) { return " + tkWindow +
                 "; })[0].windowId;"),
            std::to_string(inner))
      << "KWin manages Tk's wrapper, not the window Tk hands out";

  activate(xWindow(myWindow));
  expectAnswers({{"Tk's id, another application active", tk->pid(), inner, "away"},
                 {"the other application's window", mine->pid(), myWindow, "visible"}});
  activate(tkWindow);
  expectAnswers({{"Tk's id, Tk active", tk->pid(), inner, "visible"},
                 {"the other application's window", mine->pid(), myWindow, "away"},
                 {"Tk's id names Tk's window only for Tk's process", mine->pid(), inner, "away"}});
}

TEST_F(UnderKWin, TheScriptLeavesNothingBehind) {
  auto mine = xClient({"normal:300x200+0+0"});
  ASSERT_TRUE(mine);
  ASSERT_NO_FATAL_FAILURE(waitForWindow(xWindow(mine->windows()[0])));
  activate(xWindow(mine->windows()[0]));
  // Several runs side by side: each loads its own script and gets its own report.
  std::vector<std::thread> runs;
  std::vector<std::string> answers(4);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    runs.emplace_back([&, i] { answers[i] = answer(mine->pid(), mine->windows()[0]); });
  }
  for (std::thread& run : runs) {
    run.join();
  }
  for (const std::string& given : answers) {
    EXPECT_EQ(given, "visible");
  }
  // No script file or folder is left in the runtime folder, and KWin has
  // no script loaded any more: it exports each script it holds as a
  // numbered object ("/0", "/1", ...).
  for (const auto& entry : std::filesystem::directory_iterator(session_->runtimeDirectory())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("brenvik-presence-")) << entry.path();
  }
  // KWin drops an unloaded script's object a moment after it answers.
  std::string loaded;
  const bool unloaded = probes_testing::waitUntil(
      [&] {
        const RunResult objects = probes_testing::run(
            session_->command({"gdbus", "introspect", "--session", "--dest", "org.kde.KWin", "--object-path", "/"}),
            session_->environment());
        loaded = objects.status == 0 ? std::string() : "introspection failed: " + objects.err;
        std::istringstream lines(objects.out);
        for (std::string line; std::getline(lines, line);) {
          const auto name = line.find("node ");
          if (name != std::string::npos && name + 5 < line.size() &&
              std::isdigit(static_cast<unsigned char>(line[name + 5]))) {
            loaded = line;
          }
        }
        return loaded.empty();
      },
      std::chrono::seconds(5));
  EXPECT_TRUE(unloaded) << "a script is still loaded: " << loaded;
}

TEST_F(UnderKWin, AStoppedKWinCostsTheTimeLimitThenXwaylandAnswers) {
  auto mine = xClient({"normal:300x200+0+0"});
  ASSERT_TRUE(mine);
  const std::uint32_t window = mine->windows()[0];
  ASSERT_NO_FATAL_FAILURE(waitForWindow(xWindow(window)));
  activate(xWindow(window));
  const RunResult owner = probes_testing::run(
      session_->command({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                         "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                         "org.kde.KWin"}),
      session_->environment());
  // gdbus prints "(uint32 1234,)".
  const auto number = owner.out.find("uint32 ");
  ASSERT_NE(number, std::string::npos) << owner.out << owner.err;
  const pid_t kwinPid = std::stoi(owner.out.substr(number + 7));
  struct stat process {};
  ASSERT_EQ(stat(("/proc/" + std::to_string(kwinPid)).c_str(), &process), 0);
  ASSERT_EQ(process.st_uid, identity_->uid()) << "process " << kwinPid << " is not the session's KWin";
  // The bus still takes the probe's calls; KWin answers none of them.
  ASSERT_EQ(kill(kwinPid, SIGSTOP), 0);
  const RunResult stopped = probe(mine->pid(), window);
  kill(kwinPid, SIGCONT);
  // Xwayland still names the process's window as the active one.
  EXPECT_EQ(answerOf(stopped), "visible");
  EXPECT_EQ(answer(mine->pid(), window), "visible");
}

}  // namespace
