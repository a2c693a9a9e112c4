// Stand-ins for D-Bus services in the probe tests: a GLib main loop served
// from a thread of its own, and taking a well-known name. Objects a
// stand-in registers while the loop's context is its thread's default are
// served from that thread. Header-only: only the tests that link GIO use it.
#pragma once

#include <gio/gio.h>

#include <thread>

namespace probes_testing {

class BusLoop {
 public:
  BusLoop() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {}
  ~BusLoop() {
    stop();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  BusLoop(const BusLoop&) = delete;
  BusLoop& operator=(const BusLoop&) = delete;

  GMainContext* context() const { return context_; }

  // Serves the context from the loop's thread until stop().
  void start() {
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }

  // Ends the loop from inside it and waits for the thread.
  void stop() {
    if (!thread_.joinable()) {
      return;
    }
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, context_);
    g_source_unref(quit);
    thread_.join();
  }

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

// Asks the bus for `name` without queueing; true when `connection` became
// its primary owner.
inline bool ownName(GDBusConnection* connection, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name, 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5'000,
      nullptr, nullptr);
  guint32 result = 0;
  if (reply != nullptr) {
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
  }
  return result == 1;
}

}  // namespace probes_testing
