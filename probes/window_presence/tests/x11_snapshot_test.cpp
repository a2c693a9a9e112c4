// The decisions over an X11 snapshot, as tables of small desktops.
#include "x11_snapshot.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace presence {
namespace {

constexpr std::uint32_t kRoot = 1;
constexpr std::int32_t kMe = 100;
constexpr std::int32_t kOther = 200;
constexpr std::uint32_t kMine = 0x400001;    // my client window
constexpr std::uint32_t kTheirs = 0x600001;  // the other process's client window
constexpr std::uint32_t kMyFrame = 0x200010;
constexpr std::uint32_t kTheirFrame = 0x200020;
constexpr std::uint32_t kLocker = 0x800001;

// Two applications under a live EWMH window manager, each client in a frame,
// mine active. Tables change it row by row.
XSnapshot desktop() {
  XSnapshot snapshot;
  snapshot.root = kRoot;
  snapshot.screenAreas = {{0, 0, 1280, 1024}};
  snapshot.windowManagerAlive = true;
  snapshot.activeWindow = kMine;
  snapshot.clientList = std::vector<std::uint32_t>{kTheirs, kMine};  // back to front
  snapshot.topLevel = {kTheirFrame, kMyFrame};                        // bottom to top
  snapshot.requestedExists = true;
  // The line runs from the requested window outwards, and the flag marks the entry that is a
  // client: here kMine, then its frame. The snapshot carries this beside the window number given
  // to the decision, so a row that asks about another window has to change both.
  snapshot.requestedLine = {{kMine, true}, {kMyFrame, false}};
  auto client = [&](std::uint32_t id, std::int32_t owner, WindowBounds bounds) {
    XWindow window;
    window.id = id;
    window.owner = owner;
    window.viewable = true;
    window.bounds = bounds;
    snapshot.windows[id] = window;
  };
  // The two clients lie apart, x 50 to 350 against 600 to 900, and both fit on the screen, so no
  // away verdict below comes from one covering the other.
  client(kMine, kMe, {50, 50, 300, 200});
  client(kTheirs, kOther, {600, 500, 300, 200});
  // The frames, as the backend describes top-level windows: the window
  // manager's own.
  client(kMyFrame, 300, {45, 30, 310, 225});
  // Process 300 is neither kMe nor kOther, so a frame says nothing by its own owner; it leads to
  // an application only through the client inside it.
  client(kTheirFrame, 300, {595, 480, 310, 225});
  return snapshot;
}

// A shown override-redirect window of `owner` at the top of the stack.
void addOverrideRedirect(XSnapshot& snapshot, std::uint32_t id, std::int32_t owner, WindowBounds bounds) {
  // The window goes into both the map and the stack, which hold its properties and its height. A
  // second call lands above the first: kTheirFrame, kMyFrame, kLocker, then a menu.
  XWindow window;
  window.id = id;
  window.owner = owner;
  window.viewable = true;
  window.overrideRedirect = true;
  window.bounds = bounds;
  snapshot.windows[id] = window;
  snapshot.topLevel.push_back(id);
}

// The fixed id lets a row reach the locker afterwards, to change windows[kLocker] or to move it in
// topLevel.
void addLocker(XSnapshot& snapshot, std::int32_t owner, WindowBounds bounds) {
  addOverrideRedirect(snapshot, kLocker, owner, bounds);
}

// One row: a change to a fresh desktop() and the question then asked. Rows are filled by position,
// so the order of the fields is part of every table. An empty expected means that no verdict can
// be given.
struct Case {
  std::string name;
  std::function<void(XSnapshot&)> change;
  bool wayland = false;
  std::int32_t processId = kMe;
  std::uint32_t window = kMine;
  std::optional<Verdict> expected;
};

std::string shown(const std::optional<Verdict>& verdict) {
  return verdict ? std::string(verdictWord(*verdict)) : std::string("cannot tell");
}

// Each row starts from its own desktop(), so changes never leak into the next. EXPECT_EQ lets the
// remaining rows run after a mismatch, which is reported in words beside the row's name.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    XSnapshot snapshot = desktop();
    // Rows with nullptr hold an empty std::function, and calling that would throw
    // std::bad_function_call.
    if (c.change) {
      c.change(snapshot);
    }
    EXPECT_EQ(shown(decideX11(snapshot, c.wayland, c.processId, c.window)), shown(c.expected)) << c.name;
  }
}

