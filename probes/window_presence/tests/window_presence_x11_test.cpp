// brenvik-window-presence end to end: the built program against a private
// Xvfb server, under openbox (EWMH, reparenting), twm (reparenting, no EWMH)
// or no window manager, with and without xcompmgr, and real client windows
// owned by separate processes; and against a server that stops answering.
#include <gtest/gtest.h>

#include <charconv>
#include <functional>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process.hpp"
#include "x_session.hpp"

namespace {

using probes_testing::ChildProcess;
using probes_testing::Compositor;
using probes_testing::decimal;
using probes_testing::EnvironmentChanges;
using probes_testing::RunResult;
using probes_testing::StartOptions;
using probes_testing::ServerGrab;
using probes_testing::TempDir;
using probes_testing::WindowClient;
using probes_testing::WindowManager;
using probes_testing::XvfbServer;

RunResult runProbe(const std::vector<std::string>& arguments, const EnvironmentChanges& environment) {
  std::vector<std::string> argv{WINDOW_PRESENCE_BINARY};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return probes_testing::run(argv, environment);
}

TEST(WindowPresenceCommandLine, RejectsWrongArgumentsWithStatus64) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"1"},
      {"1", "2", "3"},
      {"0", "5"},
      {"5", "0"},
      {"2147483648", "5"},
      {"5", "4294967296"},
      {"12abc", "5"},
      {"5", "0x1A"},
      {"5 ", "5"},
      {"", "5"},
      {"-1", "5"},
      {"5", "-1"},
  };
  // No display either: a rejected command line must not even get that far.
  const EnvironmentChanges noDisplay = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
  for (const auto& arguments : cases) {
    const RunResult result = runProbe(arguments, noDisplay);
    std::string shown;
    for (const auto& argument : arguments) {
      shown += "[" + argument + "]";
    }
    EXPECT_EQ(result.status, 64) << shown;
    EXPECT_EQ(result.out, "") << shown;
    EXPECT_EQ(result.err, "") << shown;
  }
}

TEST(WindowPresenceCommandLine, NoDisplayMeansNoWindowList) {
  const std::vector<EnvironmentChanges> environments = {
      {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"XDG_SESSION_TYPE", std::nullopt}},
      {{"DISPLAY", ":65000"}, {"WAYLAND_DISPLAY", std::nullopt}},
      {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_SESSION_TYPE", "wayland"}},
  };
  for (const auto& environment : environments) {
    const RunResult result = runProbe({"1", "2"}, environment);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
  }
}

// A private X server, optionally with a window manager and a compositing
// manager, and the probe run against it.
class XSessionTest : public ::testing::Test {
 protected:
  void startServer(std::optional<WindowManager::Kind> manager) {
    auto server = XvfbServer::start();
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    if (manager) {
      auto started = WindowManager::start(*server_, *manager);
      ASSERT_TRUE(started) << started.error();
      manager_ = std::move(*started);
    }
  }

  void startCompositor() {
    auto compositor = Compositor::start(*server_);
    ASSERT_TRUE(compositor) << compositor.error();
    compositor_ = std::move(*compositor);
  }

  std::unique_ptr<WindowClient> client(const std::vector<std::string>& layouts) {
    auto started = WindowClient::start(*server_, layouts);
    EXPECT_TRUE(started) << started.error();
    return started ? std::move(*started) : nullptr;
  }

  void xdotool(const std::vector<std::string>& arguments) {
    ASSERT_TRUE(probes_testing::xdotool(*server_, arguments)) << arguments[0];
  }

  void activate(std::uint32_t window) { xdotool({"windowactivate", "--sync", decimal(window)}); }
  // Sets the input focus directly, as a window manager without EWMH does.
  void focus(std::uint32_t window) { xdotool({"windowfocus", "--sync", decimal(window)}); }

  // The probe's line for (pid, window); fails the test on any other status
  // or on anything written to stderr.
  std::string presence(pid_t pid, std::uint32_t window, const EnvironmentChanges& extra = {}) {
    const RunResult result = presenceRun(pid, window, extra);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    return result.out;
  }

