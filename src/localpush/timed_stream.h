// The one stream the relay feeds ffmpeg: Matroska with a raw I420 picture
// track and a 16-bit stereo PCM track, every block carrying the time the
// page gave it. One ordered input means ffmpeg never waits on one input
// while the other fills up, and the page's times (not the order or rate in
// which pictures arrive) make the timeline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kavelt::localpush {

inline constexpr uint8_t kPictureTrack = 1;
inline constexpr uint8_t kSoundTrack = 2;
inline constexpr uint32_t kSoundRate = 48000;
inline constexpr uint32_t kSoundChannels = 2;

// Bytes of one I420 picture: the full-size luma plane and two chroma planes
// of half the width and height, rounded up.
size_t i420_picture_bytes(uint32_t width, uint32_t height);

// The stream's start: the header and both track descriptions, in a segment
// of unknown size that runs until ffmpeg's input ends. Each picture lasts
// one `fps`-th of a second unless the next comes later: without that,
// ffmpeg's constant rate loses the last picture after a gap.
std::string timed_stream_header(uint32_t width, uint32_t height, uint32_t fps);

// What goes in front of a block of `payload_bytes` on `track` at
// `time_us` microseconds: a cluster of its own and its one simple block, so
// times need no relation to each other.
std::string timed_block_header(uint8_t track, uint64_t time_us, size_t payload_bytes);

// A binary message from the page: its type (0 a picture, 1 sound), its
// time in microseconds (eight bytes, little-endian), then the payload.
inline constexpr size_t kPageMessageHead = 9;

struct PageBlock {
  uint8_t track;
  uint64_t time_us;
  size_t payload_bytes;  // what follows the head
};

// The block a page message becomes, or nothing for a message of another
// type, a picture not of `picture_bytes`, or sound that is not whole
// sample frames.
std::optional<PageBlock> decode_page_message(const uint8_t* data, size_t size, size_t picture_bytes);

}  // namespace kavelt::localpush
