#include "update/staged_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace kavelt::update {
namespace {

std::string sys_error(const char* what, const std::string& path) {
  return std::string("update install: ") + what + " " + path + ": " + std::strerror(errno);
}

std::string dir_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

StagedFile::StagedFile(std::string target, std::string path, int fd, unsigned mode)
    : target_(std::move(target)), path_(std::move(path)), fd_(fd), mode_(mode) {}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)),
      path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      mode_(other.mode_),
      committed_(std::exchange(other.committed_, true)) {}

StagedFile::~StagedFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !path_.empty()) ::unlink(path_.c_str());
}

Result<StagedFile> StagedFile::create(const std::string& target) {
  if (target.empty()) return fail("update install: the install location is unknown");
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return fail(sys_error("cannot inspect", target));
  if (!S_ISREG(st.st_mode)) return fail("update install: " + target + " is not a regular file");
  std::string base = target.substr(target.rfind('/') == std::string::npos ? 0 : target.rfind('/') + 1);
  std::string tmpl = dir_of(target) + "/." + base + ".update-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return fail(sys_error("cannot write beside", target));
  return StagedFile(target, std::string(name.data()), fd, st.st_mode & 07777);
}

Result<Unit> StagedFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sys_error("cannot write", path_));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Unit{};
}

Result<Unit> StagedFile::commit() {
  if (::fchmod(fd_, mode_) != 0) return fail(sys_error("cannot set the mode of", path_));
  if (::fsync(fd_) != 0) return fail(sys_error("cannot flush", path_));
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return fail(sys_error("cannot flush", path_));
  if (::rename(path_.c_str(), target_.c_str()) != 0) return fail(sys_error("cannot replace", target_));
  committed_ = true;
  // The rename is durable only once the directory entry is on disk; the
  // replacement itself has happened either way.
  if (int dir = ::open(dir_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return Unit{};
}

}  // namespace kavelt::update
