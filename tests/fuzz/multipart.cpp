// The upload's part header: a media type and a file name from the page
// (split at the first NUL).
// Whatever is accepted must leave the header its three lines, with
// no control byte in the media type.
#include <algorithm>
#include <cstdint>

#include "fuzz_support.h"
#include "multipart.h"

using namespace kavelt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [mime, filename] = fuzz::split_once(fuzz::as_text(data, size), '\0');
  const std::string boundary = make_boundary([] { return uint64_t{0x0123456789abcdef}; });
  auto media_type = normalize_media_type(mime);
  if (!media_type) return 0;
  fuzz::require(fuzz::header_safe(*media_type), "no control byte in a media type", *media_type);
  fuzz::require(normalize_media_type(*media_type) == media_type, "a normalised media type stays as it is",
                *media_type);

  const std::string body = multipart_body(boundary, filename, *media_type, "bytes");
  const auto head_end = body.find("\r\n\r\n");
  fuzz::require(head_end != std::string::npos, "the part has a header", body);
  const std::string_view head = std::string_view(body).substr(0, head_end);
  // "--boundary", the disposition and the type: two line ends, no stray one.
  fuzz::require(std::count(head.begin(), head.end(), '\n') == 2 && std::count(head.begin(), head.end(), '\r') == 2,
                "the part header keeps its three lines", head);
  fuzz::require(body.ends_with("\r\n\r\nbytes\r\n--" + boundary + "--\r\n"), "the body ends where it should",
                body);
  return 0;
}
