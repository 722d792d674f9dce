/*
 * Turns the page's byte stream into whole messages and builds the control frames that answer them.
 * feed() collects a header, has on_header() check it and prepare the buffer, unmasks the payload
 * into that buffer and lets on_frame_end() hand over what is finished. Decoding and replying are
 * separate: a Ping or Close is answered only once on_delivered() gets it, and the reply waits in
 * reply_ until begin_read() or close() moves it to output_. stopped_decoding_ ends decoding for
 * good, while state_ follows the closing exchange.
 */
#include "ws_connection.h"

#include <algorithm>
#include <cstring>

namespace kavelt::localpush {
namespace {

constexpr uint8_t kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10;

// dst = src XOR the masking key, starting at key position `pos`. Eight bytes
// at a time: a 720p video message is 3.7 MB, and a byte loop would cost more
// than the rest of the relay together.
void unmask(uint8_t* dst, const uint8_t* src, size_t n, const uint8_t key[4], uint64_t pos) {
  size_t k = 0;
  // Single bytes up to the next key boundary, so that the wide steps start at key byte 0: with pos
  // 5, three bytes use key bytes 1, 2 and 3.
  for (; k < n && ((pos + k) & 3) != 0; ++k) dst[k] = src[k] ^ key[(pos + k) & 3];
  uint8_t wide_key[8];
  for (int j = 0; j < 8; ++j) wide_key[j] = key[j & 3];
  uint64_t key64;
  // Key and data are both loaded with memcpy, so the XOR pairs the same bytes in either byte order
  // and src and dst need no alignment.
  std::memcpy(&key64, wide_key, 8);
  for (; k + 8 <= n; k += 8) {
    uint64_t w;
    std::memcpy(&w, src + k, 8);
    w ^= key64;
    std::memcpy(dst + k, &w, 8);
  }
  for (; k < n; ++k) dst[k] = src[k] ^ key[(pos + k) & 3];
}

bool close_code_may_be_sent(uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || (code >= 3000 && code <= 4999);
}

}  // namespace

std::string WsServerConnection::encode_frame(uint8_t first_byte, const uint8_t* payload, size_t size) {
  std::string f;
  f.push_back(static_cast<char>(first_byte));
  // The shortest length form is used: 125 fits in the second byte, 126 is sent as 126, 0, 126, and
  // 65536 takes the eight-byte form. The mask bit stays clear because a server sends unmasked
  // frames.
  if (size < 126) {
    f.push_back(static_cast<char>(size));
  } else if (size <= 0xFFFF) {
    f.push_back(static_cast<char>(126));
    f.push_back(static_cast<char>(size >> 8));
    f.push_back(static_cast<char>(size & 0xFF));
  } else {
    f.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8)
      f.push_back(static_cast<char>((uint64_t{size} >> shift) & 0xFF));
  }
  f.append(reinterpret_cast<const char*>(payload), size);
  return f;
}

bool WsServerConnection::on_header() {
  const uint8_t b0 = header_[0], b1 = header_[1];
  fin_ = (b0 & 0x80) != 0;
  opcode_ = b0 & 0x0F;
  const bool rsv = (b0 & 0x70) != 0;
  const bool masked = (b1 & 0x80) != 0;
  uint64_t len = b1 & 0x7F;
  size_t pos = 2;
  if (len == 126) {
    len = (uint64_t{header_[2]} << 8) | header_[3];
    pos = 4;
  } else if (len == 127) {
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | header_[2 + i];
    pos = 10;
  }
  std::memcpy(mask_, header_ + pos, 4);

  const bool control = opcode_ >= 8;
  if (!(opcode_ <= kBinary || opcode_ == kClose || opcode_ == kPing || opcode_ == kPong)) return false;
  // Checked before lengths are added, so `have + len` below cannot wrap even for a huge eight-byte
  // length.
  if (len > kMaxFramePayload) return false;
  if (rsv || !masked) return false;
  if (control) {
    if (!fin_ || len > 125) return false;
    control_.clear();
    control_.reserve(len);
  } else {
    // A continuation needs an open message, and a new message may not start inside one. Control
    // frames skip this branch and use control_, so a ping between two fragments leaves the
    // assembly alone.
    if (opcode_ == kContinuation && !assembly_) return false;
    if (opcode_ != kContinuation && assembly_) return false;
    const uint64_t have = assembly_ ? assembly_->data.size() : 0;
    if (have + len > kMaxMessage) return false;
    if (!assembly_) {
      assembly_.emplace();
      assembly_->kind = opcode_ == kText ? WsMessage::Kind::kText : WsMessage::Kind::kBinary;
      text_check_.reset();
    }
    frame_start_ = assembly_->data.size();
    // Grown by doubling: an exact reserve per fragment would copy the whole
    // message again for every fragment.
    std::vector<uint8_t>& data = assembly_->data;
    const size_t need = data.size() + len;
    if (need > data.capacity()) data.reserve(std::clamp<size_t>(2 * data.capacity(), need, kMaxMessage));
  }
  payload_left_ = len;
  payload_pos_ = 0;
  return true;
}

