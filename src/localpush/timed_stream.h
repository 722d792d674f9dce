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

// A binary message from the page: its type (0 a picture, 1 sound, 2 a
// change to the last picture), its time in microseconds (eight bytes,
// little-endian), then the payload.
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

// A change to the last whole picture, for the picture at `time_us`: the
// rectangle's new pixels, or nothing (an empty rectangle) when the picture
// is the same again. Its payload is the rectangle (x, y, width, height,
// two bytes each, little-endian), then its pixels as I420. Sides and
// corners are even, except where the rectangle ends at an odd picture
// edge, so that its chroma is whole samples of the picture's.
inline constexpr size_t kChangeRectBytes = 8;

struct PictureChange {
  uint64_t time_us = 0;
  uint32_t x = 0, y = 0, width = 0, height = 0;
  const uint8_t* pixels = nullptr;  // inside the message; null for an empty rectangle
};

// The change a page message carries, or nothing for a message of another
// type or a rectangle that is out of the picture, odd, or not followed by
// exactly its pixels.
std::optional<PictureChange> decode_picture_change(const uint8_t* data, size_t size, uint32_t width,
                                                   uint32_t height);

// Writes a change's pixels over the I420 `picture` of `width` x `height`.
void apply_picture_change(const PictureChange& change, uint8_t* picture, uint32_t width, uint32_t height);

}  // namespace kavelt::localpush
