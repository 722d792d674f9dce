// UTF-8 and UTF-16 conversions used where the shell turns bytes into text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kavelt {

// Each maximal invalid sequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

bool utf8_valid(std::string_view bytes);

// The first `count` Unicode scalar values of valid UTF-8 text (all of it when shorter).
std::string_view utf8_prefix(std::string_view text, std::size_t count);

// Valid UTF-8 only (the callers hold text that came through JSON).
std::u16string utf8_to_utf16(std::string_view text);

// Nothing when the text holds an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);

}  // namespace kavelt
