// Retry-After values: a number of seconds or nothing, and a number reads
// back as itself.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "rest_proxy.h"

using namespace kavelt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::as_text(data, size);
  auto seconds = parse_retry_after(text);
  if (!seconds) return 0;
  fuzz::require(fuzz::header_safe(text), "a value with control bytes is no number", text);
  fuzz::require(parse_retry_after(std::to_string(*seconds)) == seconds, "a number reads back as itself", text);
  return 0;
}
