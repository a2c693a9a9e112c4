// Reading KWin's report and deciding over it, as tables.
#include "kwin_report.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace presence {
namespace {

// A report as the script makes it under KWin 5.27: weston-terminal (native,
// active), two Xwayland windows of process 200, one of them on another
// desktop, a minimised Xwayland window whose client sets no _NET_WM_PID,
// and a panel of process 400.
constexpr const char* kReport = R"({"screen":[0,0,1280,800],"windows":[
 {"pid":100,"active":true,"minimized":false,"onCurrentDesktop":true,"normal":true,"geometry":[269,186,742,427]},
 {"pid":200,"x11":4194305,"active":false,"minimized":false,"onCurrentDesktop":true,"normal":true,"geometry":[0,0,300,200]},
 {"pid":200,"x11":4194306,"active":false,"minimized":false,"onCurrentDesktop":false,"normal":true,"geometry":[0,0,300,200]},
 {"pid":0,"x11":6291457,"active":false,"minimized":true,"onCurrentDesktop":true,"normal":true,"geometry":[50,50,300,200]},
 {"pid":400,"active":false,"minimized":false,"onCurrentDesktop":true,"normal":false,"geometry":[0,760,1280,40]}]})";

// Checks each kind of window in kReport, then a second report whose numbers carry fractions.
TEST(KWinReport, ReadsEveryWindow) {
  const auto report = parseKWinReport(kReport);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->screen.width, 1280);
  ASSERT_EQ(report->windows.size(), 5U);
  const KWinWindow& terminal = report->windows[0];
  EXPECT_EQ(terminal.pid, 100);
  // A report entry without an "x11" key leaves xWindow empty, which is how a native window is told
  // from an Xwayland one.
  EXPECT_FALSE(terminal.xWindow);
  EXPECT_TRUE(terminal.active && terminal.onCurrentDesktop && terminal.normal && !terminal.minimized);
  EXPECT_EQ(terminal.geometry.x, 269);
  EXPECT_EQ(terminal.geometry.height, 427);
  EXPECT_EQ(report->windows[1].xWindow, 4194305U);
  EXPECT_FALSE(report->windows[2].onCurrentDesktop);
  // Process 0 is a valid reading, meaning KWin knows no process; a negative pid is refused in the
  // next test.
  EXPECT_EQ(report->windows[3].pid, 0);
  EXPECT_TRUE(report->windows[3].minimized);
  EXPECT_FALSE(report->windows[4].normal);
  // JavaScript may write whole numbers with a fraction of zero.
  const auto fractions = parseKWinReport(
      R"({"screen":[0,0,1280.0,800],"windows":[{"pid":7.0,"x11":12.0,"active":false,"minimized":false,)"
      R"("onCurrentDesktop":true,"normal":true,"geometry":[0.5,0,10,10]}]})");
  // 7.0 and 12.0 count as whole numbers, and a geometry value of 0.5 does not spoil the report,
  // whereas the next test refuses a pid of 1.5.
  ASSERT_TRUE(fractions);
  EXPECT_EQ(fractions->windows[0].pid, 7);
  EXPECT_EQ(fractions->windows[0].xWindow, 12U);
}