  RunResult presenceRun(pid_t pid, std::uint32_t window, const EnvironmentChanges& extra = {}) {
    EnvironmentChanges environment = server_->environment();
    environment.insert(environment.end(), extra.begin(), extra.end());
    return runProbe({decimal(static_cast<std::uint64_t>(pid)), decimal(window)}, environment);
  }

  // Declared in this order so that the compositor goes first, then the
  // window manager, then Xvfb; clients live in the tests and go before all.
  std::unique_ptr<XvfbServer> server_;
  std::unique_ptr<WindowManager> manager_;
  std::unique_ptr<Compositor> compositor_;
};

class WithWindowManager : public XSessionTest {
 protected:
  void SetUp() override { startServer(WindowManager::Kind::openbox); }
};

class UnderTwm : public XSessionTest {
 protected:
  void SetUp() override { startServer(WindowManager::Kind::twm); }
};

class WithoutWindowManager : public XSessionTest {
 protected:
  void SetUp() override { startServer(std::nullopt); }
};

TEST_F(WithWindowManager, FrontmostRequestedWindowIsVisible) {
  auto mine = client({"normal:300x200+50+50", "normal:300x200+400+50"});
  auto other = client({"normal:300x200+50+400"});
  ASSERT_TRUE(mine && other);
  activate(mine->windows()[0]);
  EXPECT_EQ(presence(mine->pid(), mine->windows()[0]), "visible\n");
  // Another window of the same frontmost application is visible too.
  EXPECT_EQ(presence(mine->pid(), mine->windows()[1]), "visible\n");
}

TEST_F(WithWindowManager, AnotherFrontmostApplicationDecidesByItsWindowKinds) {
  struct Case {
    const char* kind;
    const char* expected;
  };
  // The other application's window never overlaps the requested one. Its
  // opacity is drawn, so a transparent window hides nothing.
  startCompositor();
  const std::vector<Case> cases = {
      {"normal", "away\n"},   {"dialog", "away\n"},         {"above", "visible\n"},
      {"below", "visible\n"}, {"transparent", "visible\n"},
  };
  auto mine = client({"normal:300x200+50+50"});
  ASSERT_TRUE(mine);
  for (const Case& c : cases) {
    auto other = client({std::string(c.kind) + ":300x200+600+500"});
    ASSERT_TRUE(other);
    activate(other->windows()[0]);
    EXPECT_EQ(presence(mine->pid(), mine->windows()[0]), c.expected) << c.kind;
  }
}

TEST_F(WithWindowManager, FrontmostApplicationWithMixedWindowsCoversOnlyThroughOrdinaryOnes) {
  startCompositor();
  auto mine = client({"normal:300x200+50+50"});
  auto other = client({"above:100x100+700+100", "transparent:100x100+700+300", "normal:100x100+700+500"});
  ASSERT_TRUE(mine && other);
  activate(other->windows()[0]);
  EXPECT_EQ(presence(mine->pid(), mine->windows()[0]), "away\n");
  // With its ordinary window minimised, the rest does not cover.
  xdotool({"windowminimize", "--sync", decimal(other->windows()[2])});
  activate(other->windows()[0]);
  EXPECT_EQ(presence(mine->pid(), mine->windows()[0]), "visible\n");
}

TEST_F(WithWindowManager, OpacityCountsOnlyWhileACompositingManagerDrawsIt) {
  auto mine = client({"normal:300x200+50+50"});
  auto other = client({"transparent:300x200+600+500"});
  ASSERT_TRUE(mine && other);
  activate(other->windows()[0]);
  // Nothing draws the opacity: the window is shown fully opaque.
  EXPECT_EQ(presence(mine->pid(), mine->windows()[0]), "away\n");
  startCompositor();
  EXPECT_EQ(presence(mine->pid(), mine->windows()[0]), "visible\n");
  // The compositing manager's selection goes with it.
  compositor_.reset();
  EXPECT_EQ(presence(mine->pid(), mine->windows()[0]), "away\n");
}