const auto kVisible = std::optional<Verdict>(Verdict::visible);
const auto kAway = std::optional<Verdict>(Verdict::away);
const auto kCannotTell = std::optional<Verdict>();

TEST(X11Decision, TheFrontmostApplicationAndTheWindowsOnScreen) {
  check({
      {"my window, mine active", nullptr, false, kMe, kMine, kVisible},
      {"another application active", [](XSnapshot& s) { s.activeWindow = kTheirs; }, false, kMe, kMine, kAway},
      {"its window asked with my process id",
       [](XSnapshot& s) { s.requestedLine = {{kTheirs, true}, {kTheirFrame, false}}; }, false, kMe, kTheirs, kAway},
      {"minimised (hidden)", [](XSnapshot& s) { s.windows[kMine].hidden = true; }, false, kMe, kMine, kAway},
      {"unmapped", [](XSnapshot& s) { s.windows[kMine].viewable = false; }, false, kMe, kMine, kAway},
      {"input-only", [](XSnapshot& s) { s.windows[kMine].inputOnly = true; }, false, kMe, kMine, kAway},
      {"of the desktop type", [](XSnapshot& s) { s.windows[kMine].type = XWindowType::desktop; }, false, kMe,
       kMine, kAway},
      {"beyond the screen's edge", [](XSnapshot& s) { s.windows[kMine].bounds = WindowBounds{-400, 0, 300, 200}; },
       false, kMe, kMine, kAway},
      {"a window that does not exist, on X11",
       [](XSnapshot& s) {
         // Both are reset because desktop() describes kMine as the requested window; a line left
         // behind would still lead to my client.
         s.requestedExists = false;
         s.requestedLine.clear();
       },
       false, kMe, 0x7FFFFFFF, kAway},
      {"the other application's only window is a dock",
       [](XSnapshot& s) {
         // The active application has no ordinary window left once this one is of type other, so
         // it does not count as in front and mine stays visible.
         s.activeWindow = kTheirs;
         s.windows[kTheirs].type = XWindowType::other;
       },
       false, kMe, kMine, kVisible},
      {"the other application's window is transparent and drawn so",
       [](XSnapshot& s) {
         s.activeWindow = kTheirs;
         // Opacity 0.0 counts only while something composites. The next row leaves compositing at
         // its default and expects away, as the window is then drawn solid.
         s.compositing = true;
         s.windows[kTheirs].opacity = 0.0;
       },
       false, kMe, kMine, kVisible},
      {"transparent, but nothing draws the opacity",
       [](XSnapshot& s) {
         s.activeWindow = kTheirs;
         s.windows[kTheirs].opacity = 0.0;
       },
       false, kMe, kMine, kAway},
  });
}

TEST(X11Decision, WithoutALiveWindowManagerTheFocusDecides) {
  // The manager's properties stay behind, naming my window; the focus sits
  // inside the other application's frame.
  const auto deadManager = [](XSnapshot& s) {
    // activeWindow still names kMine from desktop(), so the rows that expect away prove that a
    // dead manager's property is not believed. With no focus set, the last row expects visible.
    s.windowManagerAlive = false;
    s.clientInside = {{kMyFrame, kMine}, {kTheirFrame, kTheirs}};
  };
  check({
      {"focus on the other client",
       [&](XSnapshot& s) {
         deadManager(s);
         s.focusLine = {{kTheirs, true}, {kTheirFrame, false}};
       },
       false, kMe, kMine, kAway},
      {"focus on a child of the other client",
       [&](XSnapshot& s) {
         deadManager(s);
         s.focusLine = {{0x600009, false}, {kTheirs, true}, {kTheirFrame, false}};
       },
       false, kMe, kMine, kAway},
      {"focus on the other frame",
       [&](XSnapshot& s) {
         deadManager(s);
         // No entry is a client here, so the search has to go inwards: clientInside maps
         // kTheirFrame to kTheirs.
         s.focusLine = {{kTheirFrame, false}};
       },
       false, kMe, kMine, kAway},
      {"focus on my client",
       [&](XSnapshot& s) {
         deadManager(s);
         s.focusLine = {{kMine, true}, {kMyFrame, false}};
       },
       false, kMe, kMine, kVisible},
      {"no focus", deadManager, false, kMe, kMine, kVisible},
  });
}

