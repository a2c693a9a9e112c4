// The desktop portal route for screen-capture access, over GDBus.
//
// 1. Connect to the session bus named by DBUS_SESSION_BUS_ADDRESS, or the
//    user bus socket $XDG_RUNTIME_DIR/bus. GLib's own lookup would fall
//    back to autolaunching a bus daemon, which must not happen here.
// 2. Ask the permission store, without any prompt, for the "screenshot"
//    entry of table "screenshot": unsandboxed processes have the app id "",
//    so one answer covers every host application. "yes" and "no" decide.
// 3. Otherwise make one Screenshot request with interactive=false. The
//    portal asks the user ("Allow Apps to Take Screenshots?") when no answer
//    is stored, stores it, and reports through the Request's Response
//    signal: 0 success (with the picture's uri), 1 cancelled, 2 failed. The
//    subscription is made before the call so that the answer cannot be
//    missed, and the wait is bounded. The screenshot taken on success is
//    deleted again.
//
// Every call has a timeout; every failure reads as "not granted". GLib's
// log and print handlers are silenced: nothing may reach stderr.
#include "capture_access_portal.hpp"

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "permission.hpp"
#include "session_bus.hpp"

namespace permission {
namespace {

constexpr int kCallTimeoutMs = 10'000;
constexpr auto kConnectTimeout = std::chrono::seconds(10);
// How long the user may take to answer the portal's question.
constexpr auto kResponseTimeout = std::chrono::seconds(60);

constexpr const char* kStoreName = "org.freedesktop.impl.portal.PermissionStore";
constexpr const char* kStorePath = "/org/freedesktop/impl/portal/PermissionStore";
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* value) const { Free(value); }
};
using Variant = probe_session::BusVariant;
using Error = std::unique_ptr<GError, Deleter<GError, g_error_free>>;
using Context = std::unique_ptr<GMainContext, Deleter<GMainContext, g_main_context_unref>>;

// The store's screenshot entry for app id "", nullopt when it has none.
// Fails (the outer nullopt) only when the store cannot be asked.
std::optional<std::optional<std::vector<std::string>>> lookupScreenshotEntry(GDBusConnection* connection) {
  GError* rawError = nullptr;
  Variant reply(g_dbus_connection_call_sync(connection, kStoreName, kStorePath, kStoreName, "Lookup",
                                            g_variant_new("(ss)", "screenshot", "screenshot"),
                                            G_VARIANT_TYPE("(a{sas}v)"), G_DBUS_CALL_FLAGS_NONE,
                                            kCallTimeoutMs, nullptr, &rawError));
  const Error error(rawError);
  if (!reply) {
    // A table or entry that was never written is reported as NotFound.
    gchar* remote = error ? g_dbus_error_get_remote_error(error.get()) : nullptr;
    const bool notFound = remote != nullptr && g_str_equal(remote, "org.freedesktop.portal.Error.NotFound");
    g_free(remote);
    if (notFound) {
      return std::optional<std::vector<std::string>>();
    }
    return std::nullopt;
  }
  Variant permissions(g_variant_get_child_value(reply.get(), 0));
  const gchar** values = nullptr;
  if (!g_variant_lookup(permissions.get(), "", "^a&s", &values)) {
    return std::optional<std::vector<std::string>>();
  }
  std::vector<std::string> entry;
  for (const gchar** value = values; *value != nullptr; ++value) {
    entry.emplace_back(*value);
  }
  g_free(values);
  return std::optional<std::vector<std::string>>(std::move(entry));
}

// Deletes the screenshot the portal saved, when the uri names a regular
// file on this machine; anything else is left alone.
void deleteScreenshot(const char* uri) {
  gchar* hostname = nullptr;
  gchar* path = g_filename_from_uri(uri, &hostname, nullptr);
  struct stat status {};
  if (path != nullptr && hostname == nullptr && lstat(path, &status) == 0 && S_ISREG(status.st_mode)) {
    unlink(path);
  }
  g_free(path);
  g_free(hostname);
}

struct Response {
  bool received = false;
  guint32 code = 2;
  std::string uri;
};

void onResponse(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                GVariant* parameters, gpointer data) {
  auto* response = static_cast<Response*>(data);
  if (response->received || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
    return;
  }
  GVariant* results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &response->code, &results);
  const gchar* uri = nullptr;
  if (g_variant_lookup(results, "uri", "&s", &uri)) {
    response->uri = uri;
  }
  g_variant_unref(results);
  response->received = true;
}

guint subscribe(GDBusConnection* connection, const std::string& path, Response& response) {
  return g_dbus_connection_signal_subscribe(connection, kPortalName, "org.freedesktop.portal.Request",
                                            "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                            onResponse, &response, nullptr);
}

// One non-interactive Screenshot request; true when the portal reports success.
bool requestScreenshot(GMainContext* context, GDBusConnection* connection) {
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, static_cast<long>(getpid())).ptr;
  const std::string token = "brenvik_" + std::string(digits, end);
  std::string path = requestPath(g_dbus_connection_get_unique_name(connection), token);

  Response response;
  guint subscription = subscribe(connection, path, response);

  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
  g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(FALSE));
  Variant reply(g_dbus_connection_call_sync(connection, kPortalName, kPortalPath,
                                            "org.freedesktop.portal.Screenshot", "Screenshot",
                                            g_variant_new("(sa{sv})", "", &options), G_VARIANT_TYPE("(o)"),
                                            G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr));
  if (!reply) {
    g_dbus_connection_signal_unsubscribe(connection, subscription);
    return false;
  }
  const gchar* handle = nullptr;
  g_variant_get(reply.get(), "(&o)", &handle);
  if (path != handle) {
    // Portals before version 0.9 choose their own path.
    g_dbus_connection_signal_unsubscribe(connection, subscription);
    path = handle;
    subscription = subscribe(connection, path, response);
  }
  probe_session::iterateUntil(context, response.received, kResponseTimeout);
  g_dbus_connection_signal_unsubscribe(connection, subscription);
  if (!response.received) {
    return false;
  }
  if (!response.uri.empty()) {
    deleteScreenshot(response.uri.c_str());
  }
  return response.code == 0;
}

}  // namespace

bool requestPortalScreenshotAccess() {
  probe_session::silenceGlib();
  const auto address = probe_session::sessionBusAddress();
  if (!address) {
    return false;
  }
  const Context context(g_main_context_new());
  g_main_context_push_thread_default(context.get());
  bool granted = false;
  if (const auto connection = probe_session::connectToBus(context.get(), *address, kConnectTimeout)) {
    const auto entry = lookupScreenshotEntry(connection.get());
    if (entry) {
      switch (storedPermission(*entry)) {
        case StoredPermission::granted:
          granted = true;
          break;
        case StoredPermission::denied:
          granted = false;
          break;
        case StoredPermission::undecided:
          granted = requestScreenshot(context.get(), connection.get());
          break;
      }
    }
    g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
  }
  g_main_context_pop_thread_default(context.get());
  return granted;
}

}  // namespace permission
