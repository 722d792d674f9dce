#include "unique_fd.h"

#include <signal.h>

#include <cstring>
#include <mutex>

namespace kavelt::localpush {

std::string io_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not be buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    // Leave a handler the embedding application installed in place.
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      sigaction(SIGPIPE, &ignore, nullptr);
    }
  });
}

}  // namespace kavelt::localpush