TEST(X11Decision, AnyWindowOfAClientsTreeNamesThatClient) {
  constexpr std::uint32_t kInner = 0x400003;     // a toolkit's own window inside the client (Tk)
  constexpr std::uint32_t kTitleBar = 0x200011;  // a decoration inside my frame
  check({
      {"the frame", [](XSnapshot& s) { s.requestedLine = {{kMyFrame, false}}; s.clientInside[kMyFrame] = kMine; },
       false, kMe, kMyFrame, kVisible},
      {"a title bar in the frame",
       [](XSnapshot& s) {
         // The way leads out and back in: title bar, then kMyFrame, then by clientInside to kMine.
         // Without that mapping a frame gives away, as the last row expects.
         s.requestedLine = {{kTitleBar, false}, {kMyFrame, false}};
         s.clientInside[kMyFrame] = kMine;
       },
       false, kMe, kTitleBar, kVisible},
      {"a toolkit's window inside the client",
       [](XSnapshot& s) { s.requestedLine = {{kInner, false}, {kMine, true}, {kMyFrame, false}}; }, false, kMe,
       kInner, kVisible},
      {"a window two levels inside the client",
       [](XSnapshot& s) { s.requestedLine = {{0x400004, false}, {kInner, false}, {kMine, true}, {kMyFrame, false}}; },
       false, kMe, 0x400004, kVisible},
      {"inside the client, the other application in front",
       [](XSnapshot& s) {
         s.activeWindow = kTheirs;
         s.requestedLine = {{kInner, false}, {kMine, true}, {kMyFrame, false}};
       },
       false, kMe, kInner, kAway},
      {"inside another process's client",
       [](XSnapshot& s) { s.requestedLine = {{0x600003, false}, {kTheirs, true}, {kTheirFrame, false}}; }, false,
       kMe, 0x600003, kAway},
      {"a frame with no client found inside", [](XSnapshot& s) { s.requestedLine = {{kMyFrame, false}}; }, false,
       kMe, kMyFrame, kAway},
  });
  // The client a number names, for the other decisions to build on.
  XSnapshot snapshot = desktop();
  snapshot.requestedLine = {{kInner, false}, {kMine, true}, {kMyFrame, false}};
  EXPECT_EQ(requestedClient(snapshot), kMine);
}

