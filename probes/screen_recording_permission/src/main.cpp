// brenvik-screen-recording-permission --request
//
// Asks for screen-recording access and prints {"screenRecording":true} or
// {"screenRecording":false}; status 0 either way. Any other command line
// prints the usage line on stderr and exits with 64.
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
  const std::string_view line = permission::resultLine(permission::requestScreenCaptureAccess());
  std::fwrite(line.data(), 1, line.size(), stdout);
  return 0;
}