TEST_F(WithWindowManager, DesktopElementsAreNotInTheList) {
  // A desktop-type window is never "on screen" in the list's sense; a dock
  // is listed (its layer only matters for covering).
  auto mine = client(
      {"normal:300x200+50+50", "dialog:200x100+400+50", "dock:1280x30+0+994", "desktop:1280x1024+0+0"});
  ASSERT_TRUE(mine);
  activate(mine->windows()[0]);
  EXPECT_EQ(presence(mine->pid(), mine->windows()[1]), "visible\n");
  EXPECT_EQ(presence(mine->pid(), mine->windows()[2]), "visible\n");
  EXPECT_EQ(presence(mine->pid(), mine->windows()[3]), "away\n");
  // Another frontmost application with only a dock and an above window
  // besides does not cover.
  auto other = client({"above:100x100+700+300", "dock:30x600+1250+100"});
  ASSERT_TRUE(other);
  activate(other->windows()[0]);
  EXPECT_EQ(presence(mine->pid(), mine->windows()[0]), "visible\n");
}

TEST_F(WithWindowManager, MinimisedWindowIsAway) {
  auto mine = client({"normal:300x200+50+50", "normal:300x200+400+50"});
  ASSERT_TRUE(mine);
  activate(mine->windows()[0]);
  xdotool({"windowminimize", "--sync", decimal(mine->windows()[0])});
  activate(mine->windows()[1]);
  EXPECT_EQ(presence(mine->pid(), mine->windows()[0]), "away\n");
  EXPECT_EQ(presence(mine->pid(), mine->windows()[1]), "visible\n");
}

TEST_F(WithWindowManager, FrameNumberNamesItsClient) {
  auto mine = client({"normal:300x200+50+50"});
  auto other = client({"normal:300x200+400+400"});
  ASSERT_TRUE(mine && other);
  const std::uint32_t myFrame = probes_testing::topLevelOf(*server_, mine->windows()[0]);
  const std::uint32_t otherFrame = probes_testing::topLevelOf(*server_, other->windows()[0]);
  ASSERT_NE(myFrame, mine->windows()[0]) << "openbox reparents its clients into frames";
  activate(mine->windows()[0]);
  EXPECT_EQ(presence(mine->pid(), myFrame), "visible\n");
  EXPECT_EQ(presence(mine->pid(), mine->windows()[0]), "visible\n");
  // The frame names the other application's window, not one of mine.
  EXPECT_EQ(presence(mine->pid(), otherFrame), "away\n");
  activate(other->windows()[0]);
  EXPECT_EQ(presence(mine->pid(), myFrame), "away\n");
  EXPECT_EQ(presence(other->pid(), otherFrame), "visible\n");
}

TEST_F(WithWindowManager, WrongProcessOrUnknownWindowIsAway) {
  auto mine = client({"normal:300x200+50+50"});
  auto other = client({"normal:300x200+400+400"});
  ASSERT_TRUE(mine && other);
  activate(mine->windows()[0]);
  EXPECT_EQ(presence(other->pid(), mine->windows()[0]), "away\n");
  EXPECT_EQ(presence(mine->pid(), other->windows()[0]), "away\n");
  EXPECT_EQ(presence(mine->pid(), 0x7FFFFFFF), "away\n");
}

TEST_F(WithWindowManager, DeadWindowManagerIsNotTrustedButTheInputFocusIs) {
  auto mine = client({"normal:300x200+50+50"});
  auto other = client({"normal:300x200+400+400"});
  ASSERT_TRUE(mine && other);
  activate(other->windows()[0]);
  ASSERT_EQ(presence(mine->pid(), mine->windows()[0]), "away\n");
  // The crashed manager's _NET_ACTIVE_WINDOW stays on the root window and
  // still names the other application; the input focus decides now.
  manager_->kill();
  focus(mine->windows()[0]);
  EXPECT_EQ(presence(mine->pid(), mine->windows()[0]), "visible\n");
  focus(other->windows()[0]);
  EXPECT_EQ(presence(mine->pid(), mine->windows()[0]), "away\n");
}