// Each bad report differs from a good one in a single respect where it can, so a refusal points at
// that one rule.
TEST(KWinReport, RefusesMalformedReportsAndMissingFields) {
  const std::string window =
      R"("pid":1,"active":false,"minimized":false,"onCurrentDesktop":true,"normal":true,"geometry":[0,0,9,9])";
  const auto with = [](const std::string& fields) {
    return R"({"screen":[0,0,1280,800],"windows":[{)" + fields + "}]}";
  };
  // One required field left out at a time, as an undefined property
  // vanishes from JSON.stringify's output.
  std::vector<std::string> cases;
  for (const char* key : {"\"pid\"", "\"active\"", "\"minimized\"", "\"onCurrentDesktop\"", "\"normal\"",
                          "\"geometry\""}) {
    std::string fields = window;
    // Cuts from the key through the comma before the next key. For "pid" start is 0 and end is 7,
    // so 8 characters go and the fields begin with "active".
    const auto start = fields.find(key);
    auto end = fields.find(",\"", start + 1);
    fields.erase(start, end == std::string::npos ? std::string::npos : end - start + 1);
    // "geometry" comes last, and the commas inside its array precede digits, so no end is found
    // and the text is cut to its end. The comma left after "normal" must go too, or the report
    // would be broken JSON rather than one lacking a field.
    if (!fields.empty() && fields.back() == ',') {
      fields.pop_back();
    }
    cases.push_back(with(fields));
  }
  // substr(8) drops the pid field with its comma, and substr(23) drops pid and active, so a wrong
  // value can take their place; changing the start of window shifts both offsets. 2147483648 and
  // 4294967296 lie one past the signed and unsigned 32-bit ranges. An "x11" of 0 or null is
  // refused, though leaving the key out is allowed.
  const std::vector<std::string> wrong = {
      "",
      "{",
      "[]",
      "null",
      R"({"windows":[]})",
      R"({"screen":[0,0,1280,800]})",
      R"({"screen":[0,0,1280],"windows":[]})",
      R"({"screen":[0,0,1280,-800],"windows":[]})",
      R"({"screen":"0,0,1280,800","windows":[]})",
      R"({"screen":[0,0,1280,800],"windows":{}})",
      R"({"screen":[0,0,1280,800],"windows":[1]})",
      with(R"("pid":-1,)" + window.substr(8)),
      with(R"("pid":2147483648,)" + window.substr(8)),
      with(R"("pid":1.5,)" + window.substr(8)),
      with(R"("pid":"1",)" + window.substr(8)),
      with(window + R"(,"x11":0)"),
      with(window + R"(,"x11":4294967296)"),
      with(window + R"(,"x11":null)"),
      with(R"("pid":1,"active":"true",)" + window.substr(23)),
      with(R"("pid":1,"active":1,)" + window.substr(23)),
      with(window.substr(0, window.find("\"geometry\"")) + R"("geometry":[0,0,9])"),
      with(window.substr(0, window.find("\"geometry\"")) + R"("geometry":[0,0,9,"9"])"),
  };
  cases.insert(cases.end(), wrong.begin(), wrong.end());
  // The control: if the unchanged window were refused, the refusals below would prove nothing.
  ASSERT_TRUE(parseKWinReport(with(window))) << "the complete window is read";
  for (const std::string& text : cases) {
    EXPECT_FALSE(parseKWinReport(text)) << text;
  }
}

