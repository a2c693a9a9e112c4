// brenvik-screen-recording-permission end to end: the command line, a real
// X server, no display at all, and the Wayland route against a real
// permission store (xdg-permission-store) on a private session bus, with and
// without a stand-in for the portal's Screenshot frontend.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus_loop.hpp"
#include "permission.hpp"
#include "process.hpp"
#include "wayland_session.hpp"
#include "x_session.hpp"

namespace {

using probes_testing::ChildProcess;
using probes_testing::EnvironmentChanges;
using probes_testing::RunResult;
using probes_testing::StartOptions;
using probes_testing::TempDir;

// Spelled out here instead of calling resultLine, so that a change to the program's output fails
// these tests.
constexpr const char* kGranted = "{\"screenRecording\":true}\n";
constexpr const char* kDenied = "{\"screenRecording\":false}\n";

// Puts the binary's path in front as argv[0]; callers pass just the arguments after it.
RunResult runProbe(const std::vector<std::string>& arguments, const EnvironmentChanges& environment) {
  std::vector<std::string> argv{SCREEN_RECORDING_BINARY};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return probes_testing::run(argv, environment);
}

// Neither an X display nor a Wayland compositor nor a session bus.
EnvironmentChanges bareEnvironment(const std::string& runtimeDir) {
  // A nullopt value means the variable is removed, which keeps the desktop of whoever runs the
  // tests out of the result. The runtime directory is given by the caller, because the probe looks
  // there for a Wayland socket and for the user bus.
  return {{"DISPLAY", std::nullopt},
          {"WAYLAND_DISPLAY", std::nullopt},
          {"XDG_SESSION_TYPE", std::nullopt},
          {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
          {"XDG_RUNTIME_DIR", runtimeDir}};
}

TEST(ScreenRecordingCommandLine, AnythingButRequestPrintsUsage) {
  // The first case leaves argc at 1, while {""} has the right count with an empty argument; both
  // must end in the same usage text.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"--request", "--request"}, {"--request", "x"}, {"--REQUEST"}, {"-request"}, {"request"}, {""},
  };
  TempDir runtime;
  for (const auto& arguments : cases) {
    const RunResult result = runProbe(arguments, bareEnvironment(runtime.path()));
    const std::string shown = arguments.empty() ? "(none)" : arguments[0];
    EXPECT_EQ(result.status, 64) << shown;
    // Usage goes to stderr alone, so a host reading stdout finds no answer there.
    EXPECT_EQ(result.out, "") << shown;
    EXPECT_EQ(result.err, "usage: brenvik-screen-recording-permission --request\n") << shown;
  }
}

// The root window of a real X server is readable, so captureRootPixel succeeds and the portal is
// not consulted.
TEST(ScreenRecordingX11, GrantedWhenTheRootWindowCanBeRead) {
  auto server = probes_testing::XvfbServer::start();
  // The result holds either a pointer to the server or an error, hence the double dereference
  // below.
  ASSERT_TRUE(server) << server.error();
  const RunResult result = runProbe({"--request"}, (*server)->environment());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, kGranted);
  EXPECT_EQ(result.err, "");
}

TEST(ScreenRecordingX11, DeniedWithoutDisplayOrSessionBus) {
  TempDir runtime;  // an empty runtime directory: no user bus socket either
  std::vector<EnvironmentChanges> environments = {bareEnvironment(runtime.path())};
  environments.push_back(bareEnvironment(runtime.path()));
  // A Wayland session whose compositor does not exist: the registry gives nullopt, there is no X
  // display to read, and the portal route ends at the lack of a bus address. The entry comes after
  // the nullopt one for the same name and relies on the later change winning.
  environments.back().emplace_back("WAYLAND_DISPLAY", "wayland-test");
  environments.push_back(bareEnvironment(runtime.path()));
  environments.back().emplace_back("DISPLAY", ":65000");  // nothing listens there
  for (const auto& environment : environments) {
    const RunResult result = runProbe({"--request"}, environment);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, kDenied);
    EXPECT_EQ(result.err, "");
  }
}

