/*
 * Stages new contents for an existing file and swaps them in by rename. The calls go in order:
 * create() opens a uniquely named file in the target's directory, write() appends to it as often
 * as needed, and one commit() finishes it. The object owns both the descriptor and the file on
 * disk, so dropping it before a successful commit cleans up both. A process that is killed runs no
 * destructor; the sweep at the end finds such leftovers by the same name pattern.
 */
#include "update/staged_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace kavelt::update {
namespace {

// Reads errno, so call it straight after the failed system call, before anything else can change
// it.
std::string sys_error(const char* what, const std::string& path) {
  return std::string("update install: ") + what + " " + path + ": " + std::strerror(errno);
}

std::string dir_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The name of a staged file without the six characters mkostemp fills in.
std::string staged_prefix(const std::string& target) {
  const size_t slash = target.rfind('/');
  return "." + target.substr(slash == std::string::npos ? 0 : slash + 1) + ".update-";
}

constexpr size_t kUniqueChars = 6;  // the "XXXXXX" of mkostemp

}  // namespace

StagedFile::StagedFile(std::string target, std::string path, int fd, unsigned mode)
    : target_(std::move(target)), path_(std::move(path)), fd_(fd), mode_(mode) {}

// The source is left with fd -1 and marked committed, so its destructor neither closes the
// descriptor nor deletes the file that now belongs to the new object.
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
  // The staged file has to share the target's directory because rename cannot cross file systems.
  // For "/opt/app" the template is "/opt/.app.update-XXXXXX".
  std::string tmpl = dir_of(target) + "/" + staged_prefix(target) + std::string(kUniqueChars, 'X');
  // mkostemp writes the chosen name back into its argument, hence a mutable, NUL-terminated
  // buffer.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return fail(sys_error("cannot write beside", target));
  // The mask keeps the permission, set-id and sticky bits and drops the file type.
  return StagedFile(target, std::string(name.data()), fd, st.st_mode & 07777);
}

Result<Unit> StagedFile::write(std::string_view bytes) {
  // write(2) may take fewer bytes than offered, so the loop continues with the rest; a call
  // interrupted by a signal is repeated.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sys_error("cannot write", path_));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Unit{};
}

Result<Unit> StagedFile::commit() {
  // mkostemp creates the file with mode 0600, so the target's mode has to be set explicitly;
  // fchmod ignores the umask.
  if (::fchmod(fd_, mode_) != 0) return fail(sys_error("cannot set the mode of", path_));
  // The data is flushed before the rename, or a crash could leave the target's name on incomplete
  // contents.
  if (::fsync(fd_) != 0) return fail(sys_error("cannot flush", path_));
  // fd_ is cleared before close, so the destructor does not close the same number again even when
  // close reports an error.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return fail(sys_error("cannot flush", path_));
  if (::rename(path_.c_str(), target_.c_str()) != 0) return fail(sys_error("cannot replace", target_));
  // From here on path_ no longer names our file, and the destructor must not unlink it.
  committed_ = true;
  // The rename is durable only once the directory entry is on disk; the
  // replacement itself has happened either way.
  if (int dir = ::open(dir_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return Unit{};
}

size_t remove_stale_staged_files(const std::string& target) {
  if (target.empty()) return 0;
  const std::string dir = dir_of(target);
  const std::string prefix = staged_prefix(target);
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), &::closedir);
  if (!listing) return 0;
  size_t removed = 0;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    // The exact length matters: for target "app", ".app.update-a1B2c3" passes while
    // ".app.update-notes.txt" is left alone.
    if (name.size() != prefix.size() + kUniqueChars || !name.starts_with(prefix)) continue;
    // Only what an install of ours could have made: a plain file of this user.
    struct stat st {};
    // Symbolic links are not followed, so a link is judged as a link and skipped by the
    // regular-file test below.
    if (::fstatat(::dirfd(listing.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (::unlinkat(::dirfd(listing.get()), entry->d_name, 0) == 0) ++removed;
  }
  return removed;
}

}  // namespace kavelt::update
