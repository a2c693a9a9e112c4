// brenvik-window-presence end to end: the built program against a private
// Xvfb server, with and without openbox, and real client windows owned by
// separate processes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "process.hpp"
#include "x_session.hpp"

namespace {

using probes_testing::decimal;
using probes_testing::EnvironmentChanges;
using probes_testing::RunResult;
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

// A private X server, optionally with openbox, and the probe run against it.
class XSessionTest : public ::testing::Test {
 protected:
  void startServer(bool withWindowManager) {
    auto server = XvfbServer::start();
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    if (withWindowManager) {
      auto manager = WindowManager::start(*server_);
      ASSERT_TRUE(manager) << manager.error();
      manager_ = std::move(*manager);
    }
  }

  std::unique_ptr<WindowClient> client(const std::vector<std::string>& layouts) {
    auto started = WindowClient::start(*server_, layouts);
    EXPECT_TRUE(started) << started.error();
    return started ? std::move(*started) : nullptr;
  }

  void activate(std::uint32_t window) {
    ASSERT_TRUE(probes_testing::xdotool(*server_, {"windowactivate", "--sync", decimal(window)}));
  }

  // The probe's line for (pid, window); fails the test on any other status
  // or on anything written to stderr.
  std::string presence(pid_t pid, std::uint32_t window, const EnvironmentChanges& extra = {}) {
    EnvironmentChanges environment = server_->environment();
    environment.insert(environment.end(), extra.begin(), extra.end());
    const RunResult result =
        runProbe({decimal(static_cast<std::uint64_t>(pid)), decimal(window)}, environment);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    return result.out;
  }

  RunResult presenceRun(pid_t pid, std::uint32_t window, const EnvironmentChanges& extra) {
    EnvironmentChanges environment = server_->environment();
    environment.insert(environment.end(), extra.begin(), extra.end());
    return runProbe({decimal(static_cast<std::uint64_t>(pid)), decimal(window)}, environment);
  }

  // Declared in this order so that clients go first, then openbox, then Xvfb.
  std::unique_ptr<XvfbServer> server_;
  std::unique_ptr<WindowManager> manager_;
};

class WithWindowManager : public XSessionTest {
 protected:
  void SetUp() override { startServer(true); }
};

class WithoutWindowManager : public XSessionTest {
 protected:
  void SetUp() override { startServer(false); }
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
  // The other application's window never overlaps the requested one.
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
  auto mine = client({"normal:300x200+50+50"});
  auto other = client({"above:100x100+700+100", "transparent:100x100+700+300", "normal:100x100+700+500"});
  ASSERT_TRUE(mine && other);
  activate(other->windows()[0]);
  EXPECT_EQ(presence(mine->pid(), mine->windows()[0]), "away\n");
  // With its ordinary window minimised, the rest does not cover.
  ASSERT_TRUE(probes_testing::xdotool(*server_, {"windowminimize", "--sync", decimal(other->windows()[2])}));
  activate(other->windows()[0]);
  EXPECT_EQ(presence(mine->pid(), mine->windows()[0]), "visible\n");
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
  ASSERT_TRUE(probes_testing::xdotool(*server_, {"windowminimize", "--sync", decimal(mine->windows()[0])}));
  activate(mine->windows()[1]);
  EXPECT_EQ(presence(mine->pid(), mine->windows()[0]), "away\n");
  EXPECT_EQ(presence(mine->pid(), mine->windows()[1]), "visible\n");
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

TEST_F(WithWindowManager, DeadWindowManagerLeavesNoFrontmostApplication) {
  auto mine = client({"normal:300x200+50+50"});
  auto other = client({"normal:300x200+400+400"});
  ASSERT_TRUE(mine && other);
  activate(other->windows()[0]);
  ASSERT_EQ(presence(mine->pid(), mine->windows()[0]), "away\n");
  // The crashed manager's _NET_ACTIVE_WINDOW stays on the root window; it
  // must not be trusted any more.
  manager_->kill();
  EXPECT_EQ(presence(mine->pid(), mine->windows()[0]), "visible\n");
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

TEST_F(WithoutWindowManager, MappedWindowIsVisibleAndUnmappedIsAway) {
  auto mine = client({"normal:300x200+50+50", "unmapped"});
  auto other = client({"normal:300x200+100+100"});
  ASSERT_TRUE(mine && other);
  // No window manager, so no frontmost application: the other client's
  // window on top does not count.
  EXPECT_EQ(presence(mine->pid(), mine->windows()[0]), "visible\n");
  EXPECT_EQ(presence(mine->pid(), mine->windows()[1]), "away\n");
  EXPECT_EQ(presence(other->pid(), mine->windows()[0]), "away\n");
}

}  // namespace
