// Whole-run timing shared by the probe benchmarks.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "process.hpp"

namespace probes_bench {

// Runs argv once, the way the host starts a probe, and returns the wall
// time in milliseconds, or a negative value (with a line on stderr) when
// the run fails or its output does not start with `expected`.
inline double timeRun(const std::vector<std::string>& argv, const probes_testing::EnvironmentChanges& environment,
                      const std::string& expected) {
  const auto start = std::chrono::steady_clock::now();
  const probes_testing::RunResult result = probes_testing::run(argv, environment);
  const auto stop = std::chrono::steady_clock::now();
  if (result.status != 0 || result.out.rfind(expected, 0) != 0) {
    std::string command;
    for (const std::string& argument : argv) {
      command += (command.empty() ? "" : " ") + argument;
    }
    std::fprintf(stderr, "unexpected answer from %s: status %d, output \"%.60s\"\n", command.c_str(),
                 result.status, result.out.c_str());
    return -1;
  }
  return std::chrono::duration<double, std::milli>(stop - start).count();
}

}  // namespace probes_bench
