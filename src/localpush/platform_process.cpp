#include "platform_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

extern char** environ;

namespace kavelt::localpush {
namespace {

// Owns posix_spawn_file_actions_t so that every way out destroys it.
class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

// Owns posix_spawnattr_t: the child starts with no signal blocked and every
// signal at its default, whatever the spawning thread blocks or the process
// ignores (SIGPIPE, for the relay's sake).
class SpawnAttributes {
 public:
  SpawnAttributes() {
    ok_ = posix_spawnattr_init(&attr_) == 0;
    if (!ok_) return;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ok_ = posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
          posix_spawnattr_setsigdefault(&attr_, &all) == 0 &&
          posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  bool ok() const { return ok_; }
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

struct PipeEnds {
  UniqueFd read;
  UniqueFd write;
};

Result<PipeEnds> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(io_error_text(errno));
  return PipeEnds{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::optional<int> decode_wait_status(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return 128 + info.si_status;
  return std::nullopt;
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), reaped_(std::exchange(other.reaped_, false)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (valid() && !reaped_) terminate_and_wait(std::chrono::milliseconds(0));
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, false);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (valid() && !reaped_) terminate_and_wait(std::chrono::milliseconds(0));
}

Result<std::optional<int>> ChildProcess::exit_status() const {
  if (!valid()) return fail(io_error_text(ECHILD));
  if (reaped_) return fail(io_error_text(ECHILD));
  siginfo_t info{};
  if (retry_eintr([&] { return ::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT); }) != 0)
    return fail(io_error_text(errno));
  if (info.si_pid == 0) return std::optional<int>{};
  auto code = decode_wait_status(info);
  if (!code) return fail(io_error_text(ECHILD));
  return code;
}

std::optional<int> ChildProcess::wait() {
  if (!valid() || reaped_) return std::nullopt;
  siginfo_t info{};
  int r = retry_eintr([&] { return ::waitid(P_PID, pid_, &info, WEXITED); });
  reaped_ = true;  // whatever happened, the pid is no longer ours to wait for
  if (r != 0) return std::nullopt;
  return decode_wait_status(info);
}

void ChildProcess::terminate_and_wait(std::chrono::milliseconds grace) {
  if (!valid() || reaped_) return;
  ::kill(pid_, grace.count() > 0 ? SIGTERM : SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (grace.count() > 0 && std::chrono::steady_clock::now() < deadline) {
    siginfo_t info{};
    if (::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid_, SIGKILL);  // harmless on a zombie
  wait();
}

Result<SpawnedProcess> process_spawn(const ProcessSpec& spec) {
  FileActions actions;
  SpawnAttributes attributes;
  if (!actions.ok() || !attributes.ok()) return fail(io_error_text(ENOMEM));

  PipeEnds in_pipe, err_pipe;
  auto redirect_null = [&](int target, int flags) {
    return posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", flags, 0);
  };
  int rc = 0;
  auto step = [&rc](int r) {
    if (rc == 0) rc = r;
  };
  if (spec.stdin_mode == StreamMode::kPipe) {
    auto p = make_pipe();
    if (!p) return fail(p.error());
    in_pipe = p.take();
    step(posix_spawn_file_actions_adddup2(actions.get(), in_pipe.read.get(), 0));
  } else if (spec.stdin_mode == StreamMode::kNull) {
    step(redirect_null(0, O_RDONLY));
  }
  if (spec.stdout_mode == StreamMode::kNull) step(redirect_null(1, O_WRONLY));
  if (spec.stderr_mode == StreamMode::kPipe) {
    auto p = make_pipe();
    if (!p) return fail(p.error());
    err_pipe = p.take();
    step(posix_spawn_file_actions_adddup2(actions.get(), err_pipe.write.get(), 2));
  } else if (spec.stderr_mode == StreamMode::kNull) {
    step(redirect_null(2, O_WRONLY));
  }
  // Descriptors that other parts of the process opened without O_CLOEXEC
  // (listeners, pipes of an earlier session) must not leak into ffmpeg: a
  // leaked write end of an earlier pipe would keep that ffmpeg's input open.
  step(posix_spawn_file_actions_addclosefrom_np(actions.get(), 3));
  if (rc != 0) return fail(io_error_text(rc));

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawnp searches PATH only for names without a slash, like execvp.
  rc = posix_spawnp(&pid, spec.program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
  if (rc != 0) return fail(io_error_text(rc));

  SpawnedProcess out;
  out.child = ChildProcess(pid);
  out.stdin_write = std::move(in_pipe.write);
  out.stderr_read = std::move(err_pipe.read);
  return out;  // the child's pipe ends close here, in this process only
}

bool process_run_probe(const ProcessSpec& spec, std::chrono::milliseconds limit) {
  auto spawned = process_spawn(spec);
  if (!spawned) return false;
  ChildProcess child = std::move(spawned.value().child);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto status = child.exit_status();
    if (!status) return false;
    if (status.value()) {
      child.wait();
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      child.terminate_and_wait(std::chrono::milliseconds(0));
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace kavelt::localpush
