// The KWin route of brenvik-window-presence against a stand-in for KWin on
// a private session bus: who may deliver the report, which report counts,
// and what is left behind. The stand-in owns org.kde.KWin, loads and runs
// the script the probe hands it by reading the file, and answers as a test
// tells it to; an intruder connection on the same bus sends its own report
// first. (The real KWin is in window_presence_wayland_test.cpp.)
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "bus_loop.hpp"
#include "process.hpp"

namespace {

using probes_testing::ChildProcess;
using probes_testing::EnvironmentChanges;
using probes_testing::RunResult;
using probes_testing::StartOptions;
using probes_testing::TempDir;

GDBusConnection* connectTo(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// The n-th JSON string argument of the script's callDBus(...) call.
std::string callArgument(const std::string& script, int n) {
  std::size_t at = script.find("callDBus(");
  for (int i = 0; i <= n && at != std::string::npos; ++i) {
    at = script.find('"', at + 1);
    if (i < n) {
      at = script.find('"', at + 1);
    }
  }
  if (at == std::string::npos) {
    return {};
  }
  const std::size_t end = script.find('"', at + 1);
  return end == std::string::npos ? std::string() : script.substr(at + 1, end - at - 1);
}

// What the stand-in does when the probe runs its script.
struct Behaviour {
  bool refuseLoading = false;     // loadScript answers with an error
  std::string intruderReport;     // sent first, from another connection, with the probe's token
  std::string report;             // then sent by the stand-in itself
  bool wrongToken = false;        // ... with a token that is not the probe's
};

class StandInKWin {
 public:
  StandInKWin(const std::string& address, Behaviour behaviour) : behaviour_(std::move(behaviour)) {
    g_main_context_push_thread_default(loop_.context());
    connection_ = connectTo(address);
    intruder_ = connectTo(address);
    if (connection_ != nullptr && intruder_ != nullptr) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
          "<node><interface name='org.kde.kwin.Scripting'>"
          "<method name='loadScript'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
          "<arg type='i' direction='out'/></method>"
          "<method name='unloadScript'><arg type='s' direction='in'/><arg type='b' direction='out'/></method>"
          "</interface><interface name='org.kde.kwin.Script'><method name='run'/></interface></node>",
          nullptr);
      static const GDBusInterfaceVTable vtable = {&StandInKWin::onCall, nullptr, nullptr, {}};
      g_dbus_connection_register_object(connection_, "/Scripting", node->interfaces[0], &vtable, this, nullptr,
                                        nullptr);
      g_dbus_connection_register_object(connection_, "/0", node->interfaces[1], &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(node);
      ready_ = probes_testing::ownName(connection_, "org.kde.KWin");
    }
    g_main_context_pop_thread_default(loop_.context());
    loop_.start();
  }

  ~StandInKWin() {
    loop_.stop();
    for (GDBusConnection* connection : {connection_, intruder_}) {
      if (connection != nullptr) {
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
      }
    }
  }

  bool ready() const { return ready_; }

  struct Seen {
    std::string scriptPath;
    std::string pluginName;
    std::string unloaded;
    mode_t fileMode = 0;
    mode_t folderMode = 0;
    std::string intruderError;  // the D-Bus error the intruder's report got
  };
  Seen seen() {
    const std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StandInKWin*>(data);
    const std::string name = method;
    if (name == "loadScript") {
      const gchar* path = nullptr;
      const gchar* plugin = nullptr;
      g_variant_get(parameters, "(&s&s)", &path, &plugin);
      {
        const std::lock_guard lock(self->mutex_);
        self->seen_.scriptPath = path;
        self->seen_.pluginName = plugin;
        struct stat status {};
        if (stat(path, &status) == 0) {
          self->seen_.fileMode = status.st_mode & 07777;
        }
        if (stat(std::filesystem::path(path).parent_path().c_str(), &status) == 0) {
          self->seen_.folderMode = status.st_mode & 07777;
        }
      }
      if (self->behaviour_.refuseLoading) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                   "scripting is off");
        return;
      }
      std::ifstream file(path);
      std::stringstream text;
      text << file.rdbuf();
      self->script_ = text.str();
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(i)", 0));
    } else if (name == "unloadScript") {
      const gchar* plugin = nullptr;
      g_variant_get(parameters, "(&s)", &plugin);
      {
        const std::lock_guard lock(self->mutex_);
        self->seen_.unloaded = plugin;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", TRUE));
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
      self->runScript();
    }
  }

  // What the script would do: call back the name, object and method it
  // names, with its token; the intruder first, when there is one.
  void runScript() {
    if (!behaviour_.intruderReport.empty()) {
      send(intruder_, behaviour_.intruderReport, callArgument(script_, 4), &StandInKWin::onIntruderAnswered);
    } else {
      sendOwnReport();
    }
  }

  static void onIntruderAnswered(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<StandInKWin*>(data);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    {
      const std::lock_guard lock(self->mutex_);
      if (error != nullptr) {
        gchar* remote = g_dbus_error_get_remote_error(error);
        self->seen_.intruderError = remote != nullptr ? remote : "";
        g_free(remote);
        g_error_free(error);
      } else {
        self->seen_.intruderError = "none: the report was taken";
        g_variant_unref(reply);
      }
    }
    self->sendOwnReport();
  }

  void sendOwnReport() {
    if (behaviour_.report.empty()) {
      return;
    }
    const std::string token = behaviour_.wrongToken ? std::string(32, '0') : callArgument(script_, 4);
    send(connection_, behaviour_.report, token, nullptr);
  }