TEST(ScreenRecordingX11, AnswerThatCannotBeWrittenIsNotSuccess) {
  TempDir runtime;
  // Writes to /dev/full fail with ENOSPC. As stdout is buffered, the failure can surface as late
  // as the fflush in main, which is why its result counts too. With exec the shell is replaced, so
  // the status seen is the probe's own.
  const std::string command = std::string("exec '") + SCREEN_RECORDING_BINARY + "' --request >/dev/full";
  const RunResult result = probes_testing::run({"/bin/sh", "-c", command}, bareEnvironment(runtime.path()));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "");
}

TEST(ScreenRecordingX11, AnswerOnAClosedPipeIsNotSuccess) {
  TempDir runtime;
  // The probe ignores SIGPIPE, so the write fails with EPIPE and becomes status 1.
  const RunResult result = probes_testing::runIntoClosedPipe({SCREEN_RECORDING_BINARY, "--request"},
                                                             bareEnvironment(runtime.path()));
  EXPECT_EQ(result.status, 1);  // not 141, killed by SIGPIPE
  EXPECT_EQ(result.err, "");
}

TEST(ScreenRecordingX11, RefusedConnectionIsDeniedSilently) {
  TempDir dir;
  const std::string authority = dir.path() + "/Xauthority";
  auto server = probes_testing::XvfbServer::start(authority);
  ASSERT_TRUE(server) << server.error();
  auto environment = (*server)->environment();
  // An authority file that does not exist leaves the client without a cookie, and the server
  // refuses it. The empty stderr checked below shows that libxcb's refusal text is held back.
  environment.emplace_back("XAUTHORITY", dir.path() + "/none");
  const RunResult refused = runProbe({"--request"}, environment);
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(refused.out, kDenied);
  EXPECT_EQ(refused.err, "");
  // XAUTHORITY was appended last, so back() is that entry. With the real file the same server
  // grants, which shows that the refusal came from the cookie and not from a broken server.
  environment.back().second = authority;
  const RunResult admitted = runProbe({"--request"}, environment);
  EXPECT_EQ(admitted.out, kGranted);
  EXPECT_EQ(admitted.err, "");
}

TEST(ScreenRecordingX11, ServerThatDoesNotAnswerIsDenied) {
  auto server = probes_testing::XvfbServer::start();
  ASSERT_TRUE(server) << server.error();
  {
    // Another client holds the server: requests are queued, not answered.
    auto grab = probes_testing::ServerGrab::start(**server);
    // The grab lives only in this block, so the cases after it depend on the stopped server alone.
    ASSERT_TRUE(grab) << grab.error();
    const RunResult result = runProbe({"--request"}, (*server)->environment());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, kDenied);
    EXPECT_EQ(result.err, "");
  }
  // A stopped server accepts the connection in the kernel and never
  // answers. (The run would be killed after 30 s: status 137.)
  (*server)->freeze();
  const RunResult stopped = runProbe({"--request"}, (*server)->environment());
  (*server)->thaw();
  // Checked after the thaw, so the server is running again whatever these expectations find.
  EXPECT_EQ(stopped.status, 0);
  EXPECT_EQ(stopped.out, kDenied);
  EXPECT_EQ(stopped.err, "");
  // Closed stdout while the deadline answers: still not a success.
  (*server)->freeze();
  const RunResult unwritable =
      probes_testing::runIntoClosedPipe({SCREEN_RECORDING_BINARY, "--request"}, (*server)->environment());
  (*server)->thaw();
  // Two failures meet here: the server's silence leads to the "false" line, and that line cannot
  // be written, so the status must be 1 and not the 0 of an ordinary denial.
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_EQ(unwritable.err, "");
}

TEST(ScreenRecordingPortal, BusThatNeverAnswersIsDeniedAfterTheTimeout) {
  // A socket that accepts connections and never says a word: the probe must
  // give up on its own (the run is killed after 30 s, which fails the test).
  TempDir dir;
  const std::string path = dir.path() + "/bus";
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // snprintf keeps the terminating null and cuts a path that would overflow sun_path.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The kernel completes connections up to the backlog without an accept() call, so the client
  // gets connected and then waits for an authentication reply that never comes.
  ASSERT_EQ(listen(listener, 8), 0);
  EnvironmentChanges environment = bareEnvironment(dir.path());
  // Names no running compositor; it only makes this a Wayland session, so that the portal route is
  // taken once the compositor and X have failed.
  environment.emplace_back("WAYLAND_DISPLAY", "brenvik-test-wayland");
  environment.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path);
  // The probe's own limit for connecting to the bus is 10 s, well inside the 30 s after which the
  // run is killed.
  const RunResult result = runProbe({"--request"}, environment);
  // The listener stays open until the probe has ended; closed earlier, it would turn the silent
  // bus into a refused connection and the timeout would go untested.
  close(listener);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, kDenied);
  EXPECT_EQ(result.err, "");
}

