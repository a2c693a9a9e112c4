// A connection to the X server named by DISPLAY whose whole exchange is
// bounded in time and never writes to standard error.
//
// XCB has no time limit of its own: it waits in poll() for as long as the
// server stays silent, also during the connection set-up. Here the probe
// opens the socket itself and hands it to XCB, and an alarm armed before the
// first byte shuts the socket down when the time is up. XCB then sees a
// broken connection, every reply after that is missing, and the caller reads
// that as "no answer" like any other failure; the process goes on to decide
// its own exit status.
//
// libxcb writes the server's reason for refusing a connection
// ("Authorization required, ...") straight to descriptor 2; that descriptor
// points at /dev/null while the connection is set up.
#pragma once

#include <xcb/xcb.h>

#include <chrono>

namespace probe_session {

class BoundedXConnection {
 public:
  // Connects to DISPLAY (a local socket, or TCP for host:N) with the cookie
  // that XAUTHORITY or ~/.Xauthority holds for it. The limit covers the
  // connection and every request until the object goes.
  explicit BoundedXConnection(std::chrono::seconds limit);
  ~BoundedXConnection();
  BoundedXConnection(const BoundedXConnection&) = delete;
  BoundedXConnection& operator=(const BoundedXConnection&) = delete;

  // The XCB connection; check ok() before and after use.
  xcb_connection_t* get() const { return connection_; }
  int screenNumber() const { return screen_; }
  // True while the connection works: it was made, the server admitted the
  // client, and neither the server nor the deadline broke it since.
  bool ok() const;

 private:
  xcb_connection_t* connection_ = nullptr;
  int screen_ = 0;
};

}  // namespace probe_session
