// brenvik-window-presence on real Wayland compositors: headless sway with
// Xwayland, a native Wayland client (foot) and X11 clients, and headless
// weston with Xwayland. Each compositor runs as a throwaway user
// (wayland_session.hpp); the clients and every probe run are that user's,
// as in a desktop session.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <memory>
#include <optional>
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

}  // namespace