// A dbus-daemon of its own (no service activation, so nothing else can be
// started on it) with xdg-permission-store attached, data in a temp dir.
class PrivateSessionBus {
 public:
  // With `everyUser`, clients of any user may connect (a compositor's
  // session user, while the test runs as root).
  static std::unique_ptr<PrivateSessionBus> start(std::string& error, bool everyUser = false) {
    // The constructor is private, which rules out make_unique. On each early return below the
    // unique_ptr destroys the half-built bus, and with it whatever was started so far.
    auto bus = std::unique_ptr<PrivateSessionBus>(new PrivateSessionBus);
    // Mode 0711 lets other users pass through the directory to the socket without being able to
    // list it.
    if (everyUser && chmod(bus->dir_.path().c_str(), 0711) != 0) {
      error = "cannot open the bus directory";
      return nullptr;
    }
    const std::string config = bus->dir_.path() + "/bus.conf";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the daemon reads it.
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\""
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type>"
           "<listen>unix:path="
        << bus->dir_.path()
        << "/bus</listen>"
           "<auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/>"
        << (everyUser ? "<allow user=\"*\"/>" : "") << "</policy></busconfig>\n";
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
      error = "pipe failed";
      return nullptr;
    }
    StartOptions options;
    // The daemon is told to print its address on descriptor 3, so the write end has to reach it
    // under that number.
    options.inheritFd = ready[1];
    auto daemon = ChildProcess::start(
        {"dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile", "--print-address=3"}, {},
        options);
    // With the parent's copy closed, the read loop below sees end of file when the daemon exits
    // without printing; otherwise it would block forever.
    close(ready[1]);
    if (!daemon) {
      close(ready[0]);
      error = daemon.error();
      return nullptr;
    }
    bus->daemon_ = std::move(*daemon);
    std::string address;
    char c = 0;
    // Reads byte by byte up to the line feed. End of file or an error also ends the loop, and an
    // address that is still empty is then reported as a failure.
    while (read(ready[0], &c, 1) == 1 && c != '\n') {
      address.push_back(c);
    }
    close(ready[0]);
    if (address.empty()) {
      error = "dbus-daemon did not print its address";
      return nullptr;
    }
    bus->address_ = address;
    // A private connection, not the shared one of g_bus_get, so the destructor can close it
    // without affecting other users. The message-bus flag makes GDBus say Hello, which the bus
    // requires before other calls.
    bus->connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus->connection_ == nullptr) {
      error = "cannot connect to the private bus";
      return nullptr;
    }
    // HOME and XDG_DATA_HOME lie in the temporary directory, so the tests neither read nor change
    // the permissions stored for the real user.
    auto store = ChildProcess::start({"/usr/libexec/xdg-permission-store"},
                                     {{"DBUS_SESSION_BUS_ADDRESS", address},
                                      {"HOME", bus->dir_.path()},
                                      {"XDG_DATA_HOME", bus->dir_.path() + "/data"}});
    if (!store) {
      error = store.error();
      return nullptr;
    }
    bus->store_ = std::move(*store);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // A started process has not necessarily claimed its bus name yet, and a Lookup sent too early
    // would fail. The name is polled every 20 ms, for at most 20 s.
    while (!bus->hasOwner("org.freedesktop.impl.portal.PermissionStore")) {
      if (std::chrono::steady_clock::now() >= deadline) {
        error = "xdg-permission-store did not appear on the bus";
        return nullptr;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return bus;
  }

  // Runs before the members are destroyed, so the connection is closed while the daemon is still
  // there. The pointer is null when start failed before connecting.
  ~PrivateSessionBus() {
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
  }

  const std::string& address() const { return address_; }

  // Stores VALUE for app id "" in the screenshot entry, through the store's
  // own D-Bus method, as the portal does after asking the user.
  bool setScreenshotPermission(const char* value) {
    // The "^as" format reads strings up to the null entry, so the array must end with one.
    const gchar* values[] = {value, nullptr};
    // The arguments are the table, whether to create it, the entry, the app id and the
    // permissions. TRUE matters because the store begins with an empty data directory, where the
    // table does not exist yet.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.impl.portal.PermissionStore",
        "/org/freedesktop/impl/portal/PermissionStore", "org.freedesktop.impl.portal.PermissionStore",
        "SetPermission", g_variant_new("(sbss^as)", "screenshot", TRUE, "screenshot", "", values), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, nullptr);
    if (reply == nullptr) {
      return false;
    }
    g_variant_unref(reply);
    return true;
  }

  // The probe's environment: a Wayland session without X, on this bus.
  EnvironmentChanges waylandEnvironment() const {
    // No compositor listens under this display name and DISPLAY is removed, so the first two
    // routes fail and the answer is left to the store and portal on this bus.
    return {{"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", "brenvik-test-wayland"},
            {"XDG_SESSION_TYPE", std::nullopt},
            {"XDG_RUNTIME_DIR", dir_.path()},
            {"DBUS_SESSION_BUS_ADDRESS", address_}};
  }

 private:
  PrivateSessionBus() = default;

  bool hasOwner(const char* name) {
    // A failed call counts as "no owner", so start simply polls again until its deadline.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5'000, nullptr, nullptr);
    // The "b" format writes a gboolean, which is an int; a C++ bool would be too small for it.
    gboolean owned = FALSE;
    if (reply != nullptr) {
      g_variant_get(reply, "(b)", &owned);
      g_variant_unref(reply);
    }
    return owned != FALSE;
  }

  // Destroyed in reverse: the store, then the daemon, then the directory.
  TempDir dir_;
  std::string address_;
  // Both hold no process until start moves the running ones in, so a bus given up halfway can
  // still be destroyed.
  ChildProcess daemon_ = ChildProcess::none();
  ChildProcess store_ = ChildProcess::none();
  // Owned: closed and unreferenced in the destructor.
  GDBusConnection* connection_ = nullptr;
};

