#include "payload_queue.h"

namespace kavelt::localpush {

void PayloadQueue::push(std::string head, std::vector<uint8_t> message, size_t skip) {
  if (skip > message.size()) skip = message.size();
  const size_t size = head.size() + message.size() - skip;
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
    if (n < max && it.offset < it.message.size()) {
      iov[n].iov_base = const_cast<uint8_t*>(it.message.data() + it.offset);
      iov[n++].iov_len = it.message.size() - it.offset;
    }
    if (n == max) break;
  }
  return n;
}

void PayloadQueue::consume(size_t n) {
  bytes_ -= n;
  while (n > 0) {
    Item& front = items_.front();
    const size_t head_left = front.head.size() - front.head_offset;
    const size_t take_head = n < head_left ? n : head_left;
    front.head_offset += take_head;
    n -= take_head;
    const size_t left = front.message.size() - front.offset;
    const size_t take = n < left ? n : left;
    front.offset += take;
    n -= take;
    if (front.head_offset == front.head.size() && front.offset == front.message.size()) items_.pop_front();
  }
}

}  // namespace kavelt::localpush
