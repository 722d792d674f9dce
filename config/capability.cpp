/*
 * Decides which plugin commands a window may call and which URLs may be opened. Both checks return
 * nullopt for "allowed" and the refusal text otherwise, so a value in the result means no.
 * Commands are compared exactly with a list sorted at compile time; URLs are first brought to one
 * normal form and then matched against patterns built from the maker hosts. The checks are
 * independent: a window allowed to call the opener command has not thereby had its URL checked.
 */
#include "capability.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace kavelt::config {
namespace {

// A window whose label is not listed here is refused every plugin command. build_app_context
// checks the form of these labels at start.
constexpr std::array<std::string_view, 3> kWindows = {"main", "radar", "widget"};

// Sorted, so that a look-up is a binary search. The window and web-view
// commands that change a window are limited to what the page needs: it may
// create, focus, pin, close, drag and maximize windows, but not resize, move,
// re-title, hide or restyle them.
constexpr auto kAllowed = [] {
  // A new key needs a higher count here: one initialiser too many does not compile, and one too
  // few trips the assertion below.
  std::array<std::string_view, 104> keys = {
      // app
      "plugin:app|bundle_type",
      "plugin:app|framework_version",
      "plugin:app|identifier",
      "plugin:app|name",
      "plugin:app|register_listener",
      "plugin:app|remove_listener",
      "plugin:app|supports_multiple_windows",
      "plugin:app|version",
      // event
      "plugin:event|emit",
      "plugin:event|emit_to",
      "plugin:event|listen",
      "plugin:event|unlisten",
      // image
      "plugin:image|from_bytes",
      "plugin:image|from_path",
      "plugin:image|new",
      "plugin:image|rgba",
      "plugin:image|size",
      // menu
      "plugin:menu|append",
      "plugin:menu|create_default",
      "plugin:menu|get",
      "plugin:menu|insert",
      "plugin:menu|is_checked",
      "plugin:menu|is_enabled",
      "plugin:menu|items",
      "plugin:menu|new",
      "plugin:menu|popup",
      "plugin:menu|prepend",
      "plugin:menu|remove",
      "plugin:menu|remove_at",
      "plugin:menu|set_accelerator",
      "plugin:menu|set_as_app_menu",
      "plugin:menu|set_as_help_menu_for_nsapp",
      "plugin:menu|set_as_window_menu",
      "plugin:menu|set_as_windows_menu_for_nsapp",
      "plugin:menu|set_checked",
      "plugin:menu|set_enabled",
      "plugin:menu|set_icon",
      "plugin:menu|set_text",
      "plugin:menu|text",
      // opener (scope 1: opener_allow_patterns)
      "plugin:opener|open_url",
      // path
      "plugin:path|basename",
      "plugin:path|dirname",
      "plugin:path|extname",
      "plugin:path|is_absolute",
      "plugin:path|join",
      "plugin:path|normalize",
      "plugin:path|resolve",
      "plugin:path|resolve_directory",
      // process
      "plugin:process|exit",
      "plugin:process|restart",
      // resources
      "plugin:resources|close",
      // tray
      "plugin:tray|get_by_id",
      "plugin:tray|new",
      "plugin:tray|remove_by_id",
      "plugin:tray|set_icon",
      "plugin:tray|set_icon_as_template",
      "plugin:tray|set_icon_with_as_template",
      "plugin:tray|set_menu",
      "plugin:tray|set_show_menu_on_left_click",
      "plugin:tray|set_temp_dir_path",
      "plugin:tray|set_title",
      "plugin:tray|set_tooltip",
      "plugin:tray|set_visible",
      // updater
      "plugin:updater|check",
      "plugin:updater|download",
      "plugin:updater|download_and_install",
      "plugin:updater|install",
      // webview
      "plugin:webview|create_webview_window",
      "plugin:webview|get_all_webviews",
      "plugin:webview|internal_toggle_devtools",
      "plugin:webview|webview_position",
      "plugin:webview|webview_size",
      // window
      "plugin:window|activity_name",
      "plugin:window|available_monitors",
      "plugin:window|close",
      "plugin:window|current_monitor",
      "plugin:window|cursor_position",
      "plugin:window|get_all_windows",
      "plugin:window|inner_position",
      "plugin:window|inner_size",
      "plugin:window|internal_toggle_maximize",
      "plugin:window|is_always_on_top",
      "plugin:window|is_closable",
      "plugin:window|is_decorated",
      "plugin:window|is_enabled",
      "plugin:window|is_focused",
      "plugin:window|is_fullscreen",
      "plugin:window|is_maximizable",
      "plugin:window|is_maximized",
      "plugin:window|is_minimizable",
      "plugin:window|is_minimized",
      "plugin:window|is_resizable",
      "plugin:window|is_visible",
      "plugin:window|monitor_from_point",
      "plugin:window|outer_position",
      "plugin:window|outer_size",
      "plugin:window|primary_monitor",
      "plugin:window|scale_factor",
      "plugin:window|scene_identifier",
      "plugin:window|set_always_on_top",
      "plugin:window|set_focus",
      "plugin:window|start_dragging",
      "plugin:window|theme",
      "plugin:window|title",
  };
  // Sorting here lets the keys above stay grouped by plugin. The binary search in acl_refusal
  // gives wrong answers on an unsorted list.
  std::sort(keys.begin(), keys.end());
  return keys;
}();
// The array's size is fixed above, so a key left out would be an empty one.
static_assert(std::none_of(kAllowed.begin(), kAllowed.end(), [](std::string_view k) { return k.empty(); }));

constexpr std::string_view kPluginPrefix = "plugin:";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The URL in the form the patterns are written in: scheme and host in lower
// case, no default port, at least "/" as path. nullopt for anything the
// system's URL handler could read differently from this simple split
// (user info, backslashes, spaces, control characters).
std::optional<std::string> normalized_url(std::string_view url) {
  // Unsigned, because bytes from 0x80 up would be negative in a signed char and fall under the
  // limit for control characters.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f || c == '\\') return std::nullopt;
  }
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  const std::string scheme = lower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  // The authority ends at the first of these characters, or at the end of the URL when there is
  // none.
  const std::size_t auth_end = std::min(rest.find_first_of("/?#"), rest.size());
  // Only scheme and authority are lowered; path and query keep their case, which can be
  // significant.
  std::string authority = lower(rest.substr(0, auth_end));
  std::string_view tail = rest.substr(auth_end);
  if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;

