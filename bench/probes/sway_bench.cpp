// Times whole runs of both desktop probes on headless sway, the way the host
// application starts them, against peers in the same sitting:
//
//   brenvik-window-presence (sway's tree)       against swaymsg -t get_tree
//   brenvik-window-presence (Xwayland only,      the same, without SWAYSOCK
//     SWAYSOCK unset)
//   brenvik-screen-recording-permission          against grim, which captures
//                                                the screen through the same
//                                                screencopy global
//
// The session holds foot and five X11 client processes with 50 windows in
// all, the last X11 window focused. sway refuses root: run as root, the
// benchmark makes a throwaway user for the session, as the tests do.
//
//   cmake -S . -B build/rel -DCMAKE_BUILD_TYPE=Release -DBRENVIK_BENCH=ON
//   cmake --build build/rel --target bench_probes_sway
//   build/rel/bench/probes/bench_probes_sway [RUNS]
//
// RUNS defaults to 100.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "timing.hpp"

namespace {

using namespace probes_testing;
using probes_bench::Case;
using probes_bench::median;

constexpr int kClients = 5;
constexpr int kWindows = 50;

}  // namespace

int main(int argc, char** argv) {
  const auto runs = probes_bench::runsFromArguments(argc, argv, "bench_probes_sway");
  if (!runs) {
    return 2;
  }
  auto setUp = probes_bench::startCompositor(WaylandSession::Kind::sway, kClients, kWindows);
  if (!setUp) {
    return 1;
  }
  const auto& identity = setUp->identity;
  const auto& session = setUp->session;
  const auto& clients = setUp->clients;
  const EnvironmentChanges environment = session->environment();
  auto terminal = NativeClient::startFoot(*session);
  const WindowClient& front = *clients.back();
  const std::vector<std::string> asked = {decimal(static_cast<std::uint64_t>(front.pid())),
                                          decimal(front.windows().back())};
  // sway's criterion `id` is an Xwayland window's X11 id; the window may
  // still be on its way into the tree.
  for (int attempt = 0; attempt < 250 && !session->sway("[id=" + asked[1] + "] focus"); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto probe = [&](const char* binary, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), binary);
    return identity->command(arguments);
  };
  std::vector<Case> cases = {
      {"presence, sway's tree", probe(WINDOW_PRESENCE_BINARY, asked), environment, "visible\n", {}},
      {"swaymsg -t get_tree", identity->command({"swaymsg", "-t", "get_tree", "--raw"}), environment, "{", {}},
      {"presence, Xwayland only", probe(WINDOW_PRESENCE_BINARY, asked), environment, "visible\n", {}},
      {"permission, registry", probe(SCREEN_RECORDING_BINARY, {"--request"}), environment,
       "{\"screenRecording\":true}", {}},
      {"grim - (a capture)", identity->command({"grim", "-t", "ppm", "-"}), environment, "P6", {}},
  };
  cases[2].environment.emplace_back("SWAYSOCK", std::nullopt);
  if (!probes_bench::timeRounds(cases, *runs)) {
    return 1;
  }
  std::printf("%d alternating rounds on headless sway (1280x800), foot and %d X11 windows in %d processes\n",
              *runs, kWindows, kClients);
  for (const Case& c : cases) {
    std::printf("  %-26s median %7.2f ms\n", c.name, median(c.samples));
  }
  std::printf("  presence (sway) / swaymsg:          %.2f\n", median(cases[0].samples) / median(cases[1].samples));
  std::printf("  presence (Xwayland) / swaymsg:      %.2f\n", median(cases[2].samples) / median(cases[1].samples));
  std::printf("  permission / grim:                  %.2f\n", median(cases[3].samples) / median(cases[4].samples));
  (void)terminal;
  return 0;
}
