// The one-part multipart/form-data body of an avatar upload.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kavelt {

// "type/subtype[; parameters]" with type and subtype in lower case, or nothing
// when the text is not a media type.
std::optional<std::string> normalize_media_type(std::string_view text);

// Four random 64-bit numbers as 16 hex digits each, joined by "-".
std::string make_boundary(const std::function<uint64_t()>& random);
uint64_t random_u64();

// The file name is quoted; CR and LF are written as %0D and %0A so that a
// name can never end the part's header line.
std::string multipart_body(std::string_view boundary, std::string_view filename, std::string_view media_type,
                           std::string_view bytes);

}  // namespace kavelt
