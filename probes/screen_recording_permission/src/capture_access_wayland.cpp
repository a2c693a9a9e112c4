/*
 * Connects to the Wayland compositor, listens to its registry and notes whether the screencopy
 * global is announced, without binding it. The registry listener and the sync callback both write
 * into one Registry on the caller's stack, and dispatchUntilDone pumps events until the callback
 * fires or the deadline passes. The sync has to follow the registry request: the compositor
 * handles requests in order, so its done event arrives after the initial globals.
 */
#include "capture_access_wayland.hpp"

#include <poll.h>
#include <wayland-client.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>

namespace permission {
namespace {

constexpr auto kAnswerTime = std::chrono::seconds(2);
constexpr const char* kScreencopy = "zwlr_screencopy_manager_v1";

using Clock = std::chrono::steady_clock;

struct Registry {
  bool screencopy = false;
  bool done = false;
};

void onGlobal(void* data, wl_registry*, std::uint32_t, const char* interface, std::uint32_t) {
  if (std::strcmp(interface, kScreencopy) == 0) {
    static_cast<Registry*>(data)->screencopy = true;
  }
}
// Does nothing, but the slot must be filled: libwayland aborts when an event meets a null handler.
void onGlobalRemove(void*, wl_registry*, std::uint32_t) {}
constexpr wl_registry_listener kRegistryListener = {onGlobal, onGlobalRemove};

void onDone(void* data, wl_callback*, std::uint32_t) { static_cast<Registry*>(data)->done = true; }
constexpr wl_callback_listener kSyncListener = {onDone};

// wl_display_roundtrip waits without a limit; this is the same round trip
// with poll() bounding every wait.
bool dispatchUntilDone(wl_display* display, const Registry& registry, Clock::time_point deadline) {
  const int fd = wl_display_get_fd(display);
  while (!registry.done) {
    // prepare_read refuses while events are still queued, so the queue is emptied first. Once it
    // succeeds, each way out must either read or cancel the read.
    while (wl_display_prepare_read(display) != 0) {
      if (wl_display_dispatch_pending(display) < 0) {
        return false;
      }
    }
    // The dispatch above may already have delivered done; polling now could wait for bytes that
    // never come.
    if (registry.done) {
      wl_display_cancel_read(display);
      break;
    }
    if (wl_display_flush(display) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(display);
      return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd descriptor{fd, POLLIN, 0};
    if (left <= 0 || poll(&descriptor, 1, static_cast<int>(left)) <= 0) {
      wl_display_cancel_read(display);
      return false;
    }
    if (wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<bool> compositorOffersScreencopy() {
  // libwayland reports protocol errors on stderr; the probe writes nothing there.
  wl_log_set_handler_client([](const char*, va_list) {});
  const Clock::time_point deadline = Clock::now() + kAnswerTime;
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) {
    return std::nullopt;
  }
  Registry registry;
  wl_registry* globals = wl_display_get_registry(display);
  wl_registry_add_listener(globals, &kRegistryListener, &registry);
  wl_callback* sync = wl_display_sync(display);
  wl_callback_add_listener(sync, &kSyncListener, &registry);
  const bool answered = dispatchUntilDone(display, registry, deadline);
  wl_callback_destroy(sync);
  wl_registry_destroy(globals);
  wl_display_disconnect(display);
  if (!answered) {
    return std::nullopt;
  }
  return registry.screencopy;
}

}  // namespace permission
