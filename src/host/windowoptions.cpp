/*
 * Builds window options from two sources: the application's configuration, copied as it stands,
 * and JSON from a page, checked field by field. The JSON path starts from the defaults, overwrites
 * what the page gives and then applies the rules that span fields. Neither path checks the label's
 * characters; whoever creates the window does that with isValidLabel.
 */
#include "windowoptions.h"

// Position and `skipTaskbar` are not set from the configuration and keep their defaults.
WindowOptions WindowOptions::fromConfig(const kavelt::config::WindowConfig& c) {
  WindowOptions o;
  o.label = c.label;
  o.url = c.url;
  o.title = c.title;
  o.width = c.width;
  o.height = c.height;
  o.minWidth = c.min_width;
  o.minHeight = c.min_height;
  o.alwaysOnTop = c.always_on_top;
  o.decorations = c.decorations;
  o.resizable = c.resizable;
  o.maximizable = c.maximizable;
  o.minimizable = c.minimizable;
  o.closable = c.closable;
  o.focus = c.focus;
  o.visible = c.visible;
  return o;
}

namespace {

// Reads one optional key. Missing or null leaves `into` as it was, which is how defaults survive;
// the type of `into` selects the check.
template <class T>
kavelt::Result<kavelt::Unit> take(const nlohmann::json& from, const char* key, T& into) {
  auto it = from.find(key);
  if (it == from.end() || it->is_null()) return kavelt::Unit{};
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return kavelt::fail(std::string("`") + key + "` must be a boolean");
    into = it->get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return kavelt::fail(std::string("`") + key + "` must be a string");
    into = it->get<std::string>();
  } else {
    if (!it->is_number()) return kavelt::fail(std::string("`") + key + "` must be a number");
    const double v = it->get<double>();
    // Written as a negated range so that NaN fails too. The bound also keeps the cast to int
    // defined; 800.7 becomes 800.
    if (!(v > -1e6 && v < 1e6)) return kavelt::fail(std::string("`") + key + "` is out of range");
    into = static_cast<int>(v);
  }
  return kavelt::Unit{};
}

}  // namespace

kavelt::Result<WindowOptions> WindowOptions::fromJson(const nlohmann::json& j) {
  if (!j.is_object()) return kavelt::fail("window options must be an object");
  WindowOptions o;
  std::optional<int> x, y;
  int px = 0, py = 0;
  // The list is built left to right before the loop starts, so every key is read and the first bad
  // one in this order is reported.
  for (auto r :
       {take(j, "label", o.label), take(j, "url", o.url), take(j, "title", o.title),
        take(j, "width", o.width), take(j, "height", o.height), take(j, "minWidth", o.minWidth),
        take(j, "minHeight", o.minHeight), take(j, "x", px), take(j, "y", py),
        take(j, "alwaysOnTop", o.alwaysOnTop), take(j, "decorations", o.decorations),
        take(j, "resizable", o.resizable), take(j, "maximizable", o.maximizable),
        take(j, "minimizable", o.minimizable), take(j, "closable", o.closable),
        take(j, "skipTaskbar", o.skipTaskbar), take(j, "focus", o.focus), take(j, "visible", o.visible)}) {
    if (!r) return kavelt::fail(r.error());
  }
  // A position needs both halves: `x` alone is ignored. contains() must come first, as [] on const
  // JSON requires the key to exist.
  if (j.contains("x") && j.contains("y") && !j["x"].is_null() && !j["y"].is_null()) {
    o.x = px;
    o.y = py;
  }
  if (o.url.empty()) o.url = "index.html";
  // Tested after the cut to whole numbers, so a width of 0.5 is 0 here and refused.
  if (o.width <= 0 || o.height <= 0) return kavelt::fail("window size must be positive");
  return o;
}

// Compares ASCII ranges and not the locale, so `main-2` passes while `main 2` and accented letters
// fail.
bool isValidLabel(const std::string& label) {
  if (label.empty()) return false;
  for (unsigned char c : label) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!(alnum || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  }
  return true;
}
