// The compiled-in application context: identity, window "main", the
// content-security policy and the updater's settings. Built once at start
// and read-only afterwards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace kavelt::config {

struct WindowConfig {
  std::string label, url, title;
  int width, height, min_width, min_height;
  bool resizable, maximizable, minimizable, closable, decorations, always_on_top, focus, visible,
      zoom_hotkeys, incognito;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey_base64;  // base64 of the two-line minisign public-key file
  bool require_signed_version;
  bool allow_http;  // accept endpoints that are not https
};

struct AppConfig {
  std::string product_name, version, identifier;
  WindowConfig main_window;
  std::string csp;  // without the script hashes; see assets.h for the served form
  UpdaterConfig updater;
};

// Checks the values that need parsing (the version, the capability's window
// labels, the update endpoints); a failure must end the process with 101.
kavelt::Result<AppConfig> build_app_context();

// Semantic Versioning 2.0.0: MAJOR.MINOR.PATCH[-pre-release][+build].
bool is_semver(std::string_view version);

}  // namespace kavelt::config
