// The stop flag a push session shares with its relay thread: set once by the
// teardown, read by the relay. An eventfd makes the set wake the relay out
// of poll() at once instead of at its next look.
#pragma once

#include <sys/eventfd.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "unique_fd.h"

namespace kavelt::localpush {

class StopFlag {
 public:
  StopFlag() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void set() {
    stopped_.store(true, std::memory_order_seq_cst);
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
  }
  bool is_set() const { return stopped_.load(std::memory_order_seq_cst); }
  // Readable once set; for poll(). -1 only if the eventfd could not be made,
  // in which case the relay still sees the flag, just later.
  int wake_fd() const { return wake_.get(); }

 private:
  std::atomic<bool> stopped_{false};
  UniqueFd wake_;  // never read: once readable it stays readable
};

using StopRef = std::shared_ptr<StopFlag>;

}  // namespace kavelt::localpush
