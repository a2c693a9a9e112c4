// Times whole runs of brenvik-window-presence the way the host application
// starts it, against a peer in the same sitting, and counts its round trips.
//
// Three private sessions run side by side, each Xvfb with openbox and five
// client processes holding 5, 50 and 200 windows in all, the last process
// frontmost. Each round runs the probe once per session (for a window of
// the frontmost process, "visible") and `xprop -root _NET_ACTIVE_WINDOW`
// once on the 50-window session, so every figure comes from the same
// minutes of machine load. Prints min, median and 90th percentile per case
// and the two ratios that matter:
//   200 windows / 5 windows      (target at most 1.5: cost must not grow with the window count)
//   50 windows / xprop            (target at most 2)
// Then it runs the probe and xprop once per session under strace and counts
// their round trips with the X server.
//
//   cmake -S . -B build/rel -DCMAKE_BUILD_TYPE=Release -DBRENVIK_BENCH=ON
//   cmake --build build/rel --target bench_window_presence
//   build/rel/bench/probes/bench_window_presence [--probe PATH] [RUNS]
//
// --probe times another build of the program (an older one, say) instead of
// the one built beside the benchmark. RUNS defaults to 200.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "process.hpp"
#include "timing.hpp"
#include "x_session.hpp"

namespace {

using namespace probes_testing;
using probes_bench::timeRun;

constexpr int kClients = 5;
constexpr int kWindowCounts[] = {5, 50, 200};

struct Summary {
  double min = 0;
  double median = 0;
  double p90 = 0;
};

Summary summarise(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples.front(), samples[samples.size() / 2], samples[samples.size() * 9 / 10]};
}

// One Xvfb with openbox and kClients processes sharing `windows` windows.
struct Session {
  std::unique_ptr<XvfbServer> server;
  std::unique_ptr<WindowManager> manager;
  std::vector<std::unique_ptr<WindowClient>> clients;
  int windows = 0;
  std::vector<std::string> probeArguments;  // pid and window of the frontmost process
  std::vector<double> samples;
};

std::string startSession(int windows, Session& session) {
  session.windows = windows;
  auto server = XvfbServer::start();
  if (!server) {
    return server.error();
  }
  session.server = std::move(*server);
  auto manager = WindowManager::start(*session.server);
  if (!manager) {
    return manager.error();
  }
  session.manager = std::move(*manager);
  for (int c = 0; c < kClients; ++c) {
    std::vector<std::string> layouts;
    for (int w = c; w < windows; w += kClients) {
      layouts.push_back("normal:200x150+" + decimal(static_cast<std::uint64_t>(20 * (w % 25))) + "+" +
                        decimal(static_cast<std::uint64_t>(4 * w)));
    }
    auto client = WindowClient::start(*session.server, layouts);
    if (!client) {
      return client.error();
    }
    session.clients.push_back(std::move(*client));
  }
  const WindowClient& front = *session.clients.back();
  if (!xdotool(*session.server, {"windowactivate", "--sync", decimal(front.windows()[0])})) {
    return "cannot activate a window";
  }
  session.probeArguments = {decimal(static_cast<std::uint64_t>(front.pid())), decimal(front.windows()[0])};
  return {};
}

// Round trips of one run, counted under strace: a round trip is a write to
// the server followed by a read of its answer, so the count is the number of
// places where the run's sends (writev, sendmsg) give way to receives
// (recvmsg, and recvfrom for the connection set-up, as XCB and Xlib read).
// Several writes in a row are one batch;
// several reads in a row are one answer arriving in pieces. -1 when strace
// is missing.
int countRoundTrips(const std::vector<std::string>& argv, const EnvironmentChanges& environment) {
  TempDir dir;
  const std::string trace = dir.path() + "/trace";
  std::vector<std::string> traced = {"strace", "-f", "-qq", "-e", "trace=writev,sendmsg,recvmsg,recvfrom",
                                     "-o",     trace};
  traced.insert(traced.end(), argv.begin(), argv.end());
  if (run(traced, environment).status != 0) {
    return -1;
  }
  std::ifstream lines(trace);
  int count = 0;
  bool sending = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("writev(") != std::string::npos || line.find("sendmsg(") != std::string::npos) {
      sending = true;
    } else if ((line.find("recvmsg(") != std::string::npos || line.find("recvfrom(") != std::string::npos) &&
               sending) {
      sending = false;
      ++count;
    }
  }
  return count;
}

void print(const char* name, const Summary& s) {
  std::printf("  %-28s min %6.2f ms   median %6.2f ms   p90 %6.2f ms\n", name, s.min, s.median, s.p90);
}

}  // namespace

int main(int argc, char** argv) {
  std::string probe = WINDOW_PRESENCE_BINARY;
  int runs = 200;
  int next = 1;
  if (next + 1 < argc && std::strcmp(argv[next], "--probe") == 0) {
    probe = argv[next + 1];
    next += 2;
  }
  if (next < argc) {
    const char* end = argv[next] + std::strlen(argv[next]);
    if (std::from_chars(argv[next], end, runs).ptr != end || runs < 1 || next + 1 < argc) {
      std::fprintf(stderr, "usage: bench_window_presence [--probe PATH] [RUNS]\n");
      return 2;
    }
  }

  std::vector<Session> sessions(std::size(kWindowCounts));
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (const std::string error = startSession(kWindowCounts[i], sessions[i]); !error.empty()) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
  }
  Session& fifty = sessions[1];
  const std::vector<std::string> xprop = {"xprop", "-root", "_NET_ACTIVE_WINDOW"};
  std::vector<double> xpropSamples;
  for (int round = 0; round < runs; ++round) {
    for (Session& session : sessions) {
      std::vector<std::string> command = {probe};
      command.insert(command.end(), session.probeArguments.begin(), session.probeArguments.end());
      const double ms = timeRun(command, session.server->environment(), "visible\n");
      if (ms < 0) {
        return 1;
      }
      session.samples.push_back(ms);
    }
    const double ms = timeRun(xprop, fifty.server->environment(), "_NET_ACTIVE_WINDOW");
    if (ms < 0) {
      return 1;
    }
    xpropSamples.push_back(ms);
  }

  std::printf("%s, %d alternating rounds under Xvfb + openbox, %d client processes\n", probe.c_str(), runs,
              kClients);
  for (const Session& session : sessions) {
    print((std::to_string(session.windows) + " windows").c_str(), summarise(session.samples));
  }
  const Summary peer = summarise(xpropSamples);
  print("xprop -root (50 windows)", peer);
  const double five = summarise(sessions[0].samples).median;
  const double twoHundred = summarise(sessions[2].samples).median;
  const double fiftyMedian = summarise(fifty.samples).median;
  std::printf("  median 200 windows / 5 windows: %.2f (target <= 1.5)\n", twoHundred / five);
  std::printf("  median 50 windows / xprop:      %.2f (target <= 2)\n", fiftyMedian / peer.median);

  std::printf("round trips per run (sends followed by receives, under strace):");
  for (const Session& session : sessions) {
    std::vector<std::string> command = {probe};
    command.insert(command.end(), session.probeArguments.begin(), session.probeArguments.end());
    std::printf("  %d windows: %d", session.windows, countRoundTrips(command, session.server->environment()));
  }
  std::printf("  xprop: %d\n", countRoundTrips(xprop, fifty.server->environment()));
  return 0;
}
