// Temporary stand-in for the configuration library until it lands.
#pragma once
#include <string>
#include <vector>
#include "result.h"
namespace kavelt::config {
// build_app_context fills this by position, so a moved or inserted member shifts the values after
// it, often without a compile error.
struct WindowConfig {
  std::string label, url, title;
  int width, height, min_width, min_height;
  bool resizable, maximizable, minimizable, closable, decorations, always_on_top, focus, visible,
      zoom_hotkeys, incognito;
};
// Initialized with {}, it has no endpoints and both flags false.
struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey_base64;
  bool require_signed_version;
  bool allow_http;
};
struct AppConfig {
  std::string product_name, version, identifier;
  WindowConfig main_window;
  std::string csp;
  UpdaterConfig updater;
};
kavelt::Result<AppConfig> build_app_context();
}  // namespace kavelt::config
