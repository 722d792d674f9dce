/*
 * Checks which calls a page may make and which URLs it may open. acl_refusal takes a window label,
 * a command key and whether the page is local, and gives no value to allow the call or the error
 * text to refuse it. opener_refusal answers the same way for a URL, and opener_allow_patterns
 * lists the URL patterns for a set of maker hosts.
 */
#include "capability.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "kavelt/build_settings.h"

namespace kavelt::config {
namespace {

std::string refused(const std::string& key) { return "Command " + key + " not allowed by ACL"; }

TEST(Capability, EveryAllowedKeyFromTheThreeWindowsOnly) {
  const auto keys = allowed_command_keys();
  EXPECT_EQ(keys.size(), 104u);
  // Equal sizes mean that no key is listed twice.
  EXPECT_EQ(std::set<std::string_view>(keys.begin(), keys.end()).size(), keys.size());
  for (std::string_view key : keys) {
    for (const char* label : {"main", "radar", "widget"}) {
      EXPECT_EQ(acl_refusal(label, key, true), std::nullopt) << label << " " << key;
    }
    // Another label, a label in another case, or a page of another origin
    // gets nothing.
    EXPECT_EQ(acl_refusal("settings", key, true), refused(std::string(key)));
    EXPECT_EQ(acl_refusal("Main", key, true), refused(std::string(key)));
    EXPECT_EQ(acl_refusal("main", key, false), refused(std::string(key)));
  }
}

TEST(Capability, AllowedKeysByModule) {
  std::map<std::string, int> per_module;
  for (std::string_view key : allowed_command_keys()) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    const std::size_t bar = key.find('|');
    ASSERT_NE(bar, std::string_view::npos) << key;
    ASSERT_LT(bar + 1, key.size()) << key;
    // 7 is the length of the plugin: prefix, so plugin:app|version, with its bar at 10, counts for
    // app.
    ++per_module[std::string(key.substr(7, bar - 7))];
  }
  // The counts add up to the 104 keys of the test above, so a new key changes both.
  const std::map<std::string, int> expected = {
      {"app", 8},     {"event", 4},     {"image", 5}, {"menu", 22},   {"opener", 1},  {"path", 8},
      {"process", 2}, {"resources", 1}, {"tray", 12}, {"updater", 4}, {"webview", 5}, {"window", 32},
  };
  EXPECT_EQ(per_module, expected);
}

TEST(Capability, WhatThePageCallsIsAllowed) {
  for (const char* key :
       {"plugin:app|version", "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen",
        "plugin:event|unlisten", "plugin:opener|open_url", "plugin:process|restart", "plugin:process|exit",
        "plugin:resources|close", "plugin:updater|check", "plugin:updater|download_and_install",
        "plugin:webview|create_webview_window", "plugin:webview|internal_toggle_devtools",
        "plugin:window|get_all_windows", "plugin:window|close", "plugin:window|set_focus",
        "plugin:window|set_always_on_top", "plugin:window|start_dragging",
        "plugin:window|internal_toggle_maximize"}) {
    EXPECT_EQ(acl_refusal("widget", key, true), std::nullopt) << key;
  }
}

// The last three keys show that the whole key must match: a missing command, a bare prefix and a
// trailing space are refused like an unknown command.
TEST(Capability, WindowChangesOutsideTheGrantAreRefused) {
  for (const char* key : {"plugin:window|set_title", "plugin:window|set_size", "plugin:window|hide",
                          "plugin:window|set_position", "plugin:window|set_decorations",
                          "plugin:fs|read_file", "plugin:window|", "plugin:", "plugin:app|version "}) {
    EXPECT_EQ(acl_refusal("main", key, true), refused(key)) << key;
  }
}

// Keys without the plugin: prefix get no refusal here for any label or origin tried, even when the
// command does not exist.
TEST(Capability, ShellCommandsAreNotGated) {
  for (const char* label : {"main", "settings", ""}) {
    for (bool local : {true, false}) {
      EXPECT_EQ(acl_refusal(label, "token_load", local), std::nullopt);
      EXPECT_EQ(acl_refusal(label, "no_such_command", local), std::nullopt);  // the dispatcher refuses it
    }
  }
}

TEST(Capability, OpenerScope) {
  // main is an origin with its scheme, unlike the two bare domains.
  const std::string d1 = settings::kWebDomain1, d2 = settings::kWebDomain2, main = settings::kMainHttpOrigin;
  // Letter case in scheme and host does not matter, :443 counts as the https default, and the path
  // may be missing.
  const std::vector<std::string> allowed = {
      "https://www." + d1 + "/download", "https://" + d1,
      "https://" + d1 + "?x=1",          "HTTPS://WWW." + d1 + "/Path",
      "https://" + d1 + ":443/a",        "https://www." + d2 + "/",
      "https://" + d2 + "/a/b#c",        main + "/download/KAVELTRO-CN-setup.exe",
  };
  for (const auto& url : allowed) EXPECT_EQ(opener_refusal(url), std::nullopt) << url;

  // What counts is the host a browser would reach, not the maker's name appearing somewhere in the
  // text. White space, line breaks and other schemes are refused too.
  const std::vector<std::string> refused_urls = {
      "http://www." + d1 + "/",              // plain http on a web domain
      "https://" + d1 + ".evil.example/",    // a longer host
      "https://" + d1 + ":8443/",            // another port
      "https://" + d1 + "@evil.example/",    // user info hides the real host
      "https://evil.example\\@" + d1 + "/",  // read as evil.example by browsers
      "https://evil.example/https://" + d1 + "/",
      "https://" + d1 + "/a b",
      "https://" + d1 + "/\n",
      "javascript:alert(1)",
      "file:///etc/passwd",
      "mailto:a@" + d1,
      "",
  };
  for (const auto& url : refused_urls) {
    EXPECT_EQ(opener_refusal(url), "Not allowed to open url " + url) << url;
  }
}

TEST(Capability, OpenerPatternsNameTheMakersHosts) {
  // Each web domain gives a www and a bare pattern, and the main HTTP origin gives one. The
  // WebSocket origin and the second server give none.
  const MakerHosts hosts{"a.example", "b.example", "https://api.a.example", "wss://api.a.example",
                         "https://media.a.example:8090"};
  EXPECT_EQ(
      opener_allow_patterns(hosts),
      (std::vector<std::string>{"https://www.a.example/*", "https://a.example/*", "https://www.b.example/*",
                                "https://b.example/*", "https://api.a.example/*"}));
}

}  // namespace
}  // namespace kavelt::config
