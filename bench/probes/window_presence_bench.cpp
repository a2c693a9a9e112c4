// Times whole runs of brenvik-window-presence, the way the host application
// starts it: a private Xvfb with openbox and 50 client windows owned by five
// processes (WINDOWS_PER_PROCESS, default 10), one of them frontmost; then the built program runs RUNS times
// (default 200) for a window of the frontmost process and once per run for a
// window of a background process, and as often with a rejected command line
// (the cost of starting the process at all). Prints min, median and 90th percentile in
// milliseconds for each case.
//
//   cmake -S . -B build/rel -DCMAKE_BUILD_TYPE=Release -DBRENVIK_BENCH=ON
//   cmake --build build/rel --target bench_window_presence
//   build/rel/bench/probes/bench_window_presence [RUNS] [WINDOWS_PER_PROCESS]
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "process.hpp"
#include "x_session.hpp"

namespace {

using namespace probes_testing;

constexpr int kClients = 5;

struct Summary {
  double min = 0;
  double median = 0;
  double p90 = 0;
};

Summary summarise(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples.front(), samples[samples.size() / 2], samples[samples.size() * 9 / 10]};
}

// Times `runs` runs; returns nothing when any run does not print `expected`.
std::optional<Summary> timeRuns(const XvfbServer& server, const std::vector<std::string>& arguments, int runs,
                                int expectedStatus, const std::string& expected) {
  std::vector<double> samples;
  std::vector<std::string> argv{WINDOW_PRESENCE_BINARY};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const RunResult result = run(argv, server.environment());
    const auto stop = std::chrono::steady_clock::now();
    if (result.status != expectedStatus || result.out != expected) {
      std::fprintf(stderr, "unexpected answer: status %d, output \"%s\"\n", result.status,
                   result.out.c_str());
      return std::nullopt;
    }
    samples.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
  }
  return summarise(std::move(samples));
}

bool parseCount(const char* text, int& value) {
  const char* end = text + std::strlen(text);
  return std::from_chars(text, end, value).ptr == end && value >= 1;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 200;
  int windowsPerClient = 10;
  if (argc > 3 || (argc > 1 && !parseCount(argv[1], runs)) ||
      (argc > 2 && !parseCount(argv[2], windowsPerClient))) {
    std::fprintf(stderr, "usage: bench_window_presence [RUNS] [WINDOWS_PER_PROCESS]\n");
    return 2;
  }
  auto server = XvfbServer::start();
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  auto manager = WindowManager::start(**server);
  if (!manager) {
    std::fprintf(stderr, "%s\n", manager.error().c_str());
    return 1;
  }
  std::vector<std::unique_ptr<WindowClient>> clients;
  for (int c = 0; c < kClients; ++c) {
    std::vector<std::string> layouts;
    for (int w = 0; w < windowsPerClient; ++w) {
      const int index = c * windowsPerClient + w;
      layouts.push_back("normal:200x150+" + decimal(static_cast<std::uint64_t>(20 * (index % 25))) + "+" +
                      decimal(static_cast<std::uint64_t>(15 * index)));
    }
    auto client = WindowClient::start(**server, layouts);
    if (!client) {
      std::fprintf(stderr, "%s\n", client.error().c_str());
      return 1;
    }
    clients.push_back(std::move(*client));
  }
  const WindowClient& front = *clients.back();
  if (!xdotool(**server, {"windowactivate", "--sync", decimal(front.windows()[0])})) {
    std::fprintf(stderr, "cannot activate a window\n");
    return 1;
  }
  std::printf("brenvik-window-presence, %d windows of %d processes under openbox, %d runs each\n",
              kClients * windowsPerClient, kClients, runs);
  auto arguments = [](const WindowClient& client) {
    return std::vector<std::string>{decimal(static_cast<std::uint64_t>(client.pid())),
                                    decimal(client.windows()[0])};
  };
  const auto visible = timeRuns(**server, arguments(front), runs, 0, "visible\n");
  const auto away = timeRuns(**server, arguments(*clients.front()), runs, 0, "away\n");
  // The floor: the same program rejecting its command line, which starts the
  // process and exits before any X connection.
  const auto floor = timeRuns(**server, {"0", "1"}, runs, 64, "");
  if (!visible || !away || !floor) {
    return 1;
  }
  std::printf("frontmost window (visible):  min %.2f ms, median %.2f ms, p90 %.2f ms\n", visible->min,
              visible->median, visible->p90);
  std::printf("background window (away):    min %.2f ms, median %.2f ms, p90 %.2f ms\n", away->min,
              away->median, away->p90);
  std::printf("process start only (64):     min %.2f ms, median %.2f ms, p90 %.2f ms\n", floor->min,
              floor->median, floor->p90);
  return 0;
}