TEST_F(WithWindowManager, WaylandSessionAnswersOnlyForX11Windows) {
  auto mine = client({"normal:300x200+50+50"});
  ASSERT_TRUE(mine);
  activate(mine->windows()[0]);
  const std::vector<EnvironmentChanges> sessions = {
      {{"WAYLAND_DISPLAY", "wayland-test"}},
      {{"XDG_SESSION_TYPE", "wayland"}},
  };
  for (const auto& session : sessions) {
    EXPECT_EQ(presence(mine->pid(), mine->windows()[0], session), "visible\n");
    const RunResult unknown = presenceRun(mine->pid(), 0x7FFFFFFF, session);
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err, "");
  }
}

// A Tk application (wish) with one toplevel. Tk hands out the id of its
// own window inside the wrapper window that the window manager manages
// (`winfo id .`), and that is the id an application built on Tk knows.
struct TkApplication {
  ChildProcess process = ChildProcess::none();
  std::uint32_t innerWindow = 0;
};

std::optional<TkApplication> startTk(const XvfbServer& server, const TempDir& dir) {
  const std::string script = dir.path() + "/app.tcl";
  std::ofstream(script) << "wm geometry . 300x200+600+500\n"
                           "update\n"
                           "puts [winfo id .]\n"
                           "flush stdout\n";
  StartOptions options;
  options.captureStdout = true;
  auto process = ChildProcess::start({"wish", script}, server.environment(), options);
  if (!process) {
    return std::nullopt;
  }
  const auto line = process->readLine(std::chrono::seconds(20));
  std::uint32_t id = 0;
  if (!line || !line->starts_with("0x") ||
      std::from_chars(line->data() + 2, line->data() + line->size(), id, 16).ec != std::errc{}) {
    return std::nullopt;
  }
  return TkApplication{std::move(*process), id};
}

TEST_F(WithWindowManager, ToolkitWindowInsideTheClientNamesTheClient) {
  auto mine = client({"normal:300x200+50+50"});
  ASSERT_TRUE(mine);
  TempDir dir;
  auto tk = startTk(*server_, dir);
  ASSERT_TRUE(tk) << "wish did not report its window";
  const pid_t tkPid = tk->process.pid();
  // Tk's wrapper is the client window openbox manages, inside its frame.
  const std::uint32_t wrapper = probes_testing::parentOf(*server_, tk->innerWindow);
  ASSERT_NE(probes_testing::topLevelOf(*server_, tk->innerWindow), wrapper);
  activate(mine->windows()[0]);
  EXPECT_EQ(presence(tkPid, tk->innerWindow), "away\n");
  EXPECT_EQ(presence(mine->pid(), mine->windows()[0]), "visible\n");
  activate(wrapper);
  EXPECT_EQ(presence(tkPid, tk->innerWindow), "visible\n");
  EXPECT_EQ(presence(mine->pid(), mine->windows()[0]), "away\n");
  // The inner window names Tk's client only for Tk's process.
  EXPECT_EQ(presence(mine->pid(), tk->innerWindow), "away\n");
}

