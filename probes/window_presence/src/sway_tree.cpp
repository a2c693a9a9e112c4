/*
 * Decides over a flat list of views in two independent searches, one for the requested window and
 * one for the first focused view.
 */
#include "sway_tree.hpp"

#include <algorithm>

namespace presence {

Verdict decideSway(const std::vector<SwayView>& views, std::int32_t processId, std::uint32_t window) {
  const bool shown = std::any_of(views.begin(), views.end(), [&](const SwayView& view) {
    return view.pid == processId && view.visible &&
           (view.xWindow == window || view.id == static_cast<std::int64_t>(window));
  });
  const auto focused = std::find_if(views.begin(), views.end(), [](const SwayView& view) { return view.focused; });
  // A focused view with the unknown pid 0 counts as another process for any nonzero processId.
  const bool anotherInFront = focused != views.end() && focused->pid != processId;
  return shown && !anotherInFront ? Verdict::visible : Verdict::away;
}

}  // namespace presence
