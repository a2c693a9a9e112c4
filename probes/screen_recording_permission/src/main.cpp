// brenvik-screen-recording-permission --request
//
// Asks for screen-recording access and prints {"screenRecording":true} or
// {"screenRecording":false}; status 0 either way. Any other command line
// prints the usage line on stderr and exits with 64. If the answer cannot be
// written, the status is 1, so that the host never takes silence for an answer.
#include <csignal>
#include <cstdio>

#include "capture_access.hpp"
#include "permission.hpp"

namespace {

int usage() {
  std::fputs("usage: brenvik-screen-recording-permission --request\n", stderr);
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  if (!permission::isRequestCommandLine(argc, argv)) {
    return usage();
  }
  // A closed pipe on stdout must give status 1, not death by SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  const std::string_view line = permission::resultLine(permission::requestScreenCaptureAccess());
  const bool written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
  return written && std::fflush(stdout) == 0 ? 0 : 1;
}
