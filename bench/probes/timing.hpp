// Whole-run timing shared by the probe benchmarks, and the set-up the
// compositor benchmarks share.
#pragma once

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "process.hpp"
#include "wayland_session.hpp"
#include "x_session.hpp"

namespace probes_bench {

inline std::string commandLine(const std::vector<std::string>& argv) {
  std::string command;
  for (const std::string& argument : argv) {
    command += (command.empty() ? "" : " ") + argument;
  }
  return command;
}

// Runs argv once, the way the host starts a probe, and returns the wall
// time in milliseconds and the output; nothing (with a line on stderr) when
// the run fails.
inline std::optional<std::pair<double, std::string>> timedRun(const std::vector<std::string>& argv,
                                                             const probes_testing::EnvironmentChanges& environment) {
  const auto start = std::chrono::steady_clock::now();
  probes_testing::RunResult result = probes_testing::run(argv, environment);
  const auto stop = std::chrono::steady_clock::now();
  if (result.status != 0) {
    std::fprintf(stderr, "%s failed: status %d, output \"%.60s\"\n", commandLine(argv).c_str(), result.status,
                 result.out.c_str());
    return std::nullopt;
  }
  return std::make_pair(std::chrono::duration<double, std::milli>(stop - start).count(), std::move(result.out));
}

// The wall time of one run of argv in milliseconds, or a negative value
// (with a line on stderr) when the run fails or its output does not start
// with `expected`.
inline double timeRun(const std::vector<std::string>& argv, const probes_testing::EnvironmentChanges& environment,
                      const std::string& expected) {
  const auto run = timedRun(argv, environment);
  if (!run) {
    return -1;
  }
  if (run->second.rfind(expected, 0) != 0) {
    std::fprintf(stderr, "unexpected answer from %s: \"%.60s\"\n", commandLine(argv).c_str(), run->second.c_str());
    return -1;
  }
  return run->first;
}

inline double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// A further command of a case, made from the output of the one before (a
// peer that needs several commands, each started bare).
using Step = std::function<std::vector<std::string>(const std::string& previousOutput)>;

// One timed command, or commands, and its samples: the time of a round is
// the sum of its commands' times, and the last one's output must start with
// `expected`.
struct Case {
  const char* name;
  std::vector<std::string> argv;
  probes_testing::EnvironmentChanges environment;
  std::string expected;
  std::vector<double> samples;
  std::vector<Step> then = {};
};

// Runs every case once per round, alternating; false when a run fails.
inline bool timeRounds(std::vector<Case>& cases, int runs) {
  for (int round = 0; round < runs; ++round) {
    for (Case& c : cases) {
      auto run = timedRun(c.argv, c.environment);
      double ms = run ? run->first : 0;
      for (const Step& step : c.then) {
        if (!run) {
          break;
        }
        const std::string previous = std::move(run->second);
        run = timedRun(step(previous), c.environment);
        ms += run ? run->first : 0;
      }
      if (!run) {
        return false;
      }
      if (run->second.rfind(c.expected, 0) != 0) {
        std::fprintf(stderr, "unexpected answer in case \"%s\": \"%.60s\"\n", c.name, run->second.c_str());
        return false;
      }
      c.samples.push_back(ms);
    }
  }
  return true;
}

// The number of rounds from the command line ([RUNS], default 100);
// nullopt after a usage line on stderr.
inline std::optional<int> runsFromArguments(int argc, char** argv, const char* program) {
  int runs = 100;
  bool ok = argc <= 2;
  if (argc == 2) {
    const char* end = argv[1] + std::strlen(argv[1]);
    ok = std::from_chars(argv[1], end, runs).ptr == end && runs >= 1;
  }
  if (!ok) {
    std::fprintf(stderr, "usage: %s [RUNS]\n", program);
    return std::nullopt;
  }
  return runs;
}

// A compositor session as a throwaway user (when run as root), with
// `windows` X11 windows spread over `processes` client processes.
struct CompositorSetUp {
  std::unique_ptr<probes_testing::Identity> identity;
  std::unique_ptr<probes_testing::WaylandSession> session;
  std::vector<std::unique_ptr<probes_testing::WindowClient>> clients;
};

inline std::optional<CompositorSetUp> startCompositor(probes_testing::WaylandSession::Kind kind, int processes,
                                                      int windows) {
  CompositorSetUp setUp;
  auto identity = probes_testing::Identity::create();
  if (!identity) {
    std::fprintf(stderr, "%s\n", identity.error().c_str());
    return std::nullopt;
  }
  setUp.identity = std::move(*identity);
  auto session = probes_testing::WaylandSession::start(*setUp.identity, kind);
  if (!session) {
    std::fprintf(stderr, "%s\n", session.error().c_str());
    return std::nullopt;
  }
  setUp.session = std::move(*session);
  for (int c = 0; c < processes; ++c) {
    std::vector<std::string> layouts;
    for (int w = c; w < windows; w += processes) {
      layouts.push_back("normal:200x150+0+0");
    }
    auto client =
        probes_testing::WindowClient::startWith(setUp.identity->command({}), setUp.session->environment(), layouts);
    if (!client) {
      std::fprintf(stderr, "%s\n", client.error().c_str());
      return std::nullopt;
    }
    setUp.clients.push_back(std::move(*client));
  }
  return setUp;
}

}  // namespace probes_bench
