// The command-line number rules and the verdict walk, as tables.
#include "presence.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace presence {
namespace {

// Runs the argument parsers, the verdict walk and the screen overlap check over literal cases,
// mostly as tables with one loop each. Each argument string goes through both parsers, so a row
// shows where their ranges part. The walk rows keep the requested process and window fixed and
// vary the frontmost process and the window list. The tests share only constants and the window()
// helper, so a row can be added or moved without affecting another.
struct NumberCase {
  std::string argument;
  std::optional<std::uint64_t> processId;     // nullopt: rejected
  std::optional<std::uint64_t> windowNumber;  // nullopt: rejected
};

// A process id must lie in 1 to 2^31 - 1 and a window number in 1 to 2^32 - 1, with the whole
// string consumed. The range check has to come before any narrowing: "-4294967295" wraps to 2^64 -
// 2^32 + 1, whose low 32 bits are 1, so a cast made first would turn it into an accepted 1.
TEST(Arguments, FollowStrtoulAndTheRanges) {
  // clang-format off
  const std::vector<NumberCase> cases = {
      {"1", 1, 1},
      {"4242", 4242, 4242},
      {"2147483647", 2147483647, 2147483647},  // 2^31 - 1
      {"2147483648", std::nullopt, 2147483648},  // 2^31
      {"4294967295", std::nullopt, 4294967295},  // 2^32 - 1
      {"4294967296", std::nullopt, std::nullopt},  // 2^32
      {"0", std::nullopt, std::nullopt},
      {"00", std::nullopt, std::nullopt},
      {"-0", std::nullopt, std::nullopt},
      {"007", 7, 7},
      {" 5", 5, 5},     // leading white space is skipped
      {"\t\n5", 5, 5},
      {"+5", 5, 5},     // one sign is allowed
      {"-1", std::nullopt, std::nullopt},  // wraps to 2^64 - 1
      {"-4294967295", std::nullopt, std::nullopt},  // wraps to 2^64 - 2^32 + 1
      {"18446744073709551615", std::nullopt, std::nullopt},  // 2^64 - 1
      {"18446744073709551616", std::nullopt, std::nullopt},  // ERANGE
      {"99999999999999999999999", std::nullopt, std::nullopt},  // ERANGE
      {"", std::nullopt, std::nullopt},
      {" ", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"++5", std::nullopt, std::nullopt},
      {"+-5", std::nullopt, std::nullopt},
      {"12abc", std::nullopt, std::nullopt},
      {"0x1A", std::nullopt, std::nullopt},
      {"5 ", std::nullopt, std::nullopt},  // trailing space is left over
      {"5\n", std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"abc", std::nullopt, std::nullopt},
  };
  // clang-format on
  for (const NumberCase& c : cases) {
    const auto processId = parseProcessId(c.argument.c_str());
    const auto windowNumber = parseWindowNumber(c.argument.c_str());
    EXPECT_EQ(processId.has_value(), c.processId.has_value()) << "process id \"" << c.argument << '"';
    // Values are compared only when both sides hold one; a mismatch in acceptance is already
    // reported above, and an empty optional must not be dereferenced.
    if (processId && c.processId) {
      // Widened to the table's type, so the comparison doesn't mix signed and unsigned; a negative
      // id would become a huge number and fail.
      EXPECT_EQ(static_cast<std::uint64_t>(*processId), *c.processId) << '"' << c.argument << '"';
    }
    EXPECT_EQ(windowNumber.has_value(), c.windowNumber.has_value())
        << "window number \"" << c.argument << '"';
    if (windowNumber && c.windowNumber) {
      EXPECT_EQ(static_cast<std::uint64_t>(*windowNumber), *c.windowNumber) << '"' << c.argument << '"';
    }
  }
}

// Entries of the walk: requested process 100 with window 7; process 200 is
// the other application.
constexpr std::int32_t kMine = 100;
constexpr std::uint32_t kMyWindow = 7;
constexpr std::int32_t kOther = 200;

// The defaults describe an entry that covers when its owner is the other frontmost application:
// layer 0, opaque, with a non-empty area. A row therefore spells out only what it changes, as
// window(kOther, 1, 0, 0.0) does for alpha.
WindowEntry window(std::int32_t owner, std::uint32_t number, std::int32_t layer = 0, double alpha = 1.0,
                   std::optional<WindowBounds> bounds = WindowBounds{0, 0, 100, 80}) {
  return WindowEntry{owner, number, layer, alpha, bounds};
}

struct WalkCase {
  const char* name;
  // Process id of the frontmost application; 0 means there is none.
  std::int32_t frontmost;
  std::vector<WindowEntry> windows;
  Verdict expected;
};

// The requested window must be listed with both its number and its owner. If another process is
// frontmost, one entry of that process on layer 0, with alpha above 0 and a positive width and
// height, is enough for away. Position and list order don't matter: a 10x10 window at 5000,5000
// listed after the requested one still counts. When the requested process is itself frontmost, its
// own ordinary window must not count against it.
TEST(PresenceVerdict, WalksEveryEntry) {
  // Every ordered comparison with NaN is false, so a check of the form alpha > 0 leaves such an
  // entry not covering, while a negated alpha <= 0 would let it cover.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // clang-format off
  const std::vector<WalkCase> cases = {
      {"requested window alone, own process frontmost", kMine, {window(kMine, kMyWindow)}, Verdict::visible},
      {"own process frontmost, others ignored", kMine,
       {window(kOther, 1), window(kMine, kMyWindow), window(kOther, 2)}, Verdict::visible},
      {"empty list", kMine, {}, Verdict::away},
      {"window not in the list", kMine, {window(kMine, 8)}, Verdict::away},
      {"right number, wrong owner", kMine, {window(kOther, kMyWindow)}, Verdict::away},
      {"other frontmost with an ordinary window", kOther,
       {window(kOther, 1), window(kMine, kMyWindow)}, Verdict::away},
      {"other frontmost, its ordinary window far away and behind", kOther,
       {window(kMine, kMyWindow), window(kOther, 1, 0, 1.0, WindowBounds{5000, 5000, 10, 10})}, Verdict::away},
      {"covering entry after the found one still counts (no early stop)", kOther,
       {window(kMine, kMyWindow), window(kOther, 2, 5), window(kOther, 1)}, Verdict::away},
      {"other frontmost, only above/below layers", kOther,
       {window(kOther, 1, 3), window(kOther, 2, -1), window(kMine, kMyWindow)}, Verdict::visible},
      {"other frontmost, only transparent", kOther,
       {window(kOther, 1, 0, 0.0), window(kMine, kMyWindow)}, Verdict::visible},
      {"alpha NaN does not cover", kOther,
       {window(kOther, 1, 0, nan), window(kMine, kMyWindow)}, Verdict::visible},
      {"negative alpha does not cover", kOther,
       {window(kOther, 1, 0, -0.5), window(kMine, kMyWindow)}, Verdict::visible},
      {"tiny alpha covers", kOther, {window(kOther, 1, 0, 1e-9), window(kMine, kMyWindow)}, Verdict::away},
      {"zero width does not cover", kOther,
       {window(kOther, 1, 0, 1.0, WindowBounds{0, 0, 0, 50}), window(kMine, kMyWindow)}, Verdict::visible},
      {"zero height does not cover", kOther,
       {window(kOther, 1, 0, 1.0, WindowBounds{0, 0, 50, 0}), window(kMine, kMyWindow)}, Verdict::visible},
      {"unreadable bounds do not cover", kOther,
       {window(kOther, 1, 0, 1.0, std::nullopt), window(kMine, kMyWindow)}, Verdict::visible},
      {"a one-pixel window covers", kOther,
       {window(kOther, 1, 0, 1.0, WindowBounds{0, 0, 1, 1}), window(kMine, kMyWindow)}, Verdict::away},
      {"a third process's ordinary window does not cover", kOther,
       {window(300, 1), window(kMine, kMyWindow)}, Verdict::visible},
      {"no frontmost application: owners read as 0 cover", 0,
       {window(0, 1), window(kMine, kMyWindow)}, Verdict::away},
      {"no frontmost application: others do not cover", 0,
       {window(kOther, 1), window(kMine, kMyWindow)}, Verdict::visible},
      {"entry with every key missing reads as zeros and does not cover", 0,
       {WindowEntry{}, window(kMine, kMyWindow)}, Verdict::visible},
      {"requested window minimised away, other windows of mine", kMine, {window(kMine, 9)}, Verdict::away},
  };
  // clang-format on
  for (const WalkCase& c : cases) {
    EXPECT_EQ(presenceVerdict(kMine, kMyWindow, c.frontmost, c.windows), c.expected) << c.name;
  }
}

// Window numbers use all 32 bits. Read through a signed 32-bit integer, the largest one would
// become -1 and might no longer match.
TEST(PresenceVerdict, UsesTheFullUnsignedWindowRange) {
  const std::uint32_t largest = 0xFFFFFFFFU;
  const std::vector<WindowEntry> windows = {window(kMine, largest)};
  EXPECT_EQ(presenceVerdict(kMine, largest, kMine, windows), Verdict::visible);
  // Differs from the listed number only in the top bit, so a comparison that masked or clamped to
  // 31 bits would wrongly find it.
  EXPECT_EQ(presenceVerdict(kMine, 0x7FFFFFFFU, kMine, windows), Verdict::away);
}

// Bounds are x, y, width and height, and the right and bottom edges are exclusive. A window at x
// -300 with width 300 ends at 0 and shares no column with the screen; at -299 it ends at 1 and
// shares column 0. Rows work the same way: on a monitor 1024 high, a window starting at 1023 is on
// it and one starting at 1024 is not.
TEST(MeetsScreen, SharesAPixelWithTheScreenOrAMonitor) {
  const std::vector<WindowBounds> screen = {{0, 0, 1280, 1024}};
  // Two monitors of different heights side by side: the root window is
  // 3200x1080, and (1920..3200, 1024..1080) is on no monitor.
  const std::vector<WindowBounds> monitors = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  struct Case {
    const char* name;
    WindowBounds bounds;
    // One rectangle per monitor, or a single one for the whole screen. Meeting one of them is
    // enough, but they must not be merged into a bounding box: a window at 2000,1030 lies inside
    // 3200x1080 and still on neither monitor.
    std::vector<WindowBounds> areas;
    bool expected;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"inside", {50, 50, 300, 200}, screen, true},
      {"covers the whole screen", {-10, -10, 2000, 2000}, screen, true},
      {"parked far left (hidden tag)", {-2556, 50, 300, 200}, screen, false},
      {"right edge touches the left edge", {-300, 50, 300, 200}, screen, false},
      {"one column on screen at the left", {-299, 50, 300, 200}, screen, true},
      {"starts at the right edge", {1280, 50, 300, 200}, screen, false},
      {"one column on screen at the right", {1279, 50, 300, 200}, screen, true},
      {"starts at the bottom edge", {50, 1024, 300, 200}, screen, false},
      {"above the top edge", {50, -200, 300, 200}, screen, false},
      {"one row on screen at the top", {50, -199, 300, 200}, screen, true},
      {"beside the screen, overlapping it vertically", {1500, 100, 300, 200}, screen, false},
      {"zero width", {50, 50, 0, 200}, screen, false},
      {"zero height", {50, 50, 300, 0}, screen, false},
      {"negative size", {50, 50, -300, 200}, screen, false},
      {"no screen areas at all", {50, 50, 300, 200}, {}, false},
      {"on the second monitor", {2000, 100, 300, 200}, monitors, true},
      {"across both monitors", {1800, 100, 300, 200}, monitors, true},
      {"in the corner that no monitor shows", {2000, 1030, 300, 40}, monitors, false},
      {"one row into the second monitor", {2000, 1023, 300, 40}, monitors, true},
      {"below the first monitor", {100, 1080, 300, 40}, monitors, false},
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_EQ(meetsScreen(c.bounds, c.areas), c.expected) << c.name;
  }
  // The edge comparisons alone would accept this pair, since -5 < 0 and -5 + 10 = 5 > 0, so an
  // area without size has to be ruled out separately.
  const std::vector<WindowBounds> emptyMonitor = {{0, 0, 0, 0}};
  EXPECT_FALSE(meetsScreen({-5, -5, 10, 10}, emptyMonitor)) << "an empty area shows nothing";
}

// The words carry no line break; the bus test expects the program's output to be the word followed
// by one.
TEST(PresenceVerdict, Words) {
  EXPECT_EQ(verdictWord(Verdict::visible), "visible");
  EXPECT_EQ(verdictWord(Verdict::away), "away");
}

}  // namespace
}  // namespace presence
