// Incremental UTF-8 validation (RFC 3629: no overlongs, no surrogates, at
// most U+10FFFF), usable across message fragments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kavelt::localpush {

class Utf8Validator {
 public:
  // False as soon as the bytes so far cannot be the start of valid UTF-8.
  bool feed(const uint8_t* data, size_t size);
  // True when the bytes so far end on a character boundary.
  bool complete() const { return need_ == 0; }
  void reset() { *this = Utf8Validator{}; }

 private:
  int need_ = 0;          // continuation bytes still expected
  uint8_t lower_ = 0x80;  // allowed range of the next continuation byte
  uint8_t upper_ = 0xBF;
};

inline bool utf8_valid(std::string_view text) {
  Utf8Validator v;
  return v.feed(reinterpret_cast<const uint8_t*>(text.data()), text.size()) && v.complete();
}

}  // namespace kavelt::localpush
