/*
 * Reduces the host text of a URL to one canonical spelling, or refuses it with nullopt. Bracketed
 * text goes through parse_ipv6 and serialize_ipv6. Other text is percent-decoded, mapped to ASCII,
 * checked for forbidden bytes and then tested for a numeric last label, which sends it to
 * parse_ipv4. That order matters, because decoding and mapping can bring out dots, digits or
 * delimiters that the raw text did not show. The helpers share no state, so each result depends on
 * its arguments alone.
 */
#include "url_host.h"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "percent_decode.h"
#include "text_codec.h"

namespace kavelt {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

using Ipv6 = std::array<uint16_t, 8>;

// The embedded dotted IPv4 tail of an IPv6 literal fills two pieces.
bool parse_ipv6_tail(std::string_view s, std::size_t& p, Ipv6& a, std::size_t& piece) {
  // The tail takes two pieces, so it can start at index 6 at the latest.
  if (piece > 6) return false;
  int seen = 0;
  while (p < s.size()) {
    if (seen > 0) {
      if (s[p] != '.' || seen == 4) return false;
      ++p;
    }
    if (p == s.size() || !is_digit(s[p])) return false;
    // -1 stands for "no digit read yet", which tells a lone "0" (accepted) from a 0 followed by
    // another digit, as in "01" (refused).
    int value = -1;
    while (p < s.size() && is_digit(s[p])) {
      if (value == 0) return false;  // no leading zeros
      value = (value < 0 ? 0 : value * 10) + (s[p] - '0');
      if (value > 255) return false;
      ++p;
    }
    // Two numbers share one piece, the first as the high byte: 192 then 168 gives 192 * 256 + 168
    // = 0xC0A8. The index moves on after the second and fourth number.
    a[piece] = static_cast<uint16_t>(a[piece] * 0x100 + value);
    if (++seen == 2 || seen == 4) ++piece;
  }
  return seen == 4;
}

std::optional<Ipv6> parse_ipv6(std::string_view s) {
  Ipv6 a{};
  std::size_t piece = 0, p = 0;
  // Index of the piece after the one that "::" itself stands for; unset while no "::" has been
  // read.
  std::optional<std::size_t> compress;
  if (p < s.size() && s[p] == ':') {
    if (s.substr(0, 2) != "::") return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < s.size()) {
    if (piece == 8) return std::nullopt;
    // The colon after a piece is consumed with that piece, so a colon found here is the second of
    // a "::". Another one is refused, as the length of each gap would be ambiguous.
    if (s[p] == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && p < s.size() && hex_digit_value(s[p]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_digit_value(s[p]));
      ++p;
      ++length;
    }
    if (p < s.size() && s[p] == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (!parse_ipv6_tail(s, p, a, piece)) return std::nullopt;
      break;
    }
    if (p < s.size() && s[p] == ':') {
      // A single colon at the end ("1:") is refused; "1::" passes, since a second colon follows.
      if (++p == s.size()) return std::nullopt;
    } else if (p < s.size()) {
      return std::nullopt;
    }
    a[piece++] = static_cast<uint16_t>(value);
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    // Moves the pieces read after "::" to the end and leaves zeros in the gap. For "::1", piece is
    // 2 and *compress is 1, so one swap exchanges a[7] with a[1] and the 1 lands last.
    for (std::size_t i = 7; i != 0 && swaps > 0; --i, --swaps) std::swap(a[i], a[*compress + swaps - 1]);
  } else if (piece != 8) {
    return std::nullopt;
  }
  return a;
}

// The first longest run of two or more zero pieces is written as "::".
std::string serialize_ipv6(const Ipv6& a) {
  // 8 means no run was found. Starting the length at 1 keeps a single zero piece written out, and
  // the strict comparison below lets the first of equal runs win.
  std::size_t best = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j == i ? i + 1 : j;
  }
  static const char* kHex = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best) {
      // Past the start, the piece before has already written one colon, so one more completes the
      // "::".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (a[i] >> shift) & 15;
      if (digit || started || shift == 0) out += kHex[digit], started = true;
    }
    if (i != 7) out += ':';
  }
  return out + "]";
}

// One part of an IPv4 address: decimal, octal with a leading 0, hex with 0x.
std::optional<uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  // A bare "0x" leaves no digits and counts as 0, while a lone "0" is too short for either prefix
  // and stays decimal.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (char c : s) {
    const int d = hex_digit_value(c);
    if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
    // Anything past 2^32 is refused later; stop growing there.
    value = std::min<uint64_t>(value * radix + static_cast<unsigned>(d), uint64_t{1} << 33);
  }
  return value;
}

// Gives at least one part, even for empty text, so callers may use back() unchecked. Neighbouring
// dots give an empty part, which parse_ipv4_number refuses.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// A host whose last label is a number is an IPv4 address or nothing.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills all bytes the earlier ones leave. "127.1" has two parts, so the last may
  // be anything below 2^24, and the sum 1 + (127 << 24) is written as 127.0.0.1.
  if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 255);
  }
  return out;
}

bool forbidden_domain_byte(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  return std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

// Maps, normalises and checks an international name; plain ASCII names are
// only lower-cased, so that a name the resolver would take stays as it was.
// libidn2 checks IDNA2008 rules on top of the mapping, so a few names that
// browsers take (emoji, "--" in the third and fourth place) are refused:
// the safe side for the servers the shell talks to.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  const bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return (c & 0x80) == 0; });
  if (ascii) {
    std::string out;
    for (char c : domain) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
  }
  if (!utf8_valid(domain)) return std::nullopt;
  char* converted = nullptr;
  // The library reads up to the first NUL, so the caller must have refused names that contain one;
  // otherwise the rest of the name would be dropped silently.
  if (idn2_to_ascii_8z(domain.c_str(), &converted, IDN2_NONTRANSITIONAL) != IDN2_OK) return std::nullopt;
  std::unique_ptr<char, decltype(&idn2_free)> owned(converted, idn2_free);
  return std::string(converted);
}

}  // namespace

std::optional<std::string> parse_special_host(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    if (text.size() < 2 || text.back() != ']') return std::nullopt;
    auto address = parse_ipv6(text.substr(1, text.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  const std::string domain = percent_decode(text);
  if (domain.find('\0') != std::string::npos) return std::nullopt;
  auto ascii = domain_to_ascii(domain);
  if (!ascii || ascii->empty()) return std::nullopt;
  for (char c : *ascii) {
    if (forbidden_domain_byte(static_cast<unsigned char>(c)) || (c & 0x80)) return std::nullopt;
  }
  // Once the last label is numeric there is no way back to a domain. "%31.1" arrives here as "1.1"
  // and becomes 1.0.0.1.
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace kavelt
