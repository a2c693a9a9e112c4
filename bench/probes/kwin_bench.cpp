// Times whole runs of brenvik-window-presence under KWin (Plasma's
// compositor, on its virtual output with Xwayland and its own session bus),
// the way the host application starts it, against peers in the same sitting:
//
//   brenvik-window-presence (KWin's script)  against the same script loaded,
//                                            run and unloaded with three
//                                            gdbus calls, each started bare,
//                                            which is what a script-based
//                                            check costs at the least
//   brenvik-window-presence (Xwayland only,  the same, without the session
//     no session bus)                        bus
//
// The session holds weston-terminal and five X11 client processes with 50
// windows in all, the last X11 window active. Run as root, the benchmark
// makes a throwaway user for the session, as the tests do.
//
//   cmake -S . -B build/rel -DCMAKE_BUILD_TYPE=Release -DBRENVIK_BENCH=ON
//   cmake --build build/rel --target bench_probes_kwin
//   build/rel/bench/probes/bench_probes_kwin [RUNS]
//
// RUNS defaults to 100.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "kwin_report.hpp"
#include "timing.hpp"

namespace {

using namespace probes_testing;
using probes_bench::Case;
using probes_bench::median;

constexpr int kClients = 5;
constexpr int kWindows = 50;

}  // namespace

int main(int argc, char** argv) {
  const auto runs = probes_bench::runsFromArguments(argc, argv, "bench_probes_kwin");
  if (!runs) {
    return 2;
  }
  if (!WaylandSession::kwinInstalled()) {
    std::fprintf(stderr, "kwin_wayland is not installed (Debian package kwin-wayland)\n");
    return 1;
  }
  auto setUp = probes_bench::startCompositor(WaylandSession::Kind::kwin, kClients, kWindows);
  if (!setUp) {
    return 1;
  }
  const auto& identity = setUp->identity;
  const auto& session = setUp->session;
  const auto& clients = setUp->clients;
  const EnvironmentChanges environment = session->environment();
  auto terminal = NativeClient::startWestonTerminal(*session);
  const WindowClient& front = *clients.back();
  const std::vector<std::string> asked = {decimal(static_cast<std::uint64_t>(front.pid())),
                                          decimal(front.windows().back())};
  // Every window listed (weston-terminal's too, which KWin would activate
  // when it comes), then the asked one activated.
  const std::string all = "return workspace.clientList().length;";
  if (!waitUntil([&] { return session->kwin(all) == std::to_string(kWindows + 1); }, std::chrono::seconds(30))) {
    std::fprintf(stderr, "KWin never listed the %d windows\n", kWindows + 1);
    return 1;
  }
  session->kwin("workspace.clientList().forEach(function (c) { if (c.windowId == " + asked[1] +
                   ") workspace.activeClient = c; }); return 0;");

  // The peer's script: the probe's own, reporting to a name nobody owns.
  const std::string script = session->runtimeDirectory() + "/peer.js";
  std::ofstream(script) << presence::kwinReportScript("org.brenvik.Nobody", "/", "org.brenvik.Nobody", "Report",
                                                      "0");
  chmod(script.c_str(), 0644);
  const std::vector<std::string> call = {"gdbus", "call", "--session", "--dest", "org.kde.KWin", "--object-path"};
  const auto gdbus = [&](const std::string& object, const std::vector<std::string>& method) {
    std::vector<std::string> argv = call;
    argv.push_back(object);
    argv.insert(argv.end(), method.begin(), method.end());
    return identity->command(argv);
  };
  // loadScript answers "(int32 ID,)", the object the script is run on.
  const probes_bench::Step run = [&](const std::string& loaded) {
    std::string id;
    for (const char c : loaded) {
      if (c >= '0' && c <= '9') id += c;
    }
    return gdbus("/" + id, {"--method", "org.kde.kwin.Script.run"});
  };
  const probes_bench::Step unload = [&](const std::string&) {
    return gdbus("/Scripting", {"--method", "org.kde.kwin.Scripting.unloadScript", "peer"});
  };

  auto probe = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), reachableProgram(WINDOW_PRESENCE_BINARY));
    return identity->command(arguments);
  };
  std::vector<Case> cases = {
      {"presence, KWin's script", probe(asked), environment, "visible\n", {}},
      {"gdbus load, run, unload",
       gdbus("/Scripting", {"--method", "org.kde.kwin.Scripting.loadScript", script, "peer"}),
       environment,
       "(true,)",
       {},
       {run, unload}},
      {"presence, Xwayland only", probe(asked), environment, "visible\n", {}},
  };
  cases[2].environment.emplace_back("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  if (!probes_bench::timeRounds(cases, *runs)) {
    return 1;
  }
  std::printf("%d alternating rounds under kwin_wayland --virtual (1280x800), weston-terminal and %d X11 windows "
              "in %d processes\n",
              *runs, kWindows, kClients);
  for (const Case& c : cases) {
    std::printf("  %-26s median %7.2f ms\n", c.name, median(c.samples));
  }
  std::printf("  presence (KWin) / gdbus:            %.2f\n", median(cases[0].samples) / median(cases[1].samples));
  std::printf("  presence (Xwayland) / gdbus:        %.2f\n", median(cases[2].samples) / median(cases[1].samples));
  (void)terminal;
  return 0;
}
