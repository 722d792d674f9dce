// Shared by the harnesses: input splitting and property checks that stop
// the run with a message libFuzzer keeps beside the crashing input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "text_codec.h"

namespace kavelt::fuzz {

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The text before the first `sep` and the rest (empty when there is none).
inline std::pair<std::string_view, std::string_view> split_once(std::string_view text, char sep) {
  const auto at = text.find(sep);
  if (at == std::string_view::npos) return {text, {}};
  return {text.substr(0, at), text.substr(at + 1)};
}

[[noreturn]] inline void violated(const char* property, std::string_view detail) {
  std::fprintf(stderr, "property violated: %s\n  detail (%zu bytes): ", property, detail.size());
  for (unsigned char c : detail) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      std::fputc(c, stderr);
    } else {
      std::fprintf(stderr, "\\x%02x", c);
    }
  }
  std::fputc('\n', stderr);
  std::abort();
}

inline void require(bool holds, const char* property, std::string_view detail = {}) {
  if (!holds) violated(property, detail);
}

// Every text the shell shows or sends on must be valid UTF-8.
inline void require_text(std::string_view text, const char* property) {
  require(utf8_valid(text), property, text);
}

// Nothing that could end or split a header line, nor any other control byte.
inline bool header_safe(std::string_view text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

}  // namespace kavelt::fuzz
