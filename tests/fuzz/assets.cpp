// Packaged-file resolution for any request path the app scheme may pass:
// a path always resolves to a packed file that resolves to itself, and an
// HTML page is never served without its policy.
#include <cstdint>

#include "assets.h"
#include "fuzz_support.h"

using namespace kavelt;
using namespace kavelt::config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto request = fuzz::as_text(data, size);
  auto path = asset_resolve(request);
  fuzz::require(path.has_value(), "every path resolves (the index page at least)", request);
  fuzz::require(path->starts_with('/') && asset_resolve(*path) == path, "a packed path resolves to itself", *path);
  // Serving decompresses the file; the large vision kit would only slow the run.
  if (!path->ends_with(".html")) return 0;
  const ServedAsset served = asset_serve(request);
  fuzz::require(served.status == 200 && served.is_html, "a resolved page is served", *path);
  fuzz::require(served.body.find("<meta http-equiv=\"Content-Security-Policy\"") != std::string::npos,
                "the page carries its policy", *path);
  fuzz::require(fuzz::header_safe(served.content_type), "the content type is one header value",
                served.content_type);
  return 0;
}
