#include "pipe_drain.h"

namespace kavelt::localpush {

void pipe_drain_run(UniqueFd error_pipe) {
  char buffer[4096] = {};
  for (;;) {
    const ssize_t n = retry_eintr([&] { return ::read(error_pipe.get(), buffer, sizeof buffer); });
    if (n <= 0) return;  // end of the pipe (ffmpeg gone) or a failure; the owner closes it
  }
}

void pipe_drain_thread_main(UniqueFd error_pipe) {
  try {
    pipe_drain_run(std::move(error_pipe));
  } catch (...) {
  }
}

}  // namespace kavelt::localpush