  void send(GDBusConnection* from, const std::string& report, const std::string& token, GAsyncReadyCallback done) {
    g_dbus_connection_call(from, callArgument(script_, 0).c_str(), callArgument(script_, 1).c_str(),
                           callArgument(script_, 2).c_str(), callArgument(script_, 3).c_str(),
                           g_variant_new("(ss)", token.c_str(), report.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           5'000, nullptr, done, this);
  }

  Behaviour behaviour_;
  probes_testing::BusLoop loop_;
  GDBusConnection* connection_ = nullptr;
  GDBusConnection* intruder_ = nullptr;
  bool ready_ = false;
  std::string script_;
  std::mutex mutex_;
  Seen seen_;
};

// Process 4242's Xwayland window 4194305, shown; another process active.
constexpr const char* kAway = R"({"screen":[0,0,1280,800],"windows":[
 {"pid":4242,"x11":4194305,"active":false,"minimized":false,"onCurrentDesktop":true,"normal":true,"geometry":[0,0,300,200]},
 {"pid":77,"x11":4194309,"active":true,"minimized":false,"onCurrentDesktop":true,"normal":true,"geometry":[0,0,300,200]}]})";
// The same with process 4242's window active.
constexpr const char* kVisible = R"({"screen":[0,0,1280,800],"windows":[
 {"pid":4242,"x11":4194305,"active":true,"minimized":false,"onCurrentDesktop":true,"normal":true,"geometry":[0,0,300,200]}]})";

class KWinBus : public ::testing::Test {
 protected:
  void SetUp() override {
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    StartOptions options;
    options.inheritFd = ready[1];
    auto daemon = ChildProcess::start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"},
                                      {}, options);
    close(ready[1]);
    ASSERT_TRUE(daemon) << daemon.error();
    daemon_ = std::move(*daemon);
    char c = 0;
    while (read(ready[0], &c, 1) == 1 && c != '\n') {
      address_.push_back(c);
    }
    close(ready[0]);
    ASSERT_FALSE(address_.empty());
  }

  // A Plasma session without an X server: only KWin can answer.
  RunResult probe() {
    const EnvironmentChanges environment = {{"DISPLAY", std::nullopt},
                                            {"WAYLAND_DISPLAY", "wayland-0"},
                                            {"XDG_SESSION_TYPE", "wayland"},
                                            {"XDG_CURRENT_DESKTOP", "KDE"},
                                            {"SWAYSOCK", std::nullopt},
                                            {"XDG_RUNTIME_DIR", runtime_.path()},
                                            {"DBUS_SESSION_BUS_ADDRESS", address_}};
    return probes_testing::run({WINDOW_PRESENCE_BINARY, "4242", "4194305"}, environment);
  }

  static std::string answerOf(const RunResult& result) {
    return result.status == 0 ? result.out : "status " + std::to_string(result.status) + " [" + result.out + "]";
  }

  TempDir runtime_;
  ChildProcess daemon_ = ChildProcess::none();
  std::string address_;
};

TEST_F(KWinBus, OnlyKWinsOwnReportWithThisRunsTokenCounts) {
  struct Case {
    const char* name;
    Behaviour behaviour;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"KWin reports", {false, "", kAway, false}, "away\n"},
      {"KWin reports the window in front", {false, "", kVisible, false}, "visible\n"},
      {"another client reports first, with the token read from the script", {false, kVisible, kAway, false},
       "away\n"},
      {"only another client reports", {false, kVisible, "", false}, "status 1 []"},
      {"KWin reports with another token", {false, "", kVisible, true}, "status 1 []"},
      {"KWin's report is not what the script writes", {false, "", R"({"windows":[]})", false}, "status 1 []"},
      {"KWin refuses to load scripts", {true, "", kVisible, false}, "status 1 []"},
  };
  for (const Case& c : cases) {
    StandInKWin kwin(address_, c.behaviour);
    ASSERT_TRUE(kwin.ready()) << c.name;
    EXPECT_EQ(answerOf(probe()), c.expected) << c.name;
    // A probe that got no answer to loadScript sends the unload without
    // waiting for it: it may reach the stand-in after the probe has ended.
    probes_testing::waitUntil([&] { return !kwin.seen().unloaded.empty(); }, std::chrono::seconds(5));
    const StandInKWin::Seen seen = kwin.seen();
    if (!c.behaviour.intruderReport.empty()) {
      EXPECT_EQ(seen.intruderError, "org.freedesktop.DBus.Error.AccessDenied") << c.name;
    }
    // The script lay in a private folder of the runtime folder, and is gone
    // with it; KWin was asked to unload it under the name it was loaded by.
    EXPECT_TRUE(seen.scriptPath.starts_with(runtime_.path() + "/")) << c.name << ": " << seen.scriptPath;
    EXPECT_EQ(seen.fileMode, 0600U) << c.name;
    EXPECT_EQ(seen.folderMode, 0700U) << c.name;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(seen.scriptPath).parent_path())) << c.name;
    EXPECT_EQ(seen.unloaded, seen.pluginName) << c.name;
  }
  // A bus without KWin (GNOME's, say): nothing is written, X decides (here
  // there is none).
  EXPECT_EQ(answerOf(probe()), "status 1 []");
  EXPECT_TRUE(std::filesystem::is_empty(runtime_.path()));
  // Each run loads under a name of its own.
  std::string first;
  std::string second;
  for (std::string* name : {&first, &second}) {
    StandInKWin kwin(address_, {false, "", kAway, false});
    probe();
    *name = kwin.seen().pluginName;
  }
  EXPECT_NE(first, second);
}

}  // namespace