// Runs the probe until it answers `expected` (a locker or a saver takes a
// moment to come up) and returns the last answer.
std::string answerOnceSettled(const std::function<std::string()>& ask, const std::string& expected) {
  std::string answer;
  for (int attempt = 0; attempt < 100; ++attempt) {
    answer = ask();
    if (answer == expected) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return answer;
}

TEST_F(WithWindowManager, LockedScreenIsAway) {
  auto mine = client({"normal:300x200+50+50"});
  ASSERT_TRUE(mine);
  activate(mine->windows()[0]);
  const auto ask = [&] { return presence(mine->pid(), mine->windows()[0]); };
  ASSERT_EQ(ask(), "visible\n");
  {
    // i3lock covers every monitor with an override-redirect window of its
    // own; the window manager knows nothing of it.
    auto locker = ChildProcess::start({"i3lock", "--nofork"}, server_->environment());
    ASSERT_TRUE(locker) << locker.error();
    EXPECT_EQ(answerOnceSettled(ask, "away\n"), "away\n");
  }
  EXPECT_EQ(answerOnceSettled(ask, "visible\n"), "visible\n");
  // The X server's own screen saver, switched on as a locker or
  // `xset s activate` does.
  ASSERT_EQ(probes_testing::run({"xset", "s", "activate"}, server_->environment()).status, 0);
  EXPECT_EQ(ask(), "away\n");
  ASSERT_EQ(probes_testing::run({"xset", "s", "reset"}, server_->environment()).status, 0);
  EXPECT_EQ(ask(), "visible\n");
}

TEST_F(UnderTwm, TheInputFocusFindsTheFrontmostApplication) {
  auto mine = client({"normal:300x200+50+50"});
  auto other = client({"nested:300x200+800+100"});
  ASSERT_TRUE(mine && other);
  const std::uint32_t otherWindow = other->windows()[0];
  const std::uint32_t otherFrame = probes_testing::topLevelOf(*server_, otherWindow);
  const std::uint32_t otherChild = probes_testing::firstChildOf(*server_, otherWindow);
  ASSERT_NE(otherFrame, otherWindow) << "twm reparents its clients into frames";
  ASSERT_NE(otherChild, 0U);
  struct Case {
    const char* focused;
    std::uint32_t window;
  };
  // Wherever in the other application's window tree the focus sits, it is
  // walked to that top-level client.
  const std::vector<Case> cases = {
      {"the client window", otherWindow},
      {"the frame around it", otherFrame},
      {"a child window inside it", otherChild},
  };
  for (const Case& c : cases) {
    focus(mine->windows()[0]);
    EXPECT_EQ(presence(mine->pid(), mine->windows()[0]), "visible\n") << c.focused;
    focus(c.window);
    EXPECT_EQ(presence(mine->pid(), mine->windows()[0]), "away\n") << c.focused;
    EXPECT_EQ(presence(other->pid(), otherWindow), "visible\n") << c.focused;
  }
}

TEST_F(UnderTwm, FrameNumberNamesItsClient) {
  auto mine = client({"normal:300x200+50+50"});
  ASSERT_TRUE(mine);
  focus(mine->windows()[0]);
  const std::uint32_t frame = probes_testing::topLevelOf(*server_, mine->windows()[0]);
  ASSERT_NE(frame, mine->windows()[0]);
  EXPECT_EQ(presence(mine->pid(), frame), "visible\n");
  xdotool({"windowunmap", "--sync", decimal(mine->windows()[0])});
  EXPECT_EQ(presence(mine->pid(), frame), "away\n");
}

TEST_F(UnderTwm, WindowMovedOffTheScreenIsAway) {
  auto mine = client({"normal:300x200+50+50", "normal:300x200+400+50"});
  ASSERT_TRUE(mine);
  focus(mine->windows()[0]);
  // Still mapped and viewable, as a tiling manager leaves the windows of a
  // hidden tag, but beyond the left edge; the frame moves with it.
  xdotool({"windowmove", "--sync", decimal(mine->windows()[1]), "-2556", "50"});
  EXPECT_EQ(presence(mine->pid(), mine->windows()[1]), "away\n");
  EXPECT_EQ(presence(mine->pid(), mine->windows()[0]), "visible\n");
  xdotool({"windowmove", "--sync", decimal(mine->windows()[1]), "400", "50"});
  EXPECT_EQ(presence(mine->pid(), mine->windows()[1]), "visible\n");
}

TEST_F(WithoutWindowManager, MappedWindowIsVisibleAndUnmappedIsAway) {
  auto mine = client({"normal:300x200+50+50", "unmapped"});
  auto other = client({"normal:300x200+100+100"});
  ASSERT_TRUE(mine && other);
  // No window manager and the pointer over no window: no frontmost
  // application, so the other client's window on top does not count.
  EXPECT_EQ(presence(mine->pid(), mine->windows()[0]), "visible\n");
  EXPECT_EQ(presence(mine->pid(), mine->windows()[1]), "away\n");
  EXPECT_EQ(presence(other->pid(), mine->windows()[0]), "away\n");
}

TEST_F(WithoutWindowManager, FocusThatFollowsThePointerMeansTheWindowUnderIt) {
  auto mine = client({"normal:300x200+50+50"});
  auto other = client({"normal:300x200+700+600"});
  ASSERT_TRUE(mine && other);
  struct Case {
    const char* pointer;
    int x;
    int y;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"over the other application", 800, 700, "away\n"},
      {"over my window", 100, 100, "visible\n"},
      {"over no window", 600, 20, "visible\n"},
  };
  for (const Case& c : cases) {
    xdotool({"mousemove", "--sync", std::to_string(c.x), std::to_string(c.y)});
    EXPECT_EQ(presence(mine->pid(), mine->windows()[0]), c.expected) << c.pointer;
  }
}

