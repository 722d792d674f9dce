/*
 * Queues header and payload pairs for a vectored write. gather points iovecs into the queued
 * memory and leaves the queue as it is; consume then takes the count actually written, so a
 * partial write resumes at the right byte. The iovecs must not be used after a consume that pops
 * their items.
 */
#include "payload_queue.h"

namespace kavelt::localpush {
namespace {

template <class Item>
size_t message_size(const Item& item) {
  return item.message ? item.message->size() : 0;
}

}  // namespace

void PayloadQueue::push(std::string head, Buffer message, size_t skip) {
  const size_t message_size = message ? message->size() : 0;
  if (skip > message_size) skip = message_size;
  const size_t size = head.size() + message_size - skip;
  // An item without bytes would keep empty() false while gather finds nothing to write.
  if (size == 0) return;
  items_.push_back({std::move(head), std::move(message), 0, skip});
  bytes_ += size;
}

size_t PayloadQueue::gather(iovec* iov, size_t max) const {
  size_t n = 0;
  for (const Item& it : items_) {
    if (n < max && it.head_offset < it.head.size()) {
      iov[n].iov_base = const_cast<char*>(it.head.data() + it.head_offset);
      iov[n++].iov_len = it.head.size() - it.head_offset;
    }
    if (n < max && it.offset < message_size(it)) {
      iov[n].iov_base = const_cast<uint8_t*>(it.message->data() + it.offset);
      iov[n++].iov_len = it.message->size() - it.offset;
    }
    if (n == max) break;
  }
  return n;
}

void PayloadQueue::consume(size_t n) {
  // n must not exceed bytes_, which is unsigned and would wrap.
  bytes_ -= n;
  while (n > 0) {
    Item& front = items_.front();
    const size_t head_left = front.head.size() - front.head_offset;
    const size_t take_head = n < head_left ? n : head_left;
    // With a 10-byte head and n = 30, the head takes 10 and the message 20.
    front.head_offset += take_head;
    n -= take_head;
    const size_t left = message_size(front) - front.offset;
    const size_t take = n < left ? n : left;
    front.offset += take;
    n -= take;
    if (front.head_offset == front.head.size() && front.offset == message_size(front)) items_.pop_front();
  }
}

}  // namespace kavelt::localpush