// A stand-in for xdg-desktop-portal's Screenshot frontend on the private
// bus, serving from its own thread: it records each request and answers
// through the Request object's Response signal, as the portal does.
class ScreenshotPortal {
 public:
  struct Answer {
    guint32 code = 0;
    std::string uri;  // left out of the results when empty
  };

  ScreenshotPortal(const std::string& address, Answer answer) : answer_(std::move(answer)) {
    // GDBus delivers the calls of a registered object to the context that is the thread default at
    // registration. Pushing the loop's context here makes onCall run where loop_ is iterated, not
    // in the test's thread.
    g_main_context_push_thread_default(loop_.context());
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (connection_ != nullptr) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
          "<node><interface name='org.freedesktop.portal.Screenshot'>"
          "<method name='Screenshot'><arg type='s' direction='in'/><arg type='a{sv}' direction='in'/>"
          "<arg type='o' direction='out'/></method></interface></node>",
          nullptr);
      static const GDBusInterfaceVTable vtable = {&ScreenshotPortal::onCall, nullptr, nullptr, {}};
      g_dbus_connection_register_object(connection_, "/org/freedesktop/portal/desktop", node->interfaces[0],
                                        &vtable, this, nullptr, nullptr);
      // The registration keeps its own reference to the interface description, so the node can go.
      g_dbus_node_info_unref(node);
      // The name is claimed after the object is registered, so whoever finds the name also finds
      // the method. Without a connection ready_ stays false, and the test stops at its ready()
      // check.
      ready_ = probes_testing::ownName(connection_, "org.freedesktop.portal.Desktop");
    }
    g_main_context_pop_thread_default(loop_.context());
    // Started last, because from here on onCall may use the members from the other thread.
    loop_.start();
  }

  ~ScreenshotPortal() {
    // The loop stops first: onCall holds a plain pointer to this object and must not run while it
    // is being taken apart.
    loop_.stop();
    if (connection_ != nullptr) {
      // Give the name back before leaving, so that the next stand-in can
      // take it at once.
      GVariant* reply = g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
          g_variant_new("(s)", "org.freedesktop.portal.Desktop"), nullptr, G_DBUS_CALL_FLAGS_NONE, 5'000,
          nullptr, nullptr);
      if (reply != nullptr) {
        g_variant_unref(reply);
      }
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
  }

  bool ready() const { return ready_; }
  int requests() const { return requests_; }
  bool sawNonInteractive() const { return nonInteractive_; }

 private:
  static void onCall(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
                     const gchar*, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<ScreenshotPortal*>(data);
    ++self->requests_;
    GVariant* options = g_variant_get_child_value(parameters, 1);
    // g_variant_lookup leaves its output alone when the key is absent. The defaults therefore
    // stand for options that were not sent, and a request without "interactive" is recorded as
    // interactive.
    const gchar* token = "t";
    g_variant_lookup(options, "handle_token", "&s", &token);
    gboolean interactive = TRUE;
    g_variant_lookup(options, "interactive", "b", &interactive);
    self->nonInteractive_ = interactive == FALSE;
    // Built by the same function the probe uses, so the handle equals the path it subscribed to
    // before calling. The token points into options, so the path must be complete before options
    // is released.
    const std::string handle = permission::requestPath(sender, token);
    g_variant_unref(options);
    // The method reply goes out before the Response signal. The probe may receive both close
    // together, and copes because its subscription is older than its call.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    if (!self->answer_.uri.empty()) {
      g_variant_builder_add(&results, "{sv}", "uri", g_variant_new_string(self->answer_.uri.c_str()));
    }
    // Sent to the caller alone, from the request's own path, which is what the probe's
    // subscription matches on. g_variant_new also consumes the results builder.
    g_dbus_connection_emit_signal(connection, sender, handle.c_str(), "org.freedesktop.portal.Request",
                                  "Response", g_variant_new("(ua{sv})", self->answer_.code, &results),
                                  nullptr);
  }

  Answer answer_;
  probes_testing::BusLoop loop_;
  GDBusConnection* connection_ = nullptr;
  bool ready_ = false;
  // Written in onCall on the loop's thread and read by the test's thread, hence atomic.
  std::atomic<int> requests_{0};
  std::atomic<bool> nonInteractive_{false};
};

