/*
 * Builds the Matroska framing for one live stream of raw pictures and PCM sound, and decodes the
 * page's binary messages that fill it. The stream header is written once; after that a block
 * header goes directly before each payload, which is kept out of these strings so that it need not
 * be copied. A message decodes either to a whole block or to a rectangle that is copied over an
 * earlier picture. The functions keep no state between calls, so the caller holds the last picture
 * and the order of blocks.
 */
#include "timed_stream.h"

#include <cstring>

namespace kavelt::localpush {
namespace {

// Element IDs (their marker bits included, as they are written).
constexpr uint32_t kEbml = 0x1A45DFA3, kEbmlVersion = 0x4286, kEbmlReadVersion = 0x42F7,
                   kEbmlMaxIdLength = 0x42F2, kEbmlMaxSizeLength = 0x42F3, kDocType = 0x4282,
                   kDocTypeVersion = 0x4287, kDocTypeReadVersion = 0x4285;
constexpr uint32_t kSegment = 0x18538067, kInfo = 0x1549A966, kTimestampScale = 0x2AD7B1;
constexpr uint32_t kTracks = 0x1654AE6B, kTrackEntry = 0xAE, kTrackNumber = 0xD7, kTrackUid = 0x73C5,
                   kTrackType = 0x83, kCodecId = 0x86, kDefaultDuration = 0x23E383, kVideo = 0xE0,
                   kPixelWidth = 0xB0, kPixelHeight = 0xBA, kColourSpace = 0x2EB524, kAudio = 0xE1,
                   kSamplingFrequency = 0xB5, kChannels = 0x9F, kBitDepth = 0x6264;
constexpr uint32_t kCluster = 0x1F43B675, kClusterTimestamp = 0xE7, kSimpleBlock = 0xA3;

void put_id(std::string& out, uint32_t id) {
  // The marker bits are part of the ID, so its magnitude gives its length: 0x4286 goes out as the
  // two bytes 42 86, 0xA3 as one.
  int bytes = id > 0xFFFFFF ? 4 : id > 0xFFFF ? 3 : id > 0xFF ? 2 : 1;
  while (bytes--) out.push_back(static_cast<char>((id >> (8 * bytes)) & 0xFF));
}

// Sizes always take eight bytes: one shape for every element, and a block
// header whose length does not depend on the payload.
void put_size(std::string& out, uint64_t size) {
  // The leading 0x01 announces an eight-byte size, leaving 56 bits for the value: a size of 8 is
  // written 01 00 00 00 00 00 00 08.
  out.push_back(0x01);
  for (int shift = 48; shift >= 0; shift -= 8) out.push_back(static_cast<char>((size >> shift) & 0xFF));
}

void put_element(std::string& out, uint32_t id, const std::string& body) {
  put_id(out, id);
  put_size(out, body.size());
  out += body;
}

std::string uint_element(uint32_t id, uint64_t value) {
  std::string body;
  // Big-endian and always eight bytes, leading zeros included, so an element with a one-byte ID
  // takes 1 + 8 + 8 = 17 bytes whatever its value.
  for (int shift = 56; shift >= 0; shift -= 8) body.push_back(static_cast<char>((value >> shift) & 0xFF));
  std::string out;
  put_element(out, id, body);
  return out;
}

std::string text_element(uint32_t id, const std::string& text) {
  std::string out;
  put_element(out, id, text);
  return out;
}

// A float is written as its eight bytes, as an unsigned number is.
std::string float_element(uint32_t id, double value) {
  uint64_t bits;
  // Copies the bit pattern; a cast would convert the number and store the integer 48000 for
  // 48000.0.
  std::memcpy(&bits, &value, sizeof bits);
  return uint_element(id, bits);
}

std::string wrap(uint32_t id, const std::string& body) {
  std::string out;
  put_element(out, id, body);
  return out;
}

}  // namespace

size_t i420_picture_bytes(uint32_t width, uint32_t height) {
  // Chroma halves round up so that odd edges keep their last column and row: 5x3 needs 15 + 2 * (3
  // * 2) = 27 bytes.
  const size_t chroma = size_t{(width + 1) / 2} * ((height + 1) / 2);
  return size_t{width} * height + 2 * chroma;
}

std::string timed_stream_header(uint32_t width, uint32_t height, uint32_t fps) {
  std::string out = wrap(kEbml, uint_element(kEbmlVersion, 1) + uint_element(kEbmlReadVersion, 1) +
                                    uint_element(kEbmlMaxIdLength, 4) + uint_element(kEbmlMaxSizeLength, 8) +
                                    text_element(kDocType, "matroska") + uint_element(kDocTypeVersion, 4) +
                                    uint_element(kDocTypeReadVersion, 2));
  put_id(out, kSegment);
  out.push_back(0x01);  // an eight-byte size of all ones: unknown, the segment runs to the end
  out.append(7, '\xFF');
  // Times in microseconds.
  out += wrap(kInfo, uint_element(kTimestampScale, 1000));
  // The default duration is in nanoseconds, unlike the block times: 30 fps gives 33333333. A zero
  // rate writes 0 instead of dividing by it.
  const std::string picture =
      uint_element(kTrackNumber, kPictureTrack) + uint_element(kTrackUid, kPictureTrack) +
      uint_element(kTrackType, 1) + text_element(kCodecId, "V_UNCOMPRESSED") +
      uint_element(kDefaultDuration, fps > 0 ? 1'000'000'000ull / fps : 0) +
      wrap(kVideo, uint_element(kPixelWidth, width) + uint_element(kPixelHeight, height) +
                       text_element(kColourSpace, "I420"));
  const std::string sound =
      uint_element(kTrackNumber, kSoundTrack) + uint_element(kTrackUid, kSoundTrack) +
      uint_element(kTrackType, 2) + text_element(kCodecId, "A_PCM/INT/LIT") +
      wrap(kAudio, float_element(kSamplingFrequency, kSoundRate) + uint_element(kChannels, kSoundChannels) +
                       uint_element(kBitDepth, 16));
  out += wrap(kTracks, wrap(kTrackEntry, picture) + wrap(kTrackEntry, sound));
  return out;
}

std::string timed_block_header(uint8_t track, uint64_t time_us, size_t payload_bytes) {
  // The block: track number (a one-byte vint), time relative to the
  // cluster (0), flags (a key frame), then the payload.
  constexpr size_t kBlockHead = 4;
  // Each block gets a cluster of its own carrying the full time, so the block's 16-bit relative
  // time can stay 0 however long the stream runs.
  const std::string timestamp = uint_element(kClusterTimestamp, time_us);
  std::string block_start;
  put_id(block_start, kSimpleBlock);
  put_size(block_start, kBlockHead + payload_bytes);
  // The explicit length 3 below is needed because the literal holds zero bytes, at which a plain
  // append would stop.
  block_start.push_back(static_cast<char>(0x80 | track));
  block_start.append("\x00\x00\x80", 3);

  std::string out;
  put_id(out, kCluster);
  // The cluster's size counts the payload that the caller writes next: 17 + 13 + payload_bytes.
  // Writing a different number of bytes would misplace everything after it.
  put_size(out, timestamp.size() + block_start.size() + payload_bytes);
  out += timestamp;
  out += block_start;
  return out;
}

std::optional<PageBlock> decode_page_message(const uint8_t* data, size_t size, size_t picture_bytes) {
  constexpr uint8_t kTypePicture = 0, kTypeSound = 1;
  constexpr size_t kSoundFrameBytes = kSoundChannels * 2;  // one stereo 16-bit sample frame
  // Refuses a message with no payload, and keeps the subtraction below from wrapping.
  if (size <= kPageMessageHead) return std::nullopt;
  uint64_t time_us = 0;
  // The time is little-endian after the type byte, so the loop runs from the last head byte down
  // and stops before index 0.
  for (size_t i = kPageMessageHead - 1; i >= 1; --i) time_us = (time_us << 8) | data[i];
  const size_t payload = size - kPageMessageHead;
  if (data[0] == kTypePicture && payload == picture_bytes) return PageBlock{kPictureTrack, time_us, payload};
  if (data[0] == kTypeSound && payload % kSoundFrameBytes == 0)
    return PageBlock{kSoundTrack, time_us, payload};
  return std::nullopt;
}

std::optional<PictureChange> decode_picture_change(const uint8_t* data, size_t size, uint32_t width,
                                                   uint32_t height) {
  constexpr uint8_t kTypeChange = 2;
  if (size < kPageMessageHead + kChangeRectBytes || data[0] != kTypeChange) return std::nullopt;
  PictureChange change;
  for (size_t i = kPageMessageHead - 1; i >= 1; --i) change.time_us = (change.time_us << 8) | data[i];
  // Reads the i-th 16-bit little-endian field of the rectangle: bytes 80 02 give 640.
  const auto field = [&](size_t i) {
    const uint8_t* at = data + kPageMessageHead + 2 * i;
    return uint32_t{at[0]} | uint32_t{at[1]} << 8;
  };
  change.x = field(0);
  change.y = field(1);
  change.width = field(2);
  change.height = field(3);
  const size_t pixels = size - kPageMessageHead - kChangeRectBytes;
  // An empty rectangle means nothing changed: it carries only a time, and its position is not
  // checked.
  if (change.width == 0 || change.height == 0) {
    if (pixels != 0) return std::nullopt;
    change.width = change.height = 0;
    return change;
  }
  // An even start keeps the rectangle aligned with the half-size chroma planes, and an odd length
  // is accepted only at the picture's edge. With an edge of 101, start 100 and length 1 pass,
  // while start 98 and length 1 do not. Testing at <= edge first keeps edge - at from wrapping.
  const auto fits = [](uint32_t at, uint32_t length, uint32_t edge) {
    return at % 2 == 0 && at <= edge && length <= edge - at && (length % 2 == 0 || at + length == edge);
  };
  if (!fits(change.x, change.width, width) || !fits(change.y, change.height, height)) return std::nullopt;
  if (pixels != i420_picture_bytes(change.width, change.height)) return std::nullopt;
  // Points into the message itself, so the message must outlive the change.
  change.pixels = data + kPageMessageHead + kChangeRectBytes;
  return change;
}

// Relies on the checks of decode_picture_change: width and height must be the ones given there,
// and picture must hold a full I420 picture of that size.
void apply_picture_change(const PictureChange& change, uint8_t* picture, uint32_t width, uint32_t height) {
  if (!change.pixels) return;
  // Advances through all three copies, so the planes must be taken in the order Y, U, V in which
  // the change packs them, without row padding.
  const uint8_t* from = change.pixels;
  const auto copy_plane = [&](uint8_t* plane, uint32_t stride, uint32_t x, uint32_t y, uint32_t w,
                              uint32_t h) {
    for (uint32_t row = 0; row < h; ++row, from += w)
      std::memcpy(plane + size_t{y + row} * stride + x, from, w);
  };
  const uint32_t cw = (width + 1) / 2, ch = (height + 1) / 2;
  const uint32_t rw = (change.width + 1) / 2, rh = (change.height + 1) / 2;
  copy_plane(picture, width, change.x, change.y, change.width, change.height);
  // U follows the luma plane and V follows U: in a 4x4 picture they start at bytes 16 and 20.
  uint8_t* u = picture + size_t{width} * height;
  copy_plane(u, cw, change.x / 2, change.y / 2, rw, rh);
  copy_plane(u + size_t{cw} * ch, cw, change.x / 2, change.y / 2, rw, rh);
}

}  // namespace kavelt::localpush
