/*
 * Flattens the JSON tree into a list of views, each parent ahead of its children. The root is
 * checked first, then a recursive walk appends to one shared vector. A failure at any level passes
 * straight up and the partly filled list is dropped, so the caller gets every view or nullopt.
 */
#include "sway_tree.hpp"

#include <nlohmann/json.hpp>

namespace presence {
namespace {

using Json = nlohmann::json;

// Views nested deeper than this are not searched; sway's trees are a few
// levels deep, and the bound keeps a hostile reply from exhausting the stack.
constexpr int kDepthLimit = 64;

// A missing key or a value of another type reads as false.
bool boolean(const Json& node, const char* key) {
  const auto it = node.find(key);
  return it != node.end() && it->is_boolean() && it->get<bool>();
}

bool collect(const Json& node, int depth, std::vector<SwayView>& views) {
  // The root is depth 0, so a node at depth 64 is still read and one at 65 fails the whole parse.
  if (!node.is_object() || depth > kDepthLimit) {
    return false;
  }
  if (const auto pid = node.find("pid"); pid != node.end() && pid->is_number_integer()) {
    SwayView view;
    if (const auto id = node.find("id"); id != node.end() && id->is_number_integer()) {
      view.id = id->get<std::int64_t>();
    }
    const std::int64_t value = pid->get<std::int64_t>();
    // A pid outside 1 to 2^31 - 1 becomes 0, and the view is still kept.
    view.pid = value > 0 && value <= 0x7FFFFFFF ? static_cast<std::int32_t>(value) : 0;
    // A null or absent window leaves xWindow empty, so such a view can match by its id alone.
    if (const auto window = node.find("window"); window != node.end() && window->is_number_unsigned()) {
      const std::uint64_t number = window->get<std::uint64_t>();
      if (number != 0 && number <= 0xFFFFFFFFU) {
        view.xWindow = static_cast<std::uint32_t>(number);
      }
    }
    view.focused = boolean(node, "focused");
    view.visible = boolean(node, "visible");
    views.push_back(view);
  }
  for (const char* key : {"nodes", "floating_nodes"}) {
    const auto children = node.find(key);
    if (children == node.end()) {
      continue;
    }
    if (!children->is_array()) {
      return false;
    }
    for (const Json& child : *children) {
      if (!collect(child, depth + 1, views)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

std::optional<std::vector<SwayView>> parseSwayTree(std::string_view json) {
  const Json tree = Json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (tree.is_discarded() || !tree.is_object() || tree.value("type", std::string()) != "root") {
    return std::nullopt;
  }
  std::vector<SwayView> views;
  if (!collect(tree, 0, views)) {
    return std::nullopt;
  }
  return views;
}

}  // namespace presence
