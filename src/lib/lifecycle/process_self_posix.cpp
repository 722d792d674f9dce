#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "lifecycle/process_self.h"

extern char** environ;

namespace kavelt::lifecycle {

Result<std::string> executable_path() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return fail(std::string("executable path: ") + std::strerror(errno));
  if (static_cast<size_t>(n) >= buf.size()) return fail("executable path: too long");
  buf.resize(static_cast<size_t>(n));
  // The kernel appends this to a file that was unlinked or renamed over;
  // the path before it is where the executable was installed.
  constexpr std::string_view kDeleted = " (deleted)";
  struct stat st {};
  if (buf.ends_with(kDeleted) && ::lstat(buf.c_str(), &st) != 0) buf.resize(buf.size() - kDeleted.size());
  if (buf.empty() || buf[0] != '/') return fail("executable path: not an absolute path: " + buf);
  return buf;
}

Result<pid_t> spawn_detached(const std::string& path, const std::vector<std::string>& args) {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  if (posix_spawnattr_init(&attr) != 0) return fail("spawn: cannot prepare attributes");
  std::unique_ptr<posix_spawnattr_t, int (*)(posix_spawnattr_t*)> attr_owner(&attr, posix_spawnattr_destroy);
  if (posix_spawn_file_actions_init(&actions) != 0) return fail("spawn: cannot prepare file actions");
  std::unique_ptr<posix_spawn_file_actions_t, int (*)(posix_spawn_file_actions_t*)> actions_owner(
      &actions, posix_spawn_file_actions_destroy);

  // The caller may run with signals blocked or ignored on its thread; the
  // new program starts with the defaults.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Descriptors opened without close-on-exec (by libraries we do not
  // control) must not leak: a leaked lock would keep the guard held.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  if (rc != 0) return fail("spawn: " + path + ": " + std::strerror(rc));
  return pid;
}

}  // namespace kavelt::lifecycle
