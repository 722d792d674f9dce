// Client-side frames made by hand, for feeding the server end.
#pragma once

#include <cstdint>
#include <string>

namespace kavelt::localpush::test {

// One frame as a client would send it (masked unless told otherwise); the
// length takes the shortest form unless `long_form` forces the 64-bit one.
inline std::string client_frame(uint8_t first_byte, const std::string& payload, bool masked = true,
                                bool long_form = false) {
  std::string f(1, static_cast<char>(first_byte));
  const uint8_t mask_bit = masked ? 0x80 : 0;
  const uint64_t n = payload.size();
  if (n < 126 && !long_form) {
    f.push_back(static_cast<char>(mask_bit | n));
  } else if (n <= 0xFFFF && !long_form) {
    f.push_back(static_cast<char>(mask_bit | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xFF));
  } else {
    f.push_back(static_cast<char>(mask_bit | 127));
    for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>((n >> s) & 0xFF));
  }
  const uint8_t key[4] = {0x37, 0xFA, 0x21, 0x3D};
  if (masked) f.append(reinterpret_cast<const char*>(key), 4);
  for (size_t i = 0; i < payload.size(); ++i)
    f.push_back(masked ? static_cast<char>(payload[i] ^ key[i & 3]) : payload[i]);
  return f;
}

// A frame header announcing `length` payload bytes, without the payload.
inline std::string client_frame_header(uint8_t first_byte, uint64_t length) {
  std::string f(1, static_cast<char>(first_byte));
  f.push_back(static_cast<char>(0x80 | 127));
  for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>((length >> s) & 0xFF));
  f.append("\0\0\0\0", 4);  // a zero mask leaves the payload as sent
  return f;
}

inline std::string close_payload(uint16_t code, const std::string& reason = "") {
  std::string p;
  p.push_back(static_cast<char>(code >> 8));
  p.push_back(static_cast<char>(code & 0xFF));
  return p + reason;
}

}  // namespace kavelt::localpush::test