class PortalTest : public ::testing::Test {
 protected:
  // Each test gets a new bus and an empty store, so no stored permission carries over from one
  // test to the next. A fatal failure here makes GoogleTest skip the test body, which may
  // therefore use bus_ unchecked.
  void SetUp() override {
    std::string error;
    bus_ = PrivateSessionBus::start(error);
    ASSERT_TRUE(bus_) << error;
  }

  RunResult probe() { return runProbe({"--request"}, bus_->waylandEnvironment()); }

  std::unique_ptr<PrivateSessionBus> bus_;
};

TEST_F(PortalTest, StoredAnswerDecidesWithoutAsking) {
  // The stand-in would grant any request: only the stored answer may count.
  ScreenshotPortal portal(bus_->address(), {0, ""});
  ASSERT_TRUE(portal.ready());
  const std::vector<std::pair<const char*, const char*>> cases = {{"yes", kGranted}, {"no", kDenied}};
  for (const auto& [stored, expected] : cases) {
    ASSERT_TRUE(bus_->setScreenshotPermission(stored));
    const RunResult result = probe();
    EXPECT_EQ(result.status, 0) << stored;
    EXPECT_EQ(result.out, expected) << stored;
    EXPECT_EQ(result.err, "") << stored;
  }
  EXPECT_EQ(portal.requests(), 0);
}

