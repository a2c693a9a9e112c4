/*
 * Finds the session bus address and opens a GDBus connection to it within a time limit. The
 * connect is asynchronous: its callback sets a flag, and iterateUntil drives the main context
 * until that flag or a timer ends the wait.
 */
#include "session_bus.hpp"

#include <sys/stat.h>

namespace probe_session {

void silenceGlib() {
  g_log_set_default_handler([](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
  g_log_set_writer_func(
      [](GLogLevelFlags, const GLogField*, gsize, gpointer) { return G_LOG_WRITER_HANDLED; }, nullptr,
      nullptr);
  g_set_print_handler([](const gchar*) {});
  g_set_printerr_handler([](const gchar*) {});
}

std::optional<std::string> sessionBusAddress() {
  if (const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0') {
    return std::string(address);
  }
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') {
    return std::nullopt;
  }
  const std::string socket = std::string(runtime) + "/bus";
  struct stat status {};
  if (stat(socket.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) {
    return std::nullopt;
  }
  // Some characters have a meaning of their own in a D-Bus address, so the path is escaped:
  // /run/my dir/bus becomes unix:path=/run/my%20dir/bus.
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string address = std::string("unix:path=") + escaped;
  g_free(escaped);
  return address;
}

bool iterateUntil(GMainContext* context, const bool& done, std::chrono::milliseconds timeout) {
  bool expired = false;
  // A negative timeout becomes 0 instead of wrapping to a huge guint.
  GSource* timer = g_timeout_source_new(static_cast<guint>(timeout.count() > 0 ? timeout.count() : 0));
  g_source_set_callback(
      timer,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired, nullptr);
  g_source_attach(timer, context);
  while (!done && !expired) {
    // Blocks until some source is ready, so the loop does not spin; the timer ensures a wake-up
    // even if nothing else happens.
    g_main_context_iteration(context, TRUE);
  }
  // When `done` came first the timer is still attached and points at `expired`, so it must go
  // before this frame does.
  g_source_destroy(timer);
  g_source_unref(timer);
  return done;
}

BusConnection connectToBus(GMainContext* context, const std::string& address, std::chrono::milliseconds timeout) {
  struct Pending {
    bool done = false;
    GDBusConnection* connection = nullptr;
  } pending;
  GCancellable* cancellable = g_cancellable_new();
  // GDBus delivers the callback on the thread's default context; with any other `context`, the
  // loop after cancelling would never end.
  g_dbus_connection_new_for_address(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* state = static_cast<Pending*>(data);
        state->connection = g_dbus_connection_new_for_address_finish(result, nullptr);
        state->done = true;
      },
      &pending);
  if (!iterateUntil(context, pending.done, timeout)) {
    // The callback still runs once after cancelling; wait for it so that it
    // never touches `pending` after this frame is gone.
    g_cancellable_cancel(cancellable);
    while (!pending.done) {
      g_main_context_iteration(context, TRUE);
    }
    // The connect can succeed just before the cancel takes effect; that connection is dropped, so
    // a timeout gives null.
    if (pending.connection != nullptr) {
      g_object_unref(pending.connection);
      pending.connection = nullptr;
    }
  }
  g_object_unref(cancellable);
  return BusConnection(pending.connection);
}

}  // namespace probe_session
