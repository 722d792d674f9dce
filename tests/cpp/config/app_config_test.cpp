/*
 * Checks what the build settings turn into: the app context, the Content-Security-Policy text and
 * the version check. The first test reads the context from build_app_context, so it depends on the
 * profile this build was configured with. The two policy tests pass each profile's hosts through
 * hosts_of to build_csp instead, so one build checks both profiles. The last two give
 * csp_add_sources and is_semver fixed text.
 */
#include "app_config.h"

#include <gtest/gtest.h>

#include <sstream>

#include "csp.h"
#include "kavelt/build_settings.h"
#include "kavelt/profile_hosts.h"

namespace kavelt::config {
namespace {

namespace profiles = settings::profiles;

// Both web domains are the same for each profile; only the three origins come from p.
MakerHosts hosts_of(const profiles::ProfileHosts& p) {
  return MakerHosts{profiles::kWebDomain1, profiles::kWebDomain2, p.main_http_origin, p.main_ws_origin,
                    p.second_server_origin};
}

// Text with n separators gives n + 1 parts, empty ones included, so an empty text gives one empty
// part. sep must not be empty: find would match at start again and again and the loop would not
// end.
std::vector<std::string> split(const std::string& text, const std::string& sep) {
  std::vector<std::string> parts;
  std::size_t start = 0, at;
  while ((at = text.find(sep, start)) != std::string::npos) {
    parts.push_back(text.substr(start, at - start));
    start = at + sep.size();
  }
  parts.push_back(text.substr(start));
  return parts;
}

TEST(AppConfig, IdentityWindowAndUpdaterOfThisBuild) {
  auto built = build_app_context();
  ASSERT_TRUE(built.ok()) << built.error();
  const AppConfig& app = built.value();
  EXPECT_EQ(app.product_name, "KAVELTRO-CN");
  EXPECT_EQ(app.version, "0.6.0");
  EXPECT_EQ(app.identifier, "com.kaveltro.mirovane-app.cn");

  const WindowConfig& w = app.main_window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");  // no query: the page starts in its main-window role
  EXPECT_EQ(w.title, "KAVELTROPellarine");
  EXPECT_EQ(std::tie(w.width, w.height, w.min_width, w.min_height), std::make_tuple(1280, 820, 1024, 700));
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable && w.decorations && w.focus &&
              w.visible);
  EXPECT_FALSE(w.always_on_top || w.zoom_hotkeys || w.incognito);

  // Rebuilt from the same settings, so this holds for whichever profile was configured; the next
  // test pins the exact text of one.
  EXPECT_EQ(app.csp, build_csp(maker_hosts_from_settings()));
  EXPECT_EQ(app.updater.endpoints, std::vector<std::string>{settings::kUpdateEndpoint});
  EXPECT_EQ(app.updater.pubkey_base64, settings::kUpdatePubkeyBase64);
  EXPECT_TRUE(app.updater.require_signed_version);
  const bool plain_endpoint = std::string(settings::kUpdateEndpoint).starts_with("http://");
  EXPECT_EQ(app.updater.allow_http, settings::kUpdateAllowHttp && plain_endpoint);
}

TEST(AppConfig, LocalProfilePolicyExactly) {
  EXPECT_EQ(
      build_csp(hosts_of(profiles::kLocal)),
      "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: blob:; media-src 'self' blob:; "
      "connect-src 'self' ipc: http://ipc.localhost https://www.kaveltro.example https://kaveltro.example "
      "http://127.0.0.1:8090 http://127.0.0.1:17800 ws://127.0.0.1:* wss://www.kaveltro.example "
      "https://www.mirovane.example https://mirovane.example wss://www.mirovane.example "
      "wss://mirovane.example ws://127.0.0.1:17800; "
      "worker-src 'self' blob:; font-src 'self' data:");
  EXPECT_TRUE(profiles::kLocal.update_allow_http);
}

// The release hosts reach the maker only over TLS: every connect source
// apart from the bridge and the loopback relay is https or wss, and a
// plain-HTTP update endpoint is not accepted.
TEST(AppConfig, SecureProfileUsesOnlyTlsToTheMaker) {
  const std::string csp = build_csp(hosts_of(profiles::kSecure));
  // The last directive has no closing separator; one would add an empty ninth name below.
  const auto directives = split(csp, "; ");
  std::vector<std::string> names;
  for (const auto& d : directives) names.push_back(d.substr(0, d.find(' ')));
  EXPECT_EQ(names, (std::vector<std::string>{"default-src", "script-src", "style-src", "img-src", "media-src",
                                             "connect-src", "worker-src", "font-src"}));

  const auto sources = split(directives[5], " ");
  ASSERT_EQ(sources.size(), 15u);  // the name and fourteen sources
  // Element 0 is the directive's name.
  for (std::size_t i = 1; i < sources.size(); ++i) {
    const std::string& s = sources[i];
    if (s == "'self'" || s == "ipc:" || s == "http://ipc.localhost" || s == "ws://127.0.0.1:*") continue;
    EXPECT_TRUE(s.starts_with("https://") || s.starts_with("wss://")) << s;
  }
  EXPECT_FALSE(profiles::kSecure.update_allow_http);
}

// New sources go at the end of the named directive, also when it is the last and has no semicolon.
// An absent directive is added at the end of the policy, and an empty list changes nothing.
TEST(AppConfig, AddingSourcesToOneDirective) {
  const std::string policy = "default-src 'self'; script-src 'self'; font-src data:";
  EXPECT_EQ(csp_add_sources(policy, "script-src", {"'sha256-a'", "'sha256-b'"}),
            "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'; font-src data:");
  EXPECT_EQ(csp_add_sources(policy, "font-src", {"x"}),
            "default-src 'self'; script-src 'self'; font-src data: x");
  // "script-src-elem" is another directive, not a longer name of script-src.
  EXPECT_EQ(csp_add_sources("script-src-elem 'self'", "script-src", {"x"}),
            "script-src-elem 'self'; script-src x");
  EXPECT_EQ(csp_add_sources(policy, "script-src", {}), policy);
}

TEST(AppConfig, SemanticVersions) {
  // A numeric part with a leading zero is refused, both in 01.6.0 and in the pre-release 01, but
  // 0A passes because it holds a letter. A - or + needs something after it, and a..b fails for its
  // empty middle identifier.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"0.6.0", true},          {"10.20.30", true},
      {"1.0.0-alpha.1", true},  {"1.0.0-rc.1+build.5", true},
      {"1.0.0+20130313", true}, {"1.0.0-0A.is.legal", true},
      {"0.6", false},           {"0.6.0.1", false},
      {"01.6.0", false},        {"0.6.0-", false},
      {"0.6.0-01", false},      {"0.6.0+", false},
      {"v0.6.0", false},        {"", false},
      {"0.6.0-a..b", false},    {"0.6.x", false},
  };
  for (const auto& [version, valid] : cases) EXPECT_EQ(is_semver(version), valid) << version;
}

}  // namespace
}  // namespace kavelt::config