TEST_F(WithoutWindowManager, OnlyWindowsThatMeetTheScreenAreListed) {
  struct Case {
    const char* layout;
    const char* expected;
  };
  // The screen is 1280x1024.
  const std::vector<Case> cases = {
      {"normal:300x200+-2556+50", "away\n"},    // a hidden tag's window, still mapped
      {"normal:300x200+-300+50", "away\n"},     // right edge touches the screen's left edge
      {"normal:300x200+-299+50", "visible\n"},  // one column on screen
      {"normal:300x200+1280+50", "away\n"},    {"normal:300x200+1279+50", "visible\n"},
      {"normal:300x200+50+1024", "away\n"},    {"normal:300x200+50+-200", "away\n"},
      {"normal:300x200+50+-199", "visible\n"},
  };
  for (const Case& c : cases) {
    auto mine = client({c.layout});
    ASSERT_TRUE(mine);
    EXPECT_EQ(presence(mine->pid(), mine->windows()[0]), c.expected) << c.layout;
  }
}

// The probes must give an answer of their own when the X server does not.
class UnansweringServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = XvfbServer::start();
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
  }
  void TearDown() override {
    if (server_) {
      server_->thaw();
    }
  }
  std::unique_ptr<XvfbServer> server_;
};

TEST_F(UnansweringServer, NoAnswerMeansNoWindowList) {
  auto mine = WindowClient::start(*server_, {"normal:300x200+50+50"});
  ASSERT_TRUE(mine) << mine.error();
  const std::vector<std::string> arguments = {decimal(static_cast<std::uint64_t>((*mine)->pid())),
                                              decimal((*mine)->windows()[0])};
  ASSERT_EQ(runProbe(arguments, server_->environment()).out, "visible\n");
  {
    // Another client holds the server: requests are queued, not answered.
    auto grab = ServerGrab::start(*server_);
    ASSERT_TRUE(grab) << grab.error();
    const RunResult result = runProbe(arguments, server_->environment());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
  }
  // A stopped server still accepts the connection in the kernel, then
  // never says a word. (The run would be killed after 30 s: status 137.)
  server_->freeze();
  const RunResult result = runProbe(arguments, server_->environment());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
}

TEST(WindowPresenceX11, RefusedConnectionPrintsNothing) {
  TempDir dir;
  const std::string authority = dir.path() + "/Xauthority";
  auto server = XvfbServer::start(authority);
  ASSERT_TRUE(server) << server.error();
  auto environment = (*server)->environment();
  environment.emplace_back("XAUTHORITY", dir.path() + "/none");
  const RunResult refused = runProbe({"1", "2"}, environment);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "");
  // With the cookie the same server answers.
  environment.back().second = authority;
  const RunResult admitted = runProbe({"1", "2"}, environment);
  EXPECT_EQ(admitted.status, 0);
  EXPECT_EQ(admitted.out, "away\n");
  EXPECT_EQ(admitted.err, "");
}

TEST(WindowPresenceX11, VerdictThatCannotBeWrittenIsNotSuccess) {
  auto server = XvfbServer::start();
  ASSERT_TRUE(server) << server.error();
  const RunResult result =
      probes_testing::runIntoClosedPipe({WINDOW_PRESENCE_BINARY, "1", "2"}, (*server)->environment());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "");
}

}  // namespace
