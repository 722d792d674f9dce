/*
 * Builds an upload body and the two header values it depends on: a checked media type and a
 * boundary. Media types are split by hand into essence and parameters, and one bad piece rejects
 * the whole text. The random source is passed to make_boundary as a function, so a caller can
 * supply a fixed sequence in place of random_u64.
 */
#include "multipart.h"

#include <cstdio>
#include <random>

namespace kavelt {
namespace {

bool is_token_char(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool valid_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

bool valid_parameter(std::string_view p) {
  auto eq = p.find('=');
  if (eq == std::string_view::npos || !valid_token(p.substr(0, eq))) return false;
  std::string_view value = p.substr(eq + 1);
  if (value.empty() || value.front() != '"') return valid_token(value);
  // A quoted string: an escaped byte is still a byte of the header line, so
  // it passes the same check; the first unescaped quote must end the value.
  for (std::size_t i = 1; i < value.size(); ++i) {
    const bool escaped = value[i] == '\\';
    // Steps onto the escaped byte, so the checks below see that byte and not the backslash. A
    // backslash at the very end has nothing to escape and fails.
    if (escaped && ++i == value.size()) return false;
    auto c = static_cast<unsigned char>(value[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    // In "a"b the quote at index 2 closes the value with a byte still to come, so the parameter is
    // refused.
    if (c == '"' && !escaped) return i + 1 == value.size();
  }
  return false;
}

}  // namespace

std::optional<std::string> normalize_media_type(std::string_view text) {
  std::string_view rest = text;
  auto semi = rest.find(';');
  std::string_view essence = trim(rest.substr(0, semi));
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view type = essence.substr(0, slash), subtype = essence.substr(slash + 1);
  if (!valid_token(type) || !valid_token(subtype)) return std::nullopt;

  std::string out;
  // Only type and subtype are lowered, since parameter values can be case-sensitive: "Image/PNG
  // ;Q=1" becomes "image/png; Q=1".
  for (char c : essence) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  while (semi != std::string_view::npos) {
    rest = rest.substr(semi + 1);
    semi = rest.find(';');
    std::string_view param = trim(rest.substr(0, semi));
    // One trailing semicolon is tolerated and dropped, but an empty parameter before another
    // semicolon reaches valid_parameter and fails.
    if (param.empty() && semi == std::string_view::npos) break;
    if (!valid_parameter(param)) return std::nullopt;
    out += "; ";
    out += param;
  }
  return out;
}

uint64_t random_u64() {
  static thread_local std::random_device device;
  // The device yields 32 bits a call, so two calls fill the number.
  return (static_cast<uint64_t>(device()) << 32) | device();
}

std::string make_boundary(const std::function<uint64_t()>& random) {
  std::string out;
  for (int i = 0; i < 4; ++i) {
    // Sixteen digits and the terminating null; the whole boundary comes to 4 * 16 + 3 = 67
    // characters.
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(random()));
    if (i) out += '-';
    out += buf;
  }
  return out;
}

// The boundary and media type are written as given, so they must hold no line breaks; a result of
// normalize_media_type holds none.
std::string multipart_body(std::string_view boundary, std::string_view filename, std::string_view media_type,
                           std::string_view bytes) {
  std::string name;
  for (char c : filename) {
    switch (c) {
      case '\\':
        name += "\\\\";
        break;
      case '"':
        name += "\\\"";
        break;
      case '\r':
        name += "%0D";
        break;
      case '\n':
        name += "%0A";
        break;
      default:
        name += c;
    }
  }
  std::string body;
  body.reserve(bytes.size() + filename.size() + 256);
  body += "--";
  body += boundary;
  body += "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"";
  body += name;
  body += "\"\r\nContent-Type: ";
  body += media_type;
  body += "\r\n\r\n";
  body += bytes;
  // This line break belongs to the closing delimiter, not to the file's bytes.
  body += "\r\n--";
  body += boundary;
  body += "--\r\n";
  return body;
}

}  // namespace kavelt