  // The colon is part of the suffix, so ":8443" is not mistaken for ":443". Schemes other than
  // http and https have no default port here and keep whatever they carry.
  const std::string_view default_port = scheme == "https" ? ":443" : scheme == "http" ? ":80" : "";
  if (!default_port.empty() && authority.ends_with(default_port)) {
    authority.resize(authority.size() - default_port.size());
  }
  std::string out = scheme + "://" + authority;
  if (tail.empty() || tail.front() != '/') out += '/';
  out += tail;
  return out;
}

// Matches the whole text; "*" stands for any run of characters, slashes and the empty run
// included, and everything else is literal. On a mismatch the latest star takes one more character
// and matching resumes behind it. For "a*bc" on "abbc" the star first takes nothing, "c" fails
// against the second "b", the star takes the first "b", and the rest matches.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    // Tested before the literal comparison, so that a "*" in the text cannot use up the pattern's
    // star as an ordinary character.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Going back to the latest star is enough: letting an earlier one take more could not
      // produce a match that this one misses.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Stars left at the end match the empty run; any other remainder means the text ended too early.
  return p == pattern.size();
}

}  // namespace

std::span<const std::string_view> capability_windows() { return kWindows; }

std::span<const std::string_view> allowed_command_keys() { return kAllowed; }

std::optional<std::string> acl_refusal(std::string_view window_label, std::string_view key,
                                       bool local_origin) {
  // The list covers plugin commands only. Any other key is reported as allowed, whatever the
  // window or origin.
  if (!key.starts_with(kPluginPrefix)) return std::nullopt;
  const bool known_window = std::find(kWindows.begin(), kWindows.end(), window_label) != kWindows.end();
  // Origin, window and key must all pass. The message is the same whichever fails, so it does not
  // tell the cause.
  if (local_origin && known_window && std::binary_search(kAllowed.begin(), kAllowed.end(), key)) {
    return std::nullopt;
  }
  return "Command " + std::string(key) + " not allowed by ACL";
}

std::vector<std::string> opener_allow_patterns(const MakerHosts& h) {
  return {
      "https://www." + h.web_domain_1 + "/*",
      "https://" + h.web_domain_1 + "/*",
      "https://www." + h.web_domain_2 + "/*",
      "https://" + h.web_domain_2 + "/*",
      h.main_http_origin + "/*",
  };
}

std::optional<std::string> opener_refusal(std::string_view url) {
  // Built on the first call and kept for the life of the process; the initialisation of a local
  // static is thread-safe.
  static const std::vector<std::string> patterns = opener_allow_patterns(maker_hosts_from_settings());
  // A URL that cannot be normalised skips the patterns and is refused. Matching uses the normal
  // form, while the message quotes the URL as it was given.
  if (const auto normalized = normalized_url(url)) {
    for (const auto& pattern : patterns) {
      if (glob_match(pattern, *normalized)) return std::nullopt;
    }
  }
  return "Not allowed to open url " + std::string(url);
}

}  // namespace kavelt::config
