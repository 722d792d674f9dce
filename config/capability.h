// Which framework commands ("plugin:module|command") the application's
// windows may call, and which URLs the opener may hand to the system.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "maker_hosts.h"

namespace kavelt::config {

// The window labels every grant names; labels compare byte for byte.
std::span<const std::string_view> capability_windows();

// Every framework command key the capability allows, sorted.
std::span<const std::string_view> allowed_command_keys();

// nullopt = allowed. Keys without the "plugin:" prefix (shell commands) are
// always allowed; a refused call answers "Command {key} not allowed by ACL".
std::optional<std::string> acl_refusal(std::string_view window_label, std::string_view key,
                                       bool local_origin);

// The opener's allow list, "*" standing for any run of characters: the two
// web domains with and without "www." over https, and the main server.
std::vector<std::string> opener_allow_patterns(const MakerHosts& hosts);

// nullopt = the URL may be opened; otherwise "Not allowed to open url " + url.
std::optional<std::string> opener_refusal(std::string_view url);

}  // namespace kavelt::config
