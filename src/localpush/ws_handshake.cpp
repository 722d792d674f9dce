/*
 * Collects a client's HTTP request until its head is complete, decides whether it may become a
 * WebSocket connection and builds the 101 answer. HandshakeServer::on_receive() appends each
 * receive to request_ and parses the buffer again from its first byte, so the parser keeps no
 * state between calls. parse_request_head() goes line by line: finished lines are parsed in full,
 * while the unfinished last one goes through a prefix check, which has to accept any beginning of
 * a line that the full parser would take. A complete head must then pass
 * handshake_request_acceptable() before its key is turned into the answer.
 */
#include "ws_handshake.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "utf8.h"

namespace kavelt::localpush {
namespace {

constexpr size_t kMaxHeaders = 124;

// The characters HTTP allows in a method or field name. Space and ':' are not among them, which is
// what lets the parsers split lines there.
bool is_tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '|':
    case '~':
    case '`':
      return true;
    default:
      return false;
  }
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!is_tchar(c)) return false;
  return true;
}

// Bytes from 0x80 up pass here, so a field may hold non-ASCII text; Connection and Upgrade must
// also pass the narrower is_visible_ascii_value().
bool is_field_value_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

bool is_visible_ascii_value(std::string_view s) {
  for (unsigned char c : s)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  return true;
}

