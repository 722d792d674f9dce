// A bounded queue of whole message payloads on their way to one of ffmpeg's
// inputs. Payloads are kept in the message buffers they arrived in (the
// type byte stays in front), so nothing is copied between page and ffmpeg.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace kavelt::localpush {

class PayloadQueue {
 public:
  explicit PayloadQueue(size_t limit) : limit_(limit) {}

  // Queues message[skip..]. When the queue would pass its bound, the oldest
  // payloads not yet begun are dropped whole first, so what reaches ffmpeg
  // is always a sequence of whole frames.
  void push(std::vector<uint8_t> message, size_t skip);

  bool empty() const { return items_.empty(); }
  bool full() const { return bytes_ >= limit_; }
  size_t bytes() const { return bytes_; }
  size_t dropped() const { return dropped_; }

  // Up to `max` iovecs over the queued bytes, front first.
  size_t gather(iovec* iov, size_t max) const;
  // Removes n bytes that were written.
  void consume(size_t n);

 private:
  struct Item {
    std::vector<uint8_t> message;
    size_t offset;  // first byte not yet written
  };
  std::deque<Item> items_;
  size_t bytes_ = 0;  // bytes still to write
  size_t limit_;
  size_t dropped_ = 0;
};

}  // namespace kavelt::localpush
