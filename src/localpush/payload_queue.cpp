#include "payload_queue.h"

namespace kavelt::localpush {

void PayloadQueue::push(std::vector<uint8_t> message, size_t skip) {
  if (message.size() <= skip) return;
  const size_t size = message.size() - skip;
  // The front item may be partly written; it cannot be dropped without
  // cutting a frame, so dropping starts behind it in that case.
  size_t victim = (!items_.empty() && items_.front().offset > 0) ? 1 : 0;
  while (bytes_ + size > limit_ && victim < items_.size()) {
    const Item& it = items_[victim];
    bytes_ -= it.message.size() - it.offset;
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(victim));
    ++dropped_;
  }
  items_.push_back({std::move(message), skip});
  bytes_ += size;
}

size_t PayloadQueue::gather(iovec* iov, size_t max) const {
  size_t n = 0;
  for (const Item& it : items_) {
    if (n == max) break;
    iov[n].iov_base = const_cast<uint8_t*>(it.message.data() + it.offset);
    iov[n].iov_len = it.message.size() - it.offset;
    ++n;
  }
  return n;
}

void PayloadQueue::consume(size_t n) {
  bytes_ -= n;
  while (n > 0) {
    Item& front = items_.front();
    const size_t left = front.message.size() - front.offset;
    if (n < left) {
      front.offset += n;
      return;
    }
    n -= left;
    items_.pop_front();
  }
}

}  // namespace kavelt::localpush
