// Standard base64 (RFC 4648) with required padding and canonical last
// symbols; anything else is refused with a text that says where.
#pragma once

#include <string>
#include <string_view>

#include "result.h"

namespace kavelt {

Result<std::string> base64_decode_strict(std::string_view text);

}  // namespace kavelt
