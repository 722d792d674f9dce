/*
 * Checks UTF-8 byte by byte, remembering between calls only how many continuation bytes are due
 * and the range of the next, so a character may be split across calls.
 */
#include "utf8.h"

namespace kavelt::localpush {

bool Utf8Validator::feed(const uint8_t* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    const uint8_t b = data[i];
    if (need_ > 0) {
      if (b < lower_ || b > upper_) return false;
      // Only the second byte has a narrowed range: E0 80 fails, E0 A0 80 passes.
      lower_ = 0x80;
      upper_ = 0xBF;
      --need_;
      continue;
    }
    if (b < 0x80) continue;
    if (b >= 0xC2 && b <= 0xDF) {
      need_ = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need_ = 2;
      if (b == 0xE0) lower_ = 0xA0;  // overlong
      if (b == 0xED) upper_ = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      need_ = 3;
      if (b == 0xF0) lower_ = 0x90;  // overlong
      if (b == 0xF4) upper_ = 0x8F;  // beyond U+10FFFF
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace kavelt::localpush
