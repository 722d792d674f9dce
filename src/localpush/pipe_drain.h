// The drain thread of a push session: reads ffmpeg's error output for as
// long as ffmpeg holds its end, so that ffmpeg never stalls on a full pipe,
// and keeps its last lines: when ffmpeg ends on its own they say why.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "unique_fd.h"

namespace kavelt::localpush {

// The end of ffmpeg's error output: at most `keep` bytes, the oldest dropped
// first. Shared by the drain thread, which fills it, and the session, which
// reads the reason when ffmpeg has ended.
class ErrorTail {
 public:
  explicit ErrorTail(size_t keep = 4096) : keep_(keep) {}

  void append(std::string_view bytes);
  void end();  // the pipe's end has been read: nothing more comes

  // ffmpeg's last few lines, one after the other, with secrets (stream
  // keys, tokens, passwords) masked and no longer than a status line can
  // show; "" when it wrote nothing. Waits up to `wait` for the end of the
  // pipe, since ffmpeg's last words may still be on their way when its exit
  // is seen.
  std::string reason(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) const;

 private:
  const size_t keep_;
  mutable std::mutex mutex_;  // guards the three below
  mutable std::condition_variable ended_changed_;
  std::string text_;
  bool cut_ = false;  // the oldest bytes were dropped: the first line is partial
  bool ended_ = false;
};

// Reads until the end of the pipe or a read failure, giving what it reads
// to `tail` when there is one, then closes the pipe.
void pipe_drain_run(UniqueFd error_pipe, std::shared_ptr<ErrorTail> tail = nullptr);

// Thread entry: runs pipe_drain_run and keeps any failure inside the thread.
void pipe_drain_thread_main(UniqueFd error_pipe, std::shared_ptr<ErrorTail> tail = nullptr);

}  // namespace kavelt::localpush
