/*
 * Builds the script that reports KWin's windows and parses the JSON it sends back. Parsing is all
 * or nothing: the small field readers return nullopt for a missing or mistyped value, and window
 * and parseKWinReport pass that on, so one bad entry rejects the whole report. The keys written in
 * the script and those read by the parser must change together.
 */
#include <nlohmann/json.hpp>

#include "kwin_report.hpp"

namespace presence {
namespace {

using Json = nlohmann::json;

std::optional<WindowBounds> rectangle(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_array() || found->size() != 4) {
    return std::nullopt;
  }
  for (const Json& value : *found) {
    if (!value.is_number()) {
      return std::nullopt;
    }
  }
  const WindowBounds bounds{(*found)[0].get<double>(), (*found)[1].get<double>(), (*found)[2].get<double>(),
                            (*found)[3].get<double>()};
  // The negated tests would also turn away NaN. Zero sizes pass, and x and y may be negative.
  if (!(bounds.width >= 0) || !(bounds.height >= 0)) {
    return std::nullopt;
  }
  return bounds;
}

// Strict about the type: a number such as 1 or the text "true" gives nullopt rather than being
// converted.
std::optional<bool> boolean(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_boolean()) {
    return std::nullopt;
  }
  return found->get<bool>();
}

// A whole number in [low, high]; JavaScript numbers may arrive as 12.0.
std::optional<std::int64_t> whole(const Json& object, const char* key, std::int64_t low, std::int64_t high) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number()) {
    return std::nullopt;
  }
  const double value = found->get<double>();
  // The range test comes first because casting a double that doesn't fit the integer type is
  // undefined. After it, 12.0 survives the round trip through the integer, while 12.5 becomes 12
  // and is refused.
  if (!(value >= static_cast<double>(low) && value <= static_cast<double>(high)) ||
      value != static_cast<double>(static_cast<std::int64_t>(value))) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(value);
}

std::optional<KWinWindow> window(const Json& entry) {
  if (!entry.is_object()) {
    return std::nullopt;
  }
  KWinWindow result;
  // Zero is accepted because it stands for an unknown process; the upper limit keeps the later
  // cast to int32 lossless.
  const auto pid = whole(entry, "pid", 0, 0x7FFFFFFF);
  const auto active = boolean(entry, "active");
  const auto minimized = boolean(entry, "minimized");
  const auto onCurrentDesktop = boolean(entry, "onCurrentDesktop");
  const auto normal = boolean(entry, "normal");
  const auto geometry = rectangle(entry, "geometry");
  if (!pid || !active || !minimized || !onCurrentDesktop || !normal || !geometry) {
    return std::nullopt;
  }
  // Without the key xWindow stays empty, which marks a native window. A key with a bad value, such
  // as 0, rejects the entry instead of passing it off as native.
  if (entry.contains("x11")) {
    const auto id = whole(entry, "x11", 1, 0xFFFFFFFF);
    if (!id) {
      return std::nullopt;
    }
    result.xWindow = static_cast<std::uint32_t>(*id);
  }
  result.pid = static_cast<std::int32_t>(*pid);
  result.active = *active;
  result.minimized = *minimized;
  result.onCurrentDesktop = *onCurrentDesktop;
  result.normal = *normal;
  result.geometry = *geometry;
  return result;
}

}  // namespace

std::optional<KWinReport> parseKWinReport(std::string_view json) {
  // With exceptions off, malformed text yields a discarded value, which the next test catches.
  const Json report = Json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (report.is_discarded() || !report.is_object()) {
    return std::nullopt;
  }
  const auto screen = rectangle(report, "screen");
  const auto windows = report.find("windows");
  if (!screen || windows == report.end() || !windows->is_array()) {
    return std::nullopt;
  }
  // An empty windows array is valid and gives a report with no windows.
  KWinReport result{*screen, {}};
  for (const Json& entry : *windows) {
    auto parsed = window(entry);
    if (!parsed) {
      return std::nullopt;
    }
    result.windows.push_back(*parsed);
  }
  return result;
}

// The script text is split inside callDBus( so that the quoted arguments land in call order, with
// the token ahead of the JSON text as the method's two parameters. The script leaves out x11 when
// windowId is zero or undefined, which fits the parser's lower limit of 1.
std::string kwinReportScript(std::string_view destination, std::string_view objectPath,
                             std::string_view interfaceName, std::string_view method, std::string_view token) {
  // dump() adds the surrounding quotes and escapes, so a quote or backslash in an argument stays
  // inside its script literal.
  const auto quoted = [](std::string_view text) { return Json(std::string(text)).dump(); };
  // KWin 6 renamed clientList to windowList and turned desktops into
  // objects (a window's "desktops", the workspace's "currentDesktop");
  // KWin 5 numbers them (a window's "desktop"). Only Xwayland windows have
  // a "windowId" worth reporting.
  return R"JS((function () {
  var list = workspace.windowList ? workspace.windowList() : workspace.clientList();
  var current = workspace.currentDesktop;
  function onCurrentDesktop(w) {
    if (w.onAllDesktops) return true;
    if (Array.isArray(w.desktops) || (w.desktops && typeof current === "object")) {
      for (var d = 0; d < w.desktops.length; ++d) {
        if (w.desktops[d] === current || (current && w.desktops[d].id === current.id)) return true;
      }
      return false;
    }
    return w.desktop === current;
  }
  function rect(r) { return [r.x, r.y, r.width, r.height]; }
  var windows = [];
  for (var i = 0; i < list.length; ++i) {
    var w = list[i];
    var entry = {pid: w.pid, active: w.active, minimized: w.minimized, onCurrentDesktop: onCurrentDesktop(w),
                 normal: !!(w.normalWindow || w.dialog), geometry: rect(w.frameGeometry)};
    if (w.windowId) entry.x11 = w.windowId;
    windows.push(entry);
  }
  callDBus()JS" +
         quoted(destination) + ", " + quoted(objectPath) + ", " + quoted(interfaceName) + ", " + quoted(method) +
         ", " + quoted(token) + R"JS(,
           JSON.stringify({screen: rect(workspace.virtualScreenGeometry), windows: windows}));
})();
)JS";
}

}  // namespace presence
