/*
 * Assembles the application's configuration from the build settings and refuses it when a value
 * that needs parsing is malformed. The version is checked first, then the window labels taken from
 * the capability list, then the update endpoints; the first failure returns, so a caller gets
 * either a complete AppConfig or one message. The version check cuts the optional parts off the
 * end of the text before it looks at the three numbers.
 */
#include "app_config.h"

#include <algorithm>
#include <cctype>

#include "capability.h"
#include "csp.h"
#include "kavelt/build_settings.h"

namespace kavelt::config {
namespace {

// The cast matters here and in the other character checks: passing a negative char to the <cctype>
// functions is undefined.
bool is_numeric(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric ones without leading zeros
// where the rule asks for it.
bool valid_identifiers(std::string_view part, bool numeric_only, bool no_leading_zero) {
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = part.find('.', start);
    const std::string_view id = part.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // An empty identifier stands for a leading, trailing or doubled dot: "1." leaves start at the
    // end of the text, where substr gives an empty view.
    if (id.empty()) return false;
    for (char c : id) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    if (numeric_only && !is_numeric(id)) return false;
    // "0" and "0a" pass, "01" does not.
    if (no_leading_zero && is_numeric(id) && id.size() > 1 && id.front() == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Labels as the window framework accepts them.
bool valid_label(std::string_view label) {
  if (label.empty()) return false;
  for (char c : label) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '/' && c != ':' && c != '_') {
      return false;
    }
  }
  return true;
}

bool is_https(std::string_view url) { return url.starts_with("https://") && url.size() > 8; }
bool is_http(std::string_view url) { return url.starts_with("http://") && url.size() > 7; }

}  // namespace

bool is_semver(std::string_view v) {
  // Build metadata must go first because it may itself contain a dash: "1.2.3+a-b" searched for a
  // dash first would be split inside the metadata. "1.2.3-rc.1+b-7" is taken apart as "b-7", then
  // "rc.1", then "1.2.3".
  const std::size_t plus = v.find('+');
  if (plus != std::string_view::npos) {
    if (!valid_identifiers(v.substr(plus + 1), false, false)) return false;
    v = v.substr(0, plus);
  }
  const std::size_t dash = v.find('-');
  if (dash != std::string_view::npos) {
    if (!valid_identifiers(v.substr(dash + 1), false, true)) return false;
    v = v.substr(0, dash);
  }
  // Two dots together with the rule against empty identifiers leave exactly three numbers.
  if (std::count(v.begin(), v.end(), '.') != 2) return false;
  return valid_identifiers(v, true, true);
}

kavelt::Result<AppConfig> build_app_context() {
  AppConfig app;
  app.product_name = settings::kProductName;
  app.version = settings::kVersion;
  app.identifier = settings::kIdentifier;
  if (!is_semver(app.version)) return fail("the version \"" + app.version + "\" is not a semantic version");

  for (std::string_view label : capability_windows()) {
    if (!valid_label(label))
      return fail("the capability names an invalid window label \"" + std::string(label) + "\"");
  }

  app.main_window = WindowConfig{
      .label = "main",
      .url = "index.html",
      .title = "KAVELTROPellarine",
      .width = 1280,
      .height = 820,
      .min_width = 1024,
      .min_height = 700,
      .resizable = true,
      .maximizable = true,
      .minimizable = true,
      .closable = true,
      .decorations = true,
      .always_on_top = false,
      .focus = true,
      .visible = true,
      .zoom_hotkeys = false,
      .incognito = false,
  };

  app.csp = build_csp(maker_hosts_from_settings());

  app.updater.endpoints = {settings::kUpdateEndpoint};
  app.updater.pubkey_base64 = settings::kUpdatePubkeyBase64;
  app.updater.require_signed_version = true;
  bool any_plain = false;
  for (const auto& endpoint : app.updater.endpoints) {
    if (!is_https(endpoint) && !is_http(endpoint)) {
      return fail("the update endpoint \"" + endpoint + "\" is not an http or https URL");
    }
    // Past the check above, an endpoint that is not https can only be plain http.
    any_plain = any_plain || !is_https(endpoint);
  }
  // The allowance exists only for a plain-HTTP endpoint; with https ones it
  // stays off whatever the setting says.
  app.updater.allow_http = settings::kUpdateAllowHttp && any_plain;
  return app;
}

}  // namespace kavelt::config
