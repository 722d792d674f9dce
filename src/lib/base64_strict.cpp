/*
 * Decodes in two passes. The first checks each symbol, notes where padding starts and counts the
 * symbols, which settles length and padding before any output is made. The second shifts six bits
 * per symbol into an accumulator and emits a byte whenever eight are available. Left-over bits
 * must be zero, so each byte string has exactly one accepted spelling; empty text decodes to an
 * empty string.
 */
#include "base64_strict.h"

#include <array>
#include <cstdint>

namespace kavelt {
namespace {

constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  // -1 marks a byte outside the alphabet, which is why the element type is signed.
  for (auto& v : t) v = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

std::string invalid_symbol(const char* what, unsigned char byte, std::size_t offset) {
  return std::string(what) + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

Result<std::string> base64_decode_strict(std::string_view text) {
  // Symbols first: padding may only stand at the third or fourth place of a
  // group and only be followed by more padding.
  std::size_t symbols = 0;
  std::size_t first_pad = std::string_view::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b == '=') {
      if (first_pad == std::string_view::npos) {
        // "A===" is refused here at offset 1, the second place of its group.
        if (i % 4 < 2) return fail("base64 decode: " + invalid_symbol("Invalid symbol ", b, i));
        first_pad = i;
      }
      continue;
    }
    if (kTable[b] < 0) return fail("base64 decode: " + invalid_symbol("Invalid symbol ", b, i));
    // A symbol after padding blames the padding: "QQ=A" reports '=' at offset 2.
    if (first_pad != std::string_view::npos) {
      return fail("base64 decode: " + invalid_symbol("Invalid symbol ", '=', first_pad));
    }
    ++symbols;
  }
  // One symbol left over carries six bits, too few for a byte.
  if (symbols % 4 == 1) return fail("base64 decode: Invalid input length: " + std::to_string(symbols));
  const std::size_t pads = text.size() - symbols;
  // Two symbols in the last group need two pads, three need one, and a full group needs none
  // because of the outer % 4.
  const std::size_t needed = (4 - symbols % 4) % 4;
  if (pads != needed) return fail("base64 decode: Invalid padding");

  std::string out;
  out.reserve(symbols / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    acc = (acc << 6) | static_cast<uint32_t>(kTable[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // "QQ==" leaves four zero bits and gives "A"; "QR==" would give the same byte but leaves 0001,
  // so it is refused at offset 1.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    auto last = static_cast<unsigned char>(text[symbols - 1]);
    return fail("base64 decode: " + invalid_symbol("Invalid last symbol ", last, symbols - 1));
  }
  return out;
}

}  // namespace kavelt