// Changes ASCII letters only, so unlike tolower() the result does not depend on the locale.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool is_uri_byte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Origin-form, absolute-form, authority-form or "*", with well-formed escapes.
bool is_valid_request_target(std::string_view t) {
  if (t == "*") return true;
  for (size_t i = 0; i < t.size(); ++i) {
    if (!is_uri_byte(static_cast<unsigned char>(t[i]))) return false;
    // Both digits must lie inside the target: in "/a%4" the escape starts at index 2, and 2 + 2
    // reaches the size of 4, so it is refused.
    if (t[i] == '%' && (i + 2 >= t.size() || !is_hex(t[i + 1]) || !is_hex(t[i + 2]))) return false;
  }
  // front() needs a non-empty target, which parse_request_line() has ensured.
  if (t.front() == '/') return true;
  const size_t colon = t.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (!((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z'))) return false;
  for (size_t i = 1; i < colon; ++i) {
    const char c = t[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
          c == '-' || c == '.'))
      return false;
  }
  return true;
}

// Next line of the buffer from `pos`: kIncomplete when no line end has
// arrived yet, kInvalid for a CR not followed by LF.
HeadParse next_line(std::string_view buf, size_t& pos, std::string_view& line) {
  // A bare LF ends a line just as CR LF does. `pos` moves only when a line is complete, so after
  // kIncomplete it still marks the start of the unfinished line.
  for (size_t i = pos; i < buf.size(); ++i) {
    if (buf[i] == '\n') {
      line = buf.substr(pos, i - pos);
      pos = i + 1;
      return HeadParse::kComplete;
    }
    if (buf[i] == '\r') {
      // The LF may come with the next receive, so a CR at the very end is not yet an error.
      if (i + 1 == buf.size()) return HeadParse::kIncomplete;
      if (buf[i + 1] != '\n') return HeadParse::kInvalid;
      line = buf.substr(pos, i - pos);
      pos = i + 2;
      return HeadParse::kComplete;
    }
  }
  return HeadParse::kIncomplete;
}

bool parse_request_line(std::string_view line, HttpRequestHead& out) {
  const size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  // Only the first two spaces split the line. A doubled space gives an empty target, and a third
  // one stays in the version; both are refused below.
  const size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return false;
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!is_token(method) || target.empty()) return false;
  // Non-ASCII bytes pass here if they form UTF-8, but is_valid_request_target() refuses them
  // later, so such a request still fails.
  for (unsigned char c : target)
    if (!((c >= 0x21 && c <= 0x7E) || c >= 0x80)) return false;
  if (!utf8_valid(target)) return false;
  if (version != "HTTP/1.0" && version != "HTTP/1.1") return false;
  out.method = method;
  out.target = target;
  out.version = version;
  return true;
}

bool parse_header_line(std::string_view line, HttpRequestHead& out) {
  const size_t colon = line.find(':');
  // The token check also refuses an empty name and a space before the colon, as in "Host : x".
  if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return false;
  std::string_view value = line.substr(colon + 1);
  for (unsigned char c : value)
    if (!is_field_value_byte(c)) return false;
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  out.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return true;
}

bool connection_lists_upgrade(std::string_view value) {
  size_t start = 0;
  // Runs one step past the last byte so that the final item is compared too. "keep-alive, Upgrade"
  // yields "keep-alive", an empty item and "Upgrade", which matches.
  for (size_t i = 0; i <= value.size(); ++i) {
    if (i == value.size() || value[i] == ',' || value[i] == ' ') {
      if (iequals(value.substr(start, i - start), "upgrade")) return true;
      start = i + 1;
    }
  }
  return false;
}

// A line whose end has not arrived yet, checked as far as it goes, so that
// a syntax error fails the handshake as soon as its bytes are in rather
// than when (if ever) the client ends the line.
bool request_line_prefix_ok(std::string_view part) {
  // With no space yet, sp1 is npos and substr() takes the whole part, so the same loop checks an
  // unfinished method.
  const size_t sp1 = part.find(' ');
  for (unsigned char c : part.substr(0, sp1))
    if (!is_tchar(c)) return false;
  if (sp1 == std::string_view::npos) return true;
  if (sp1 == 0) return false;
  const size_t sp2 = part.find(' ', sp1 + 1);
  const std::string_view target = part.substr(sp1 + 1, sp2 == std::string_view::npos ? sp2 : sp2 - sp1 - 1);
  for (unsigned char c : target)
    if (!((c >= 0x21 && c <= 0x7E) || c >= 0x80)) return false;
  Utf8Validator utf8;
  // The target may be cut in the middle of a character, so complete() is asked for only once the
  // second space has arrived.
  if (!utf8.feed(reinterpret_cast<const uint8_t*>(target.data()), target.size())) return false;
  if (sp2 == std::string_view::npos) return true;
  if (target.empty() || !utf8.complete()) return false;
  const std::string_view version = part.substr(sp2 + 1);
  // Either version may still follow: an empty string and "HTTP/1." are beginnings of both, while
  // "HTTP/2" is refused at once.
  return std::string_view("HTTP/1.0").starts_with(version) ||
         std::string_view("HTTP/1.1").starts_with(version);
}

bool header_line_prefix_ok(std::string_view part, size_t headers_so_far) {
  if (part.empty()) return true;
  if (part.front() == ' ' || part.front() == '\t') return false;  // obsolete folding
  if (headers_so_far == kMaxHeaders) return false;                // a 125th field is starting
  const size_t colon = part.find(':');
  const std::string_view name = part.substr(0, colon);
  for (unsigned char c : name)
    if (!is_tchar(c)) return false;
  if (colon == std::string_view::npos) return true;
  if (name.empty()) return false;
  for (unsigned char c : part.substr(colon + 1))
    if (!is_field_value_byte(c)) return false;
  return true;
}

// The unfinished tail of the buffer from `pos`; a CR waiting for its LF is
// not part of the line.
std::string_view unfinished_line(std::string_view buf, size_t pos) {
  std::string_view part = buf.substr(pos);
  if (!part.empty() && part.back() == '\r') part.remove_suffix(1);
  return part;
}

}  // namespace

// The pointer leads into `headers`, so it holds only while this head exists and its list is
// unchanged.
const std::string* HttpRequestHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return &v;
  return nullptr;
}

