/*
 * Replaces a file through POSIX calls in a fixed order: create, write, sync, close, rename, sync
 * the folder. Syncing before the rename keeps the target's name from pointing at data that is not
 * yet on disk. The descriptor belongs to OwnedFd until the explicit close, so an early return does
 * not leak it.
 */
#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace kavelt {
namespace {

// Closes the descriptor it owns; release() hands it over for a checked close.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

bool write_all(int fd, std::string_view bytes) {
  // write() may take only part of the bytes; the rest goes round again, and a call interrupted by
  // a signal is repeated.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

int replace_file(const std::filesystem::path& target, std::string_view bytes) {
  // A bare name such as "a.json" has no parent, so the temporary goes to "./". It must share the
  // target's folder because rename() cannot cross file systems.
  const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
  std::string temp = (folder / ("." + target.filename().string() + ".new-XXXXXX")).string();
  OwnedFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  auto failed = [&](bool created) {
    // Saved first, since unlink() may overwrite errno.
    const int code = errno;
    if (created) ::unlink(temp.c_str());
    return code;
  };
  if (!fd) return failed(false);
  if (!write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) return failed(true);
  // Released before the result is known, so that the destructor does not close the same number
  // again after a failure.
  if (::close(fd.release()) != 0) return failed(true);
  if (::rename(temp.c_str(), target.c_str()) != 0) return failed(true);
  // The new name is on disk only once the folder's entry is.
  OwnedFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // EINVAL is tolerated because some file systems do not support syncing a folder.
  if (dir && ::fsync(dir.get()) != 0 && errno != EINVAL) return failed(false);
  return 0;
}

}  // namespace kavelt
