// Server side of the WebSocket opening handshake (RFC 6455 section 4.2) on
// the relay's loopback endpoint: request-head parsing, the acceptance checks
// and the fixed 101 answer. No I/O here; the relay feeds received bytes in.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavelt::localpush {

struct HttpRequestHead {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  size_t head_size = 0;                                      // bytes up to and including the empty line

  // First occurrence of a header, names compared without regard to case.
  const std::string* header(std::string_view name) const;
};

enum class HeadParse { kIncomplete, kInvalid, kComplete };

// Parses the buffer from its first byte as an HTTP/1.x request head.
HeadParse parse_request_head(std::string_view buffer, HttpRequestHead& out);

// The acceptance checks, in their order. `bytes_after_head` counts what the
// client sent beyond the head before the answer (must be none). When
// `allowed_origin` is not empty a request carrying any other Origin is
// refused; a request without Origin (not from a browser page) passes.
bool handshake_request_acceptable(const HttpRequestHead& head, size_t bytes_after_head,
                                  std::string_view allowed_origin);

// base64(SHA-1(key + RFC 6455 GUID)), always 28 characters.
std::string websocket_accept_value(std::string_view key);

// The whole 101 answer: status line, three headers, empty line.
std::string handshake_answer(std::string_view key);

// Accumulates one connection's handshake receives and decides.
class HandshakeServer {
 public:
  enum class Step { kNeedMore, kFailed, kAnswer };

  explicit HandshakeServer(std::string allowed_origin) : allowed_origin_(std::move(allowed_origin)) {}

  // One receive of up to kChunk bytes; 0 bytes is the end of the stream.
  Step on_receive(const char* data, size_t size);
  // Valid after kAnswer.
  const std::string& answer() const { return answer_; }

  static constexpr size_t kChunk = 4096;
  static constexpr size_t kMaxReceives = 512;
  static constexpr size_t kMaxBytes = 65536;

 private:
  std::string allowed_origin_;
  std::string request_;
  size_t receives_ = 0;
  std::string answer_;
};

}  // namespace kavelt::localpush
