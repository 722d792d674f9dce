/*
 * Supplies the application's fixed configuration, the permission checks for commands and links,
 * and the page files, read from disk on each request. The directories come from macros set at
 * build time. One policy string is shared by the configuration and the HTML pages served, so both
 * carry the same text. No state is kept between calls.
 */
#include <fstream>
#include <set>
#include <sstream>
#include "app_config.h"
#include "assets.h"
#include "capability.h"
namespace kavelt::config {
// Placed inside a double-quoted HTML attribute by asset_serve, so it may contain single quotes but
// no double ones.
static const char* kCsp =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; media-src 'self' blob:; connect-src 'self' ipc: http://ipc.localhost "
    "ws://127.0.0.1:* http://127.0.0.1:17800 ws://127.0.0.1:17800; worker-src 'self' blob:; font-src 'self' "
    "data:";
Result<AppConfig> build_app_context() {
  // Values match members by position. The window is 1280 by 820 with a minimum of 1024 by 700; the
  // ten booleans begin at resizable, which makes the first false always_on_top.
  AppConfig c{"KAVELTRO-CN",
              "0.6.0",
              "com.kaveltro.mirovane-app.cn",
              {"main", "index.html", "KAVELTROPellarine", 1280, 820, 1024, 700, true, true, true, true, true,
               false, true, true, false, false},
              kCsp,
              {}};
  return c;
}
std::optional<std::string> acl_refusal(std::string_view label, std::string_view key, bool local) {
  if (key.substr(0, 7) != "plugin:") return std::nullopt;
  // The transparent comparator lets count() take the string_view without building a string.
  static const std::set<std::string, std::less<>> allowed = {"plugin:app|version",
                                                             "plugin:event|emit",
                                                             "plugin:event|emit_to",
                                                             "plugin:event|listen",
                                                             "plugin:event|unlisten",
                                                             "plugin:window|get_all_windows",
                                                             "plugin:window|close",
                                                             "plugin:window|set_focus",
                                                             "plugin:window|set_always_on_top",
                                                             "plugin:window|start_dragging",
                                                             "plugin:window|internal_toggle_maximize",
                                                             "plugin:window|title",
                                                             "plugin:webview|create_webview_window",
                                                             "plugin:opener|open_url",
                                                             "plugin:process|restart",
                                                             "plugin:process|exit",
                                                             "plugin:resources|close",
                                                             "plugin:updater|check",
                                                             "plugin:updater|download_and_install",
                                                             "plugin:window|is_focused"};
  bool ok_label = label == "main" || label == "widget" || label == "radar";
  // A framework key needs all three: a local origin, a known label and a listed key.
  // "plugin:window|close" from "radar" passes; from a window labelled "other" it gets the refusal
  // text.
  if (local && ok_label && allowed.count(key)) return std::nullopt;
  return "Command " + std::string(key) + " not allowed by ACL";
}
// Refuses every URL, so a caller here always gets a text back.
std::optional<std::string> opener_refusal(std::string_view url) {
  return "Not allowed to open url " + std::string(url);
}
ServedAsset asset_serve(std::string_view request_path) {
  // Without a query or fragment the search gives npos and the whole path is kept;
  // "/index.html?view=widget" becomes "/index.html".
  std::string p(request_path.substr(0, request_path.find_first_of("?#")));
  if (p.empty() || p == "/") p = "/index.html";
  // The prefix has 11 characters but only 10 are dropped, which keeps the slash:
  // "/mediapipe/a.wasm" is read as "/a.wasm" under its own directory.
  std::string file = p.rfind("/mediapipe/", 0) == 0 ? std::string(KAVELT_STANDIN_MEDIAPIPE) + p.substr(10)
                                                    : std::string(KAVELT_STANDIN_WEB) + p;
  std::ifstream in(file, std::ios::binary);
  // A path that cannot be opened is answered with the index page. p is reset as well, so that the
  // type and the policy below follow the file really sent, not the one asked for.
  if (!in) {
    in.open(std::string(KAVELT_STANDIN_WEB) + "/index.html", std::ios::binary);
    p = "/index.html";
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::string body = ss.str();
  auto ends = [&](const char* s) {
    std::string_view v(s);
    return p.size() >= v.size() && p.compare(p.size() - v.size(), v.size(), v) == 0;
  };
  if (ends(".html")) {
    // The policy goes right after the six characters of "<head>", ahead of the elements it has to
    // govern. A page without that exact text is sent unchanged.
    auto at = body.find("<head>");
    if (at != std::string::npos)
      body.insert(at + 6,
                  std::string("<meta http-equiv=\"Content-Security-Policy\" content=\"") + kCsp + "\">");
    return {"text/html", body, true};
  }
  if (ends(".js")) return {"text/javascript", body, false};
  if (ends(".css")) return {"text/css", body, false};
  if (ends(".wasm")) return {"application/wasm", body, false};
  return {"application/octet-stream", body, false};
}
}  // namespace kavelt::config
