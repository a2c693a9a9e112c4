// KWin's window list on Plasma, through KWin's scripting interface on the
// session bus. KWin offers ordinary clients no window list of its own; a
// script it runs sees every window, and the one documented way out of a
// script is a D-Bus call. So the probe:
//
// 1. connects to the session bus (never autolaunching one) and asks who
//    owns org.kde.KWin; no owner means no KWin;
// 2. exports a Report method on its own connection, which only that owner
//    may call, carrying a token drawn for this run;
// 3. writes the script (kwin_report.hpp) into a fresh private directory
//    (0700, the file 0600: KWin runs as the same user), loads it through
//    org.kde.kwin.Scripting under a name unique to this run, and runs it;
// 4. waits for the report, then unloads the script and removes the file
//    and its directory, also when no report came.
//
// The exchange is bounded by kAnswerTime; unloading gets kCleanupTime on
// top from a KWin that loaded the script, and is only sent otherwise.
// Nothing is printed; GLib's handlers are silenced.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "kwin_report.hpp"
#include "readers_linux.hpp"
#include "session_bus.hpp"

namespace presence {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kAnswerTime = std::chrono::seconds(2);
constexpr auto kCleanupTime = std::chrono::milliseconds(500);

constexpr const char* kKWinName = "org.kde.KWin";
constexpr const char* kScriptingInterface = "org.kde.kwin.Scripting";
constexpr const char* kReportPath = "/org/brenvik/WindowPresence";
constexpr const char* kReportInterface = "org.brenvik.WindowPresence1";
constexpr const char* kReportMethod = "Report";
constexpr const char* kReportIntrospection =
    "<node><interface name='org.brenvik.WindowPresence1'><method name='Report'>"
    "<arg type='s' name='token' direction='in'/><arg type='s' name='report' direction='in'/>"
    "</method></interface></node>";

using Variant = probe_session::BusVariant;

int millisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 1;
}

Variant call(GDBusConnection* connection, const char* name, const char* path, const char* interfaceName,
             const char* method, GVariant* arguments, const GVariantType* replyType, Clock::time_point deadline) {
  return Variant(g_dbus_connection_call_sync(connection, name, path, interfaceName, method, arguments, replyType,
                                             G_DBUS_CALL_FLAGS_NO_AUTO_START, millisecondsLeft(deadline), nullptr,
                                             nullptr));
}

// 128 random bits in hexadecimal; empty when the kernel gives none.
std::string randomToken() {
  std::array<unsigned char, 16> bytes{};
  if (getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    return {};
  }
  std::string token;
  for (const unsigned char byte : bytes) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", byte);
    token += digits;
  }
  return token;
}

// A directory only this user may enter, holding the script file, both
// removed when the object goes.
class PrivateScriptFile {
 public:
  explicit PrivateScriptFile(const std::string& text) {
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    struct stat status {};
    std::string base = runtime != nullptr && *runtime != '\0' && stat(runtime, &status) == 0 && S_ISDIR(status.st_mode)
                           ? std::string(runtime)
                           : std::string(g_get_tmp_dir());
    std::string pattern = base + "/brenvik-presence-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      return;
    }
    directory_ = pattern;
    const std::string file = directory_ + "/report.js";
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      return;
    }
    path_ = file;
    std::size_t written = 0;
    while (written < text.size()) {
      const ssize_t step = write(fd, text.data() + written, text.size() - written);
      if (step <= 0) {
        break;
      }
      written += static_cast<std::size_t>(step);
    }
    if (close(fd) != 0 || written != text.size()) {
      unlink(path_.c_str());
      path_.clear();
    }
  }
  ~PrivateScriptFile() {
    if (!path_.empty()) {
      unlink(path_.c_str());
    }
    if (!directory_.empty()) {
      rmdir(directory_.c_str());
    }
  }
  PrivateScriptFile(const PrivateScriptFile&) = delete;
  PrivateScriptFile& operator=(const PrivateScriptFile&) = delete;
  const std::string& path() const { return path_; }  // empty when it could not be written

 private:
  std::string directory_;
  std::string path_;
};

