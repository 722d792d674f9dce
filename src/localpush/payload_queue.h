// The bytes on their way into ffmpeg's input: whole blocks, each a small
// header made by the relay and a payload kept in the message buffer it
// arrived in, so nothing is copied between page and ffmpeg; a buffer may be
// queued more than once (a picture repeated). Nothing is ever dropped; the
// relay stops reading the page while the queue is full.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace kavelt::localpush {

class PayloadQueue {
 public:
  explicit PayloadQueue(size_t limit) : limit_(limit) {}

  using Buffer = std::shared_ptr<const std::vector<uint8_t>>;

  // Queues `head`, then message[skip..].
  void push(std::string head, Buffer message, size_t skip);
  void push(std::string head, std::vector<uint8_t> message, size_t skip) {
    push(std::move(head), std::make_shared<const std::vector<uint8_t>>(std::move(message)), skip);
  }

  bool empty() const { return items_.empty(); }
  bool full() const { return bytes_ >= limit_; }
  size_t bytes() const { return bytes_; }

  // Up to `max` iovecs over the queued bytes, front first.
  size_t gather(iovec* iov, size_t max) const;
  // Removes n bytes that were written.
  void consume(size_t n);

 private:
  struct Item {
    std::string head;
    Buffer message;
    size_t head_offset;  // first byte of head not yet written
    size_t offset;       // first byte of message not yet written
  };
  std::deque<Item> items_;
  size_t bytes_ = 0;  // bytes still to write
  size_t limit_;
};

}  // namespace kavelt::localpush
