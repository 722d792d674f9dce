/*
 * Parses a raw URL into its scheme, a host flag and one normalised serialization, much as browsers
 * do, and joins a base URL with a tail. Tolerated input is cleaned first; then the text is cut
 * into scheme, authority and tail, and each part is encoded by the rules of its component. Schemes
 * without special handling skip the cutting and keep their remainder nearly as written. Input that
 * cannot be a URL gives no value.
 */
#include "url.h"

#include <cctype>
#include <cstdint>
#include <vector>

#include "url_host.h"

namespace kavelt {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// ASCII only and independent of the locale, unlike std::tolower.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<int> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// "file" has no default port but is still special, so it is named separately.
bool is_special(std::string_view scheme) { return default_port(scheme).has_value() || scheme == "file"; }

// Writes the high and then the low four bits as hex digits: a space, 0x20, becomes "%20". The
// unsigned type keeps both indexes within 0 to 15.
void percent_encode(std::string& out, unsigned char c) {
  static const char* kHex = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

enum class Component { kPath, kQuery, kSpecialQuery, kFragment, kUserinfo, kOpaque };

// Control bytes and those above 0x7E are encoded in each component; the switch adds the characters
// that would end or blur that component. '%' is in none of the sets, so existing escapes pass
// through and are not encoded twice.
bool must_encode(unsigned char c, Component part) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (part) {
    case Component::kOpaque:
      return false;
    case Component::kFragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Component::kQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case Component::kSpecialQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case Component::kPath:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
             c == '}';
    case Component::kUserinfo:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
             c == '}' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
             c == ']' || c == '^' || c == '|';
  }
  return false;
}

void append_encoded(std::string& out, std::string_view text, Component part) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (must_encode(c, part)) {
      percent_encode(out, c);
    } else {
      out += ch;
    }
  }
}

// Path segments "." and ".." resolved as the standard does for special URLs.
std::string normalize_path(std::string_view path) {
  // The leading slash is dropped because the output puts one before each segment.
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::vector<std::string> segs;
  std::size_t i = 0;
  while (true) {
    std::size_t j = path.find('/', i);
    bool last = j == std::string_view::npos;
    std::string seg(path.substr(i, last ? std::string_view::npos : j - i));
    std::string low;
    for (char c : seg) low += lower(c);
    if (low == "." || low == "%2e") {
      // A dot segment at the end leaves an empty segment, which keeps the trailing slash: "/a/."
      // gives "/a/" and "/a/b/.." gives "/a/".
      if (last) segs.emplace_back();
    } else if (low == ".." || low == ".%2e" || low == "%2e." || low == "%2e%2e") {
      // ".." at the root has nothing to remove and is dropped: "/../a" gives "/a".
      if (!segs.empty()) segs.pop_back();
      if (last) segs.emplace_back();
    } else {
      segs.push_back(std::move(seg));
    }
    if (last) break;
    i = j + 1;
  }
  std::string out;
  for (const auto& s : segs) {
    out += '/';
    out += s;
  }
  return out.empty() ? "/" : out;
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks
  // inside are dropped.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  // The views taken below point into this copy, so it has to live until the function returns; the
  // result holds strings of its own.
  std::string text;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }

  std::size_t colon = 0;
  if (text.empty() || !is_alpha(text[0])) return std::nullopt;
  while (colon < text.size() && (is_alpha(text[colon]) || is_digit(text[colon]) || text[colon] == '+' ||
                                 text[colon] == '-' || text[colon] == '.')) {
    ++colon;
  }
  // A scheme must be followed by ':', so "example.com/x" without one is refused.
  if (colon >= text.size() || text[colon] != ':') return std::nullopt;

  ParsedUrl url;
  for (std::size_t i = 0; i < colon; ++i) url.scheme += lower(text[i]);
  std::string_view rest = std::string_view(text).substr(colon + 1);

  // The whole remainder, with any query and fragment, is kept as one opaque text. It counts as
  // having a host when something follows "//".
  if (!is_special(url.scheme)) {
    url.serialized = url.scheme + ":";
    append_encoded(url.serialized, rest, Component::kOpaque);
    url.has_host = rest.substr(0, 2) == "//" && rest.size() > 2;
    return url;
  }
  if (url.scheme == "file") return std::nullopt;  // never a request target here

  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::size_t end = 0;
  while (end < rest.size() && rest[end] != '/' && rest[end] != '\\' && rest[end] != '?' && rest[end] != '#') {
    ++end;
  }
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = rest.substr(end);

  std::string userinfo;
  // The last '@' separates the credentials: "u@x@host" has the host "host", and the earlier '@' is
  // encoded as "%40".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view cred = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    auto sep = cred.find(':');
    append_encoded(userinfo, cred.substr(0, sep), Component::kUserinfo);
    // An empty password loses its colon: "user:@host" is written as "user@host".
    if (sep != std::string_view::npos && sep + 1 < cred.size()) {
      userinfo += ':';
      append_encoded(userinfo, cred.substr(sep + 1), Component::kUserinfo);
    }
    if (!userinfo.empty()) userinfo += '@';
  }

  std::string_view host_text = authority, port_text;
  // An IPv6 literal contains colons itself, so the port is looked for only after the closing
  // bracket.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host_text = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
    }
  } else if (auto sep = authority.find(':'); sep != std::string_view::npos) {
    host_text = authority.substr(0, sep);
    port_text = authority.substr(sep + 1);
  }
  auto parsed_host = parse_special_host(host_text);
  if (!parsed_host) return std::nullopt;
  const std::string& host = *parsed_host;

  std::string port;
  if (!port_text.empty()) {
    uint32_t value = 0;
    for (char c : port_text) {
      if (!is_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<uint32_t>(c - '0');
      // Checked after each digit, so value is at most 65535 before the multiplication and cannot
      // overflow 32 bits.
      if (value > 65535) return std::nullopt;
    }
    if (static_cast<int>(value) != *default_port(url.scheme)) port = ":" + std::to_string(value);
  }

  std::string_view path = tail, query, fragment;
  bool has_query = false, has_fragment = false;
  // The fragment is cut off before the query, because a '?' after '#' belongs to the fragment:
  // "/p#a?b" has no query.
  if (auto hash = tail.find('#'); hash != std::string_view::npos) {
    fragment = tail.substr(hash + 1);
    has_fragment = true;
    path = tail.substr(0, hash);
  }
  if (auto q = path.find('?'); q != std::string_view::npos) {
    query = path.substr(q + 1);
    has_query = true;
    path = path.substr(0, q);
  }
  std::string path_text;
  // Backslashes become slashes before the path is split, so "\a\..\b" resolves to "/b".
  for (char c : path) path_text += c == '\\' ? '/' : c;
  std::string encoded_path;
  append_encoded(encoded_path, path_text, Component::kPath);

  url.has_host = true;
  // Dot segments are resolved after encoding; escaped dots such as "%2e" are still intact then and
  // are recognised.
  url.serialized = url.scheme + "://" + userinfo + host + port + normalize_path(encoded_path);
  if (has_query) {
    url.serialized += '?';
    append_encoded(url.serialized, query, Component::kSpecialQuery);
  }
  if (has_fragment) {
    url.serialized += '#';
    append_encoded(url.serialized, fragment, Component::kFragment);
  }
  return url;
}

std::string join_base(std::string_view base, std::string_view tail) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out(base);
  out += tail;
  return out;
}

}  // namespace kavelt