struct Inbox {
  std::string kwinOwner;  // the unique name that owns org.kde.KWin
  std::string token;
  bool received = false;
  std::string report;
};

void onReport(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
              GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* inbox = static_cast<Inbox*>(data);
  if (sender == nullptr || inbox->kwinOwner != sender) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                               "only KWin may report");
    return;
  }
  const gchar* token = nullptr;
  const gchar* report = nullptr;
  g_variant_get(parameters, "(&s&s)", &token, &report);
  if (g_strcmp0(method, kReportMethod) != 0 || inbox->token != token) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                               "not this run's report");
    return;
  }
  if (!inbox->received) {
    inbox->report = report;
    inbox->received = true;
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Loads, runs and unloads the script; the report lands in `inbox`.
void runReportScript(GMainContext* context, GDBusConnection* connection, Inbox& inbox,
                     Clock::time_point deadline) {
  const PrivateScriptFile script(kwinReportScript(g_dbus_connection_get_unique_name(connection), kReportPath,
                                                  kReportInterface, kReportMethod, inbox.token));
  if (script.path().empty()) {
    return;
  }
  const std::string plugin = "brenvik-window-presence-" + inbox.token;
  const Variant loaded = call(connection, kKWinName, "/Scripting", kScriptingInterface, "loadScript",
                              g_variant_new("(ss)", script.path().c_str(), plugin.c_str()), G_VARIANT_TYPE("(i)"),
                              deadline);
  gint32 id = -1;
  if (loaded) {
    g_variant_get(loaded.get(), "(i)", &id);
  }
  if (id >= 0) {
    // KWin 5 puts the script at /<id>, KWin 6 at /Scripting/Script<id>.
    const std::string number = std::to_string(id);
    for (const std::string& path : {"/" + number, "/Scripting/Script" + number}) {
      if (call(connection, kKWinName, path.c_str(), "org.kde.kwin.Script", "run", nullptr, nullptr, deadline)) {
        probe_session::iterateUntil(context, inbox.received,
                                    std::chrono::milliseconds(millisecondsLeft(deadline)));
        break;
      }
    }
  }
  GVariant* unload = g_variant_new("(s)", plugin.c_str());
  if (loaded) {
    call(connection, kKWinName, "/Scripting", kScriptingInterface, "unloadScript", unload, nullptr,
         std::max(deadline, Clock::now() + kCleanupTime));
  } else {
    // KWin refused the script or did not answer in time; in the latter
    // case it may still load it once it runs again. The unload request
    // follows the load request, and nobody waits for its reply.
    g_dbus_connection_call(connection, kKWinName, "/Scripting", kScriptingInterface, "unloadScript", unload, nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
  }
}

}  // namespace

std::optional<std::string> readKWinReport() {
  probe_session::silenceGlib();
  const Clock::time_point deadline = Clock::now() + kAnswerTime;
  const auto address = probe_session::sessionBusAddress();
  if (!address) {
    return std::nullopt;
  }
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  Inbox inbox;
  inbox.token = randomToken();
  if (auto connection = probe_session::connectToBus(
          context, *address, std::chrono::milliseconds(millisecondsLeft(deadline)));
      connection && !inbox.token.empty()) {
    const Variant owner = call(connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", kKWinName),
                               G_VARIANT_TYPE("(s)"), deadline);
    if (owner) {
      const gchar* name = nullptr;
      g_variant_get(owner.get(), "(&s)", &name);
      inbox.kwinOwner = name;
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kReportIntrospection, nullptr);
      static const GDBusInterfaceVTable vtable = {onReport, nullptr, nullptr, {}};
      const guint registration =
          node == nullptr ? 0
                          : g_dbus_connection_register_object(connection.get(), kReportPath, node->interfaces[0],
                                                              &vtable, &inbox, nullptr, nullptr);
      if (registration != 0) {
        runReportScript(context, connection.get(), inbox, deadline);
        g_dbus_connection_unregister_object(connection.get(), registration);
      }
      if (node != nullptr) {
        g_dbus_node_info_unref(node);
      }
    }
    g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  if (!inbox.received) {
    return std::nullopt;
  }
  return std::move(inbox.report);
}

}  // namespace presence