bool WsServerConnection::on_frame_end(std::deque<WsMessage>& out) {
  if (opcode_ >= 8) {
    WsMessage m;
    if (opcode_ == kPing) {
      m.kind = WsMessage::Kind::kPing;
      m.data = std::move(control_);
    } else if (opcode_ == kPong) {
      m.kind = WsMessage::Kind::kPong;
      m.data = std::move(control_);
    } else {
      m.kind = WsMessage::Kind::kClose;
      // A Close payload is either empty or starts with a two-byte code; a single byte is half a
      // code.
      if (control_.size() == 1) return false;
      if (control_.size() >= 2) {
        m.close_code = static_cast<uint16_t>((control_[0] << 8) | control_[1]);
        m.data.assign(control_.begin() + 2, control_.end());
        if (!utf8_valid(std::string_view(reinterpret_cast<const char*>(m.data.data()), m.data.size())))
          return false;
      }
      stopped_decoding_ = true;
    }
    control_ = {};
    out.push_back(std::move(m));
    return true;
  }
  if (assembly_->kind == WsMessage::Kind::kText) {
    const auto& d = assembly_->data;
    // Only this frame's bytes are checked. A character split between fragments is carried in
    // text_check_ and has to be complete only at the last one.
    if (!text_check_.feed(d.data() + frame_start_, d.size() - frame_start_)) return false;
    if (fin_ && !text_check_.complete()) return false;
  }
  if (fin_) {
    out.push_back(std::move(*assembly_));
    // Moving the message out leaves the optional engaged; without the reset the next text or
    // binary frame would be refused as starting inside a message.
    assembly_.reset();
  }
  return true;
}

bool WsServerConnection::feed(const uint8_t* data, size_t size, std::deque<WsMessage>& out) {
  size_t i = 0;
  while (!stopped_decoding_) {
    if (!in_payload_) {
      // Header: the first two bytes tell how many more there are.
      while (header_have_ < header_need_ && i < size) header_[header_have_++] = data[i++];
      if (header_have_ < header_need_) return true;
      if (header_need_ == 2) {
        const uint8_t len7 = header_[1] & 0x7F;
        // A masked frame with length mark 126 needs 2 + 2 + 4 = 8 header bytes; the loop then goes
        // back for the other six.
        header_need_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((header_[1] & 0x80) ? 4 : 0);
        if (header_have_ < header_need_) continue;
      }
      if (!on_header()) {
        stopped_decoding_ = true;
        return false;
      }
      header_have_ = 0;
      header_need_ = 2;
      in_payload_ = true;
    }
    // For an empty payload this takes nothing and the frame ends at once, without waiting for more
    // input.
    const size_t take = static_cast<size_t>(std::min<uint64_t>(payload_left_, size - i));
    std::vector<uint8_t>& dst = opcode_ >= 8 ? control_ : assembly_->data;
    const size_t at = dst.size();
    dst.resize(at + take);
    unmask(dst.data() + at, data + i, take, mask_, payload_pos_);
    i += take;
    payload_pos_ += take;
    payload_left_ -= take;
    if (payload_left_ > 0) return true;
    in_payload_ = false;
    if (!on_frame_end(out)) {
      stopped_decoding_ = true;
      return false;
    }
    if (i == size && !stopped_decoding_) return true;
  }
  return true;
}

void WsServerConnection::begin_read() {
  if (reply_) {
    output_ += *reply_;
    reply_.reset();
    // Queuing the reply finishes a close the page began. One the relay began stays in
    // kClosingByRelay until on_end_of_stream().
    if (reply_is_close_ && state_ == State::kClosingByPage) state_ = State::kClosed;
    reply_is_close_ = false;
  }
}

void WsServerConnection::on_delivered(const WsMessage& m) {
  if (state_ != State::kOpen) return;
  if (m.kind == WsMessage::Kind::kPing) {
    // There is one reply slot, so a second ping before begin_read() replaces the first pong.
    if (!reply_is_close_) reply_ = encode_frame(0x8A, m.data.data(), m.data.size());
  } else if (m.kind == WsMessage::Kind::kClose) {
    state_ = State::kClosingByPage;
    std::vector<uint8_t> payload;
    if (m.close_code) {
      uint16_t code = *m.close_code;
      std::string_view reason(reinterpret_cast<const char*>(m.data.data()), m.data.size());
      // Codes outside the permitted ranges are not echoed: 1005 is answered with 1002. A Close
      // without a code gets an empty payload back.
      if (!close_code_may_be_sent(code)) {
        code = 1002;
        reason = "Protocol violation";
      }
      payload = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code & 0xFF)};
      payload.insert(payload.end(), reason.begin(), reason.end());
    }
    reply_ = encode_frame(0x88, payload.data(), payload.size());
    reply_is_close_ = true;
  }
}

void WsServerConnection::close() {
  if (state_ == State::kClosed) return;
  if (state_ == State::kOpen) {
    state_ = State::kClosingByRelay;
    output_ += encode_frame(0x88, nullptr, 0);
  }
  begin_read();
}

}  // namespace kavelt::localpush
