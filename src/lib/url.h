// Just enough of the WHATWG URL parser to decide whether a request URL is
// usable and to write it the way error texts and the wire expect it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavelt {

struct ParsedUrl {
  std::string scheme;      // lower case, without ":"
  std::string serialized;  // scheme and host lower-cased, default port dropped, percent-encoded
  bool has_host = false;
};

// Absolute URLs only; nothing for text that is not one.
std::optional<ParsedUrl> parse_url(std::string_view text);

// Removes every trailing "/" and appends the tail unchanged.
std::string join_base(std::string_view base, std::string_view tail);

}  // namespace kavelt