TEST_F(PortalTest, FindsTheUserBusInTheRuntimeDirectory) {
  // The private bus listens on $XDG_RUNTIME_DIR/bus, where a desktop
  // session puts the user bus.
  ASSERT_TRUE(bus_->setScreenshotPermission("yes"));
  EnvironmentChanges environment = bus_->waylandEnvironment();
  // Takes back the address set by waylandEnvironment, so the probe has to find the socket named
  // bus in the runtime directory by itself.
  environment.emplace_back("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  const RunResult result = runProbe({"--request"}, environment);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, kGranted);
  EXPECT_EQ(result.err, "");
}

TEST_F(PortalTest, UnsetWithoutPortalFrontendIsDenied) {
  // The store has no entry, so a request is attempted. Nobody owns the portal's name and this bus
  // starts no services, so the call fails with an error instead of waiting for an answer.
  const RunResult result = probe();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, kDenied);
  EXPECT_EQ(result.err, "");
}

TEST_F(PortalTest, UnsetOrAskMakesOneNonInteractiveRequest) {
  TempDir pictures;
  const std::string picture = pictures.path() + "/Screenshot.png";
  // The temporary stream closes here, so a complete regular file exists before the uri is handed
  // out.
  std::ofstream(picture) << "png";
  ScreenshotPortal portal(bus_->address(), {0, "file://" + picture});
  ASSERT_TRUE(portal.ready());
  // Nothing is stored yet: the lookup finds no entry, which reads as undecided and leads to the
  // request.
  RunResult result = probe();
  EXPECT_EQ(result.out, kGranted);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(portal.requests(), 1);
  EXPECT_TRUE(portal.sawNonInteractive());
  EXPECT_FALSE(std::filesystem::exists(picture)) << "the screenshot taken for the request is deleted";

  // "ask" is undecided as well, so the count rises from 1 to 2. The picture is already gone by
  // then; deleteScreenshot passes over a path that lstat cannot find, and the grant rests on code
  // 0 alone.
  ASSERT_TRUE(bus_->setScreenshotPermission("ask"));
  result = probe();
  EXPECT_EQ(result.out, kGranted);
  EXPECT_EQ(portal.requests(), 2);
}

TEST_F(PortalTest, RequestAnswersOtherThanSuccessAreDenied) {
  // 1 and 2 are the portal's cancelled and failed; 7 stands for an unknown code, which must not
  // grant either, since only 0 does.
  for (const guint32 code : {1u, 2u, 7u}) {
    ScreenshotPortal portal(bus_->address(), {code, ""});
    ASSERT_TRUE(portal.ready());
    const RunResult result = probe();
    EXPECT_EQ(result.status, 0) << code;
    EXPECT_EQ(result.out, kDenied) << code;
    // Exactly one request: a refusal is not retried.
    EXPECT_EQ(portal.requests(), 1) << code;
  }
}

TEST_F(PortalTest, OnlyARegularLocalFileIsDeleted) {
  TempDir place;
  const std::string target = place.path() + "/keep.txt";
  std::ofstream(target) << "keep";
  const std::string link = place.path() + "/link.png";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  const std::string directory = place.path() + "/folder.png";
  std::filesystem::create_directory(directory);
  // Each uri fails a different check in deleteScreenshot: lstat does not follow the link and so
  // sees no regular file, the directory is not one either, "otherhost" yields a host name, and the
  // https uri cannot be converted to a path.
  for (const std::string& uri : {"file://" + link, "file://" + directory, "file://otherhost" + target,
                                 "https://example.invalid" + target}) {
    ScreenshotPortal portal(bus_->address(), {0, uri});
    ASSERT_TRUE(portal.ready());
    const RunResult result = probe();
    // What happens to the picture has no bearing on the answer, so code 0 still grants.
    EXPECT_EQ(result.out, kGranted) << uri;
  }
  // Three of the four uris lead to this file, through the link, the foreign host and the https
  // scheme, so its survival covers all three.
  EXPECT_TRUE(std::filesystem::exists(target));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(std::filesystem::is_directory(directory));
}

// The files in a directory, to see that a run leaves none behind.
std::vector<std::string> filesIn(const std::string& directory) {
  std::vector<std::string> names;
  std::error_code error;
  // With the error code, a directory that cannot be opened gives an empty list instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified; sorting makes two listings comparable and is required by
  // set_difference.
  std::sort(names.begin(), names.end());
  return names;
}