TEST(KWinReport, TheScriptCarriesItsValuesAsJsonStrings) {
  // Nothing a bus name or token could hold ends the string it is written in.
  const std::string script = kwinReportScript(":1.5\");evil(\"", "/p", "a.b", "Report", "t\\n");
  EXPECT_NE(script.find(R"(":1.5\");evil(\"")"), std::string::npos) << script;
  // The token is three characters, t, backslash and n. Written out unescaped, JavaScript would
  // read the last two as a line break.
  EXPECT_NE(script.find(R"("t\\n")"), std::string::npos) << script;
  EXPECT_EQ(script.find(R"(":1.5");evil(")"), std::string::npos) << script;
}

// Xwayland's view: who owns the windows KWin has no process for, and the
// line of ancestors of a window inside a client (Tk's own id).
XSnapshot xwayland() {
  XSnapshot snapshot;
  snapshot.root = 1;
  XWindow window;
  window.id = 6291457;
  window.owner = 300;
  // The map stores a copy, so the same variable can be refilled for the next window.
  snapshot.windows[window.id] = window;
  window.id = 4194305;
  window.owner = 200;
  snapshot.windows[window.id] = window;
  snapshot.clientList = std::vector<std::uint32_t>{4194305, 6291457};
  return snapshot;
}

TEST(KWinDecision, ShownAndNoOtherApplicationActive) {
  // Dereferenced without a check, since ReadsEveryWindow already asserts that kReport parses.
  const KWinReport base = *parseKWinReport(kReport);
  const XSnapshot x = xwayland();
  struct Case {
    const char* name;
    std::function<void(KWinReport&)> change;
    // Null means the decision is made from KWin's report alone.
    const XSnapshot* xwayland;
    std::int32_t pid;
    std::uint32_t window;
    std::optional<Verdict> expected;
  };
  // Makes the window at index the only active one. The report has 5 windows, so index 99 leaves
  // none active.
  const auto activate = [](std::size_t index) {
    return [index](KWinReport& report) {
      for (std::size_t i = 0; i < report.windows.size(); ++i) {
        report.windows[i].active = i == index;
      }
    };
  };
  const auto none = [](KWinReport&) {};
  // The two unknown numbers differ by process: all of 200's windows have X11 numbers, so 12345 is
  // surely not one of them, while 100 has a native window that the number might mean, and the
  // answer stays open. The minimised case needs the snapshot because KWin gives that window
  // process 0.
  const std::vector<Case> cases = {
      {"a native window active, asking about an X11 window", none, nullptr, 200, 4194305, Verdict::away},
      {"own X11 window active", activate(1), nullptr, 200, 4194305, Verdict::visible},
      {"own window on another desktop, same process active", activate(1), nullptr, 200, 4194306, Verdict::away},
      {"nothing active", activate(99), nullptr, 200, 4194305, Verdict::visible},
      {"a panel active: its process shows no ordinary window", activate(4), nullptr, 200, 4194305,
       Verdict::visible},
      {"the right window, the wrong process", activate(1), nullptr, 100, 4194305, Verdict::away},
      {"a number that names no window, no native windows", activate(1), nullptr, 200, 12345, Verdict::away},
      {"a number that names no window, the process has a native one", none, nullptr, 100, 12345, std::nullopt},
      {"minimised", activate(99), &x, 300, 6291457, Verdict::away},
      {"moved wholly off the screen",
       [](KWinReport& report) {
         // The screen is 1280 wide, so the window now spans 1280 to 1580 and merely touches the
         // edge. Making it active rules out another application's focus as the reason for away.
         report.windows[1].geometry.x = 1280;
         report.windows[1].active = true;
         report.windows[0].active = false;
       },
       nullptr, 200, 4194305, Verdict::away},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one change from leaking into the next.
    KWinReport report = base;
    c.change(report);
    EXPECT_EQ(decideKWin(report, c.xwayland, c.pid, c.window), c.expected) << c.name;
  }
}

TEST(KWinDecision, XwaylandNamesWhatKWinDoesNotKnow) {
  KWinReport report = *parseKWinReport(kReport);
  // Otherwise being minimised would decide the answer before ownership mattered.
  report.windows[3].minimized = false;
  for (KWinWindow& window : report.windows) {
    // An empty xWindow compares unequal to a number, so the native windows become inactive as
    // well.
    window.active = window.xWindow == 6291457U;
  }
  // KWin has no process for window 6291457; only X-Resource knows it.
  EXPECT_TRUE(kwinNeedsXwayland(report, 4194305));
  // Without the snapshot, the unknown owner blocks both questions: whether 300 owns the requested
  // window, and whether the active window belongs to a process other than 200.
  EXPECT_EQ(decideKWin(report, nullptr, 300, 6291457), std::nullopt) << "whose window it is, nobody knows";
  EXPECT_EQ(decideKWin(report, nullptr, 200, 4194305), std::nullopt) << "whose window is active, nobody knows";
  const XSnapshot x = xwayland();
  // The snapshot names 300 as owner of the active window, which settles both: visible for 300,
  // away for 200.
  EXPECT_EQ(decideKWin(report, &x, 300, 6291457), Verdict::visible);
  EXPECT_EQ(decideKWin(report, &x, 200, 4194305), Verdict::away);
  EXPECT_EQ(decideKWin(report, &x, 200, 6291457), Verdict::away) << "another process's window";

  // A window inside the client window (Tk's `winfo id`) names the client.
  XSnapshot inner = x;
  inner.requestedExists = true;
  // The true flag is what marks 6291457 as the client. This snapshot has no live window manager
  // and no top-level windows, so listedClients returns nothing for it.
  inner.requestedLine = {{6291460, false}, {6291457, true}};
  EXPECT_EQ(decideKWin(report, &inner, 300, 6291460), Verdict::visible);
  EXPECT_EQ(decideKWin(report, &x, 300, 6291460), Verdict::away) << "without the line it names nothing";

  // With every process known and the window listed, X is not needed.
  report.windows[3].pid = 300;
  EXPECT_FALSE(kwinNeedsXwayland(report, 4194305));
  EXPECT_TRUE(kwinNeedsXwayland(report, 6291460));
}

}  // namespace
}  // namespace presence
