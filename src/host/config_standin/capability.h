/*
 * Declares two checks that return nothing to permit, or the refusal text to show the caller.
 */
#pragma once
#include <optional>
#include <string>
#include <string_view>
namespace kavelt::config {
std::optional<std::string> acl_refusal(std::string_view window_label, std::string_view key,
                                       bool local_origin);
std::optional<std::string> opener_refusal(std::string_view url);
}  // namespace kavelt::config
