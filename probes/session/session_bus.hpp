// The user's session bus for both desktop probes, over GDBus, with every
// wait bounded and GLib kept off standard error.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace probe_session {

// Routes GLib's log and print handlers to nowhere: the probes never write
// to standard error.
void silenceGlib();

// The session bus named by DBUS_SESSION_BUS_ADDRESS, else the user bus
// socket $XDG_RUNTIME_DIR/bus when it exists. nullopt otherwise: GLib's own
// lookup would fall back to autolaunching a bus daemon, which a probe must
// never do.
std::optional<std::string> sessionBusAddress();

// Runs `context` until `done` is set or `timeout` passes; returns `done`.
bool iterateUntil(GMainContext* context, const bool& done, std::chrono::milliseconds timeout);

struct UnrefVariant {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using BusVariant = std::unique_ptr<GVariant, UnrefVariant>;

struct UnrefConnection {
  void operator()(GDBusConnection* connection) const { g_object_unref(connection); }
};
using BusConnection = std::unique_ptr<GDBusConnection, UnrefConnection>;

// Connects to the bus at `address` on `context` (the thread's default
// context), waiting at most `timeout`: GDBus's synchronous connect has no
// limit, and a bus that accepts the socket but never answers would hang it.
// Null on failure.
BusConnection connectToBus(GMainContext* context, const std::string& address, std::chrono::milliseconds timeout);

}  // namespace probe_session