HeadParse parse_request_head(std::string_view buf, HttpRequestHead& out) {
  // Starts afresh on each call. After kIncomplete or kInvalid, `out` may hold part of a head;
  // head_size is set only on kComplete.
  out = HttpRequestHead{};
  size_t pos = 0;
  std::string_view line;
  // Empty lines ahead of the request line are skipped (RFC 7230 section 3.5).
  for (;;) {
    const HeadParse r = next_line(buf, pos, line);
    if (r == HeadParse::kIncomplete && !request_line_prefix_ok(unfinished_line(buf, pos)))
      return HeadParse::kInvalid;
    if (r != HeadParse::kComplete) return r;
    if (!line.empty()) break;
  }
  if (!parse_request_line(line, out)) return HeadParse::kInvalid;
  for (;;) {
    const HeadParse r = next_line(buf, pos, line);
    if (r == HeadParse::kIncomplete && !header_line_prefix_ok(unfinished_line(buf, pos), out.headers.size()))
      return HeadParse::kInvalid;
    if (r != HeadParse::kComplete) return r;
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') return HeadParse::kInvalid;  // obsolete folding
    if (out.headers.size() == kMaxHeaders) return HeadParse::kInvalid;
    if (!parse_header_line(line, out)) return HeadParse::kInvalid;
  }
  // `pos` is now just past the empty line and never beyond the buffer, so the caller can subtract
  // it from the buffer's size without wrapping.
  out.head_size = pos;
  return HeadParse::kComplete;
}

bool handshake_request_acceptable(const HttpRequestHead& head, size_t bytes_after_head,
                                  std::string_view allowed_origin) {
  if (head.method != "GET") return false;
  if (head.version != "HTTP/1.1") return false;
  if (!is_valid_request_target(head.target)) return false;
  if (bytes_after_head != 0) return false;
  const std::string* connection = head.header("Connection");
  if (!connection || !is_visible_ascii_value(*connection) || !connection_lists_upgrade(*connection))
    return false;
  const std::string* upgrade = head.header("Upgrade");
  if (!upgrade || !is_visible_ascii_value(*upgrade) || !iequals(*upgrade, "websocket")) return false;
  const std::string* version = head.header("Sec-WebSocket-Version");
  if (!version || *version != "13") return false;
  // on_receive() dereferences this header without a test of its own, so its presence has to be
  // settled here.
  if (!head.header("Sec-WebSocket-Key")) return false;
  // Any page in any local browser can reach a loopback port; only our own
  // page may feed the broadcast.
  if (const std::string* origin = head.header("Origin"); origin && !allowed_origin.empty()) {
    if (!iequals(*origin, allowed_origin)) return false;
  }
  return true;
}

std::string websocket_accept_value(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string material(key);
  material += kGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(material.data()), material.size(), digest);
  // The 20-byte digest gives 4 * 7 = 28 characters, plus one for the NUL that EVP_EncodeBlock()
  // writes but does not count in n.
  unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(encoded), static_cast<size_t>(n));
}

std::string handshake_answer(std::string_view key) {
  // No extension is accepted here, which is why WsServerConnection refuses frames with reserved
  // bits set.
  std::string a = "HTTP/1.1 101 Switching Protocols\r\nconnection: Upgrade\r\nupgrade: websocket\r\n";
  a += "sec-websocket-accept: ";
  a += websocket_accept_value(key);
  a += "\r\n\r\n";
  return a;
}

HandshakeServer::Step HandshakeServer::on_receive(const char* data, size_t size) {
  if (size == 0) return Step::kFailed;
  ++receives_;
  request_.append(data, size);
  // Bound the work of re-parsing the head after every receive, also against
  // a client that trickles it in byte by byte.
  if (receives_ > kMaxReceives || request_.size() > kMaxBytes ||
      (receives_ > 64 && receives_ * 128 > request_.size()))
    return Step::kFailed;
  HttpRequestHead head;
  switch (parse_request_head(request_, head)) {
    case HeadParse::kIncomplete:
      return Step::kNeedMore;
    case HeadParse::kInvalid:
      return Step::kFailed;
    case HeadParse::kComplete:
      break;
  }
  if (!handshake_request_acceptable(head, request_.size() - head.head_size, allowed_origin_))
    return Step::kFailed;
  answer_ = handshake_answer(*head.header("Sec-WebSocket-Key"));
  request_ = {};
  return Step::kAnswer;
}

}  // namespace kavelt::localpush
