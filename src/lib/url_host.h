// The host of a URL with a special scheme, checked and written as browsers
// do: IPv6 literals, IPv4 numbers in any of their forms, and domains turned
// into ASCII (international names as punycode).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavelt {

// The serialised host (always printable ASCII), or nothing when the text is
// not a host.
std::optional<std::string> parse_special_host(std::string_view text);

}  // namespace kavelt
