// The relay's frame decoder over any bytes from the page, received in
// pieces whose size comes from the input's first byte. Decoded messages keep
// the protocol's promises, and a data message written again as a client
// frame decodes to itself (the frame header's three length forms). Binary
// messages are then read as the page's timed pictures and sound and go, as
// the relay queues them, through a small payload queue written out in uneven
// pieces: what comes out is every accepted block whole, in order.
#include <cstdint>
#include <deque>
#include <vector>

#include "fuzz_support.h"
#include "payload_queue.h"
#include "timed_stream.h"
#include "utf8.h"
#include "ws_connection.h"

using namespace kavelt;
using namespace kavelt::localpush;

namespace {

std::string masked_frame(uint8_t first_byte, const std::vector<uint8_t>& payload) {
  std::string frame = WsServerConnection::encode_frame(first_byte, payload.data(), payload.size());
  const size_t len7 = static_cast<uint8_t>(frame[1]);
  const size_t head = len7 < 126 ? 2 : len7 == 126 ? 4 : 10;
  frame[1] = static_cast<char>(frame[1] | 0x80);
  const char mask[4] = {'\x5a', '\x01', '\xf0', '\x3c'};
  frame.insert(head, mask, 4);
  for (size_t i = 0; i < payload.size(); ++i) frame[head + 4 + i] ^= mask[i % 4];
  return frame;
}

void drain(PayloadQueue& queue, size_t most, std::string& out) {
  iovec iov[8];
  size_t n = queue.gather(iov, 8), total = 0;
  for (size_t i = 0; i < n && most > 0; ++i) {
    const size_t take = std::min(most, iov[i].iov_len);
    out.append(static_cast<const char*>(iov[i].iov_base), take);
    total += take;
    most -= take;
  }
  queue.consume(total);
}

std::string_view text_of(const std::vector<uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  WsServerConnection conn;
  std::deque<WsMessage> messages;
  for (size_t at = 1; at < size; at += piece) {
    conn.begin_read();
    if (!conn.feed(data + at, std::min(piece, size - at), messages)) break;
  }
  // A picture of 4 x 2 pixels: small enough that the fuzzer finds its size.
  const size_t picture_bytes = i420_picture_bytes(4, 2);
  PayloadQueue queue(256);
  std::string expected;
  std::string written;
  for (const auto& m : messages) {
    fuzz::require(m.data.size() <= WsServerConnection::kMaxMessage, "messages keep the size limit");
    if (m.kind == WsMessage::Kind::kText) fuzz::require(localpush::utf8_valid(text_of(m.data)), "text messages are text");
    if (m.kind == WsMessage::Kind::kClose) fuzz::require(localpush::utf8_valid(text_of(m.data)), "close reasons are text");
    if (m.kind == WsMessage::Kind::kPing || m.kind == WsMessage::Kind::kPong || m.kind == WsMessage::Kind::kClose)
      fuzz::require(m.data.size() <= 125, "control payloads are short");
    conn.on_delivered(m);

    if (m.kind != WsMessage::Kind::kText && m.kind != WsMessage::Kind::kBinary) continue;
    if (m.kind == WsMessage::Kind::kBinary) {
      if (const auto change = decode_picture_change(m.data.data(), m.data.size(), 4, 2)) {
        // Written over a picture of exactly its size: any stray byte is out of bounds.
        std::vector<uint8_t> picture(picture_bytes);
        apply_picture_change(*change, picture.data(), 4, 2);
      }
      if (const auto block = decode_page_message(m.data.data(), m.data.size(), picture_bytes)) {
        fuzz::require(block->payload_bytes + kPageMessageHead == m.data.size(), "the payload follows the head");
        fuzz::require(block->track == (m.data[0] == 0 ? kPictureTrack : kSoundTrack), "the type picks the track");
        fuzz::require(block->track == kSoundTrack || block->payload_bytes == picture_bytes,
                      "pictures have the session's size");
        std::string head = timed_block_header(block->track, block->time_us, block->payload_bytes);
        expected += head;
        expected += text_of(m.data).substr(kPageMessageHead);
        queue.push(std::move(head), m.data, kPageMessageHead);
        drain(queue, m.data.back(), written);
      }
    }
    const std::string frame = masked_frame(m.kind == WsMessage::Kind::kText ? 0x81 : 0x82, m.data);
    WsServerConnection fresh;
    std::deque<WsMessage> again;
    fuzz::require(fresh.feed(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), again) &&
                      again.size() == 1 && again.front().kind == m.kind && again.front().data == m.data,
                  "a message written again reads as itself", frame);
  }
  while (!queue.empty()) drain(queue, SIZE_MAX, written);
  fuzz::require(queue.bytes() == 0, "a drained queue holds nothing");
  fuzz::require(written == expected, "every accepted block leaves the queue whole, in order", written);
  conn.close();
  conn.begin_read();
  return 0;
}