// A locker must meet every condition at once: override-redirect, viewable, owned by another known
// process, covering all monitors and stacked above the viewable managed windows. The rows that
// expect visible each break one of them.
TEST(X11Decision, ALockedScreenIsAway) {
  const WindowBounds everything{0, 0, 1280, 1024};
  check({
      {"a locker of another process over the screen", [&](XSnapshot& s) { addLocker(s, kOther, everything); },
       false, kMe, kMine, kAway},
      {"a locker larger than the screen", [&](XSnapshot& s) { addLocker(s, kOther, {-10, -10, 1300, 1100}); },
       false, kMe, kMine, kAway},
      {"over both monitors",
       [&](XSnapshot& s) {
         // The monitors sit side by side, so together they span 1280 + 1920 = 3200 across and
         // 1080, the taller one's height, down.
         s.screenAreas = {{0, 0, 1280, 1024}, {1280, 0, 1920, 1080}};
         addLocker(s, kOther, {0, 0, 3200, 1080});
       },
       false, kMe, kMine, kAway},
      {"over one of two monitors",
       [&](XSnapshot& s) {
         // The second monitor starts at x 1280, exactly where the locker ends, so it stays
         // uncovered and the verdict is visible although the locker lies over my window.
         s.screenAreas = {{0, 0, 1280, 1024}, {1280, 0, 1920, 1080}};
         addLocker(s, kOther, everything);
       },
       false, kMe, kMine, kVisible},
      {"a full-screen window of my own", [&](XSnapshot& s) { addLocker(s, kMe, everything); }, false, kMe, kMine,
       kVisible},
      {"of an unknown owner", [&](XSnapshot& s) { addLocker(s, 0, everything); }, false, kMe, kMine, kVisible},
      {"unmapped",
       [&](XSnapshot& s) {
         addLocker(s, kOther, everything);
         s.windows[kLocker].viewable = false;
       },
       false, kMe, kMine, kVisible},
      {"a managed full-screen window is no locker",
       [&](XSnapshot& s) {
         addLocker(s, kOther, everything);
         s.windows[kLocker].overrideRedirect = false;
       },
       false, kMe, kMine, kVisible},
      {"stacked below the managed windows (an animated wallpaper)",
       [&](XSnapshot& s) {
         addLocker(s, kOther, everything);
         s.topLevel = {kLocker, kTheirFrame, kMyFrame};
       },
       false, kMe, kMine, kVisible},
      {"stacked between the managed windows",
       [&](XSnapshot& s) {
         addLocker(s, kOther, everything);
         s.topLevel = {kTheirFrame, kLocker, kMyFrame};
       },
       false, kMe, kMine, kVisible},
      {"above them, under a menu of mine",
       [&](XSnapshot& s) {
         addLocker(s, kOther, everything);
         // The menu has to be added second to lie above the locker. It is override-redirect
         // itself, so it does not count as a managed window above the locker.
         addOverrideRedirect(s, 0x400099, kMe, {60, 60, 100, 200});
       },
       false, kMe, kMine, kAway},
      {"above an unmapped managed window",
       [&](XSnapshot& s) {
         addLocker(s, kOther, everything);
         // Only the frame is unmapped; an unseen window above the locker does not disqualify it,
         // and kTheirFrame lies below.
         s.windows[kMyFrame].viewable = false;
         s.topLevel = {kTheirFrame, kLocker, kMyFrame};
       },
       false, kMe, kMine, kAway},
      {"the screen saver on", [](XSnapshot& s) { s.screenSaverActive = true; }, false, kMe, kMine, kAway},
  });
}

TEST(X11Decision, XwaylandTellsOnlyWhileAnX11WindowIsActive) {
  check({
      {"my X11 window active", nullptr, true, kMe, kMine, kVisible},
      {"another X11 window active", [](XSnapshot& s) { s.activeWindow = kTheirs; }, true, kMe, kMine, kAway},
      {"no active window: a native window or nothing has the focus", [](XSnapshot& s) { s.activeWindow = 0; },
       true, kMe, kMine, kCannotTell},
      {"no active window, my window hidden", [](XSnapshot& s) {
         // On X11 hidden gives away, but under Wayland the missing active window comes first and
         // nothing is claimed.
         s.activeWindow = 0;
         s.windows[kMine].hidden = true;
       },
       true, kMe, kMine, kCannotTell},
      {"not an X11 window",
       [](XSnapshot& s) {
         s.requestedExists = false;
         s.requestedLine.clear();
       },
       true, kMe, 0x7FFFFFFF, kCannotTell},
      {"no live X11 window manager", [](XSnapshot& s) { s.windowManagerAlive = false; }, true, kMe, kMine,
       kCannotTell},
      {"the same desktop on X11 without an active window",
       [](XSnapshot& s) {
         // With wayland false, no active window and no focus speak for nobody else, so my window
         // on screen is enough.
         s.activeWindow = 0;
         s.focusLine.clear();
       },
       false, kMe, kMine, kVisible},
  });
}

}  // namespace
}  // namespace presence