// The probe under real compositors, run as the compositor's user, with and
// without a session bus on which a portal would grant screenshots.
class UnderCompositor : public ::testing::Test {
 protected:
  // Returns void because the ASSERT macros need it. A failure ends only this function, so callers
  // wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void start(probes_testing::WaylandSession::Kind kind) {
    auto identity = probes_testing::Identity::create();
    ASSERT_TRUE(identity) << identity.error();
    identity_ = std::move(*identity);
    auto session = probes_testing::WaylandSession::start(*identity_, kind);
    ASSERT_TRUE(session) << session.error();
    session_ = std::move(*session);
  }

  RunResult probe(const EnvironmentChanges& extra = {}) {
    EnvironmentChanges environment = session_->environment();
    // The extra variables go after the session's own, so a test can add a bus address to the
    // environment the compositor supplies.
    environment.insert(environment.end(), extra.begin(), extra.end());
    return probes_testing::run(session_->command({probes_testing::reachableProgram(SCREEN_RECORDING_BINARY), "--request"}), environment);
  }

  // Declared before session_, which was started with a reference to it, so the session is
  // destroyed first.
  std::unique_ptr<probes_testing::Identity> identity_;
  std::unique_ptr<probes_testing::WaylandSession> session_;
};

TEST_F(UnderCompositor, SwayLetsEveryClientCaptureWithoutAScreenshot) {
  ASSERT_NO_FATAL_FAILURE(start(probes_testing::WaylandSession::Kind::sway));
  std::string error;
  auto bus = PrivateSessionBus::start(error, /*everyUser=*/true);
  ASSERT_TRUE(bus) << error;
  // A portal on the bus would grant, by taking a screenshot: it must not be asked.
  ScreenshotPortal portal(bus->address(), {0, ""});
  ASSERT_TRUE(portal.ready());
  const auto tmpBefore = filesIn("/tmp");
  const auto runtimeBefore = filesIn(session_->runtimeDirectory());
  const std::vector<std::pair<const char*, EnvironmentChanges>> buses = {
      {"no session bus", {}},
      {"a session bus with a portal", {{"DBUS_SESSION_BUS_ADDRESS", bus->address()}}},
  };
  // The answer must be the same with and without a bus, because the screencopy global settles it
  // before X or the portal is tried.
  for (const auto& [name, environment] : buses) {
    const RunResult result = probe(environment);
    EXPECT_EQ(result.status, 0) << name;
    EXPECT_EQ(result.out, kGranted) << name;
    EXPECT_EQ(result.err, "") << name;
  }
  // A grant without a single request shows that it came from the compositor's registry.
  EXPECT_EQ(portal.requests(), 0);
  EXPECT_EQ(filesIn(session_->runtimeDirectory()), runtimeBefore);
  EXPECT_FALSE(std::filesystem::exists("/tmp/out.png"));
  const auto tmpAfter = filesIn("/tmp");
  std::vector<std::string> added;
  std::set_difference(tmpAfter.begin(), tmpAfter.end(), tmpBefore.begin(), tmpBefore.end(),
                      std::back_inserter(added));
  // Other programs may write to /tmp during the run, so the listings are not required to be equal;
  // only new .png names count as a screenshot left behind.
  for (const std::string& name : added) {
    EXPECT_FALSE(name.ends_with(".png")) << name;
  }
}

TEST_F(UnderCompositor, WestonOffersNoCaptureSoThePortalDecides) {
  // weston offers no screencopy global, and its Xwayland's root window
  // cannot be read.
  ASSERT_NO_FATAL_FAILURE(start(probes_testing::WaylandSession::Kind::weston));
  // The first run has no portal to turn to and must be denied, which shows that neither the
  // registry nor the X server grants here.
  RunResult result = probe();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, kDenied);
  EXPECT_EQ(result.err, "");
  std::string error;
  auto bus = PrivateSessionBus::start(error, /*everyUser=*/true);
  ASSERT_TRUE(bus) << error;
  ScreenshotPortal portal(bus->address(), {0, ""});
  ASSERT_TRUE(portal.ready());
  // Same session, now with the bus address added: the answer turns to granted, and the single
  // request counted below shows that the portal gave it.
  result = probe({{"DBUS_SESSION_BUS_ADDRESS", bus->address()}});
  EXPECT_EQ(result.out, kGranted);
  EXPECT_EQ(portal.requests(), 1);
}

}  // namespace
