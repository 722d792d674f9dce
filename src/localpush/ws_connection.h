// The server end of one WebSocket connection after the handshake: frame
// decoding (RFC 6455 section 5), message assembly, the control replies and
// the closing state. No I/O: the relay feeds received bytes in and writes
// out what output() holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "utf8.h"

namespace kavelt::localpush {

struct WsMessage {
  enum class Kind { kText, kBinary, kPing, kPong, kClose };
  Kind kind = Kind::kBinary;
  std::vector<uint8_t> data;  // payload; for a Close, the reason
  std::optional<uint16_t> close_code;
};

class WsServerConnection {
 public:
  enum class State { kOpen, kClosingByRelay, kClosingByPage, kClosed };

  static constexpr uint64_t kMaxFramePayload = 16u * 1024 * 1024;
  static constexpr uint64_t kMaxMessage = 64u * 1024 * 1024;

  // Decodes received bytes and appends every completed message to `out`.
  // False when the page broke the protocol or a limit: the read has failed,
  // and nothing more is decoded. Decoding also stops after a Close.
  bool feed(const uint8_t* data, size_t size, std::deque<WsMessage>& out);

  // The start of the relay's next read: a pending control reply goes out.
  void begin_read();
  // The relay takes delivery of a message: a ping queues its pong, a Close
  // moves to closing and queues the reply.
  void on_delivered(const WsMessage& message);
  // The page's end of the stream: closed, nothing more will be sent.
  void on_end_of_stream() { state_ = State::kClosed; }
  // The close operation: the relay's own Close frame (no status code) when
  // still open, then whatever reply is pending.
  void close();

  State state() const { return state_; }
  std::string& output() { return output_; }

  static std::string encode_frame(uint8_t first_byte, const uint8_t* payload, size_t size);

 private:
  bool on_header();
  bool on_frame_end(std::deque<WsMessage>& out);

  State state_ = State::kOpen;
  std::string output_;
  std::optional<std::string> reply_;  // one pending control reply, encoded
  bool reply_is_close_ = false;
  bool stopped_decoding_ = false;

  // Decoding of the current frame.
  uint8_t header_[14]{};
  size_t header_have_ = 0;
  size_t header_need_ = 2;
  bool in_payload_ = false;
  bool fin_ = false;
  uint8_t opcode_ = 0;
  uint8_t mask_[4]{};
  uint64_t payload_left_ = 0;
  uint64_t payload_pos_ = 0;  // for the masking key index

  std::vector<uint8_t> control_;       // payload of a control frame
  std::optional<WsMessage> assembly_;  // data message under assembly
  size_t frame_start_ = 0;             // where this frame's bytes begin in assembly_
  Utf8Validator text_check_;
};

}  // namespace kavelt::localpush
