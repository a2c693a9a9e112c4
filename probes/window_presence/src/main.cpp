// brenvik-window-presence PID WINDOW
//
// Prints "visible" when the window is on screen and no other frontmost
// application shows an ordinary window, else "away". Statuses: 0 verdict
// printed, 1 no source can tell (no window list), 64 command-line error.
// Never writes to stderr.
#include <csignal>
#include <cstdio>

#include "desktop.hpp"
#include "presence.hpp"
#include "window_server.hpp"

namespace {
constexpr int kCannotTell = 1;
constexpr int kUsage = 64;
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    return kUsage;
  }
  const auto processId = presence::parseProcessId(argv[1]);
  if (!processId) {
    return kUsage;
  }
  const auto window = presence::parseWindowNumber(argv[2]);
  if (!window) {
    return kUsage;
  }
  // A closed pipe on stdout, or a window server that drops the connection,
  // must end the run with a status rather than kill it with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  const std::optional<presence::Verdict> verdict =
      presence::decide(presence::readDesktop(*window), *processId, *window);
  if (!verdict) {
    return kCannotTell;
  }
  const std::string_view word = presence::verdictWord(*verdict);
  std::fwrite(word.data(), 1, word.size(), stdout);
  std::fputc('\n', stdout);
  return std::fflush(stdout) == 0 ? 0 : kCannotTell;
}
