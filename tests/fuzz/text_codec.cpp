// The UTF-8 and UTF-16 conversions: the two validators agree, lossy
// decoding always yields text, and valid text survives both round trips.
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "utf8.h"

using namespace kavelt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto bytes = fuzz::as_text(data, size);
  const bool valid = utf8_valid(bytes);
  fuzz::require(valid == localpush::utf8_valid(bytes), "both validators agree", bytes);

  // The streaming validator, fed in two pieces, decides as in one.
  localpush::Utf8Validator split;
  const size_t cut = size ? data[0] % (size + 1) : 0;
  const bool fed = split.feed(data, cut) && split.feed(data + cut, size - cut);
  fuzz::require((fed && split.complete()) == valid, "validation does not depend on the cut", bytes);

  const std::string lossy = utf8_lossy(bytes);
  fuzz::require_text(lossy, "lossy decoding yields text");
  if (valid) {
    fuzz::require(lossy == bytes, "valid text passes lossy decoding unchanged", bytes);
    auto back = utf16_to_utf8(utf8_to_utf16(bytes));
    fuzz::require(back && *back == bytes, "text survives UTF-16", bytes);
    const size_t count = size ? data[size - 1] : 0;
    const auto prefix = utf8_prefix(bytes, count);
    fuzz::require(bytes.starts_with(prefix) && utf8_valid(prefix), "a prefix is whole characters", bytes);
  }

  // The same bytes read as UTF-16 code units.
  std::u16string units(size / 2, u'\0');
  if (!units.empty()) std::memcpy(units.data(), data, units.size() * 2);
  if (auto text = utf16_to_utf8(units)) {
    fuzz::require_text(*text, "UTF-16 converts to text");
    fuzz::require(utf8_to_utf16(*text) == units, "UTF-16 survives UTF-8", *text);
  }
  return 0;
}
