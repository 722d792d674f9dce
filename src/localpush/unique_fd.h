// Owner of one POSIX file descriptor, and the error texts built from errno.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace kavelt::localpush {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  // close() is not retried on EINTR: on Linux the descriptor is gone either way.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// "<system message> (os error N)", the form every native failure is reported in.
std::string io_error_text(int err);

// SIGPIPE must never end the application: a pipe write to an exited ffmpeg
// has to fail with EPIPE instead. Safe to call from any thread, any number of times.
void ignore_sigpipe_once();

// Retries a system call while it fails with EINTR.
template <class F>
auto retry_eintr(F&& call) {
  for (;;) {
    auto r = call();
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // namespace kavelt::localpush
