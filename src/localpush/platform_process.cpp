#include "platform_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

extern char** environ;

namespace kavelt::localpush {
namespace {

struct PipeEnds {
  UniqueFd read;
  UniqueFd write;
};

// Moves a new descriptor above the standard streams, so that setting up
// the child's streams can never overwrite one that is still to be moved.
Result<UniqueFd> above_standard(int fd) {
  UniqueFd owned(fd);
  if (fd < 0) return fail(io_error_text(errno));
  if (fd > 2) return owned;
  UniqueFd moved(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!moved) return fail(io_error_text(errno));
  return moved;
}

Result<PipeEnds> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(io_error_text(errno));
  auto read = above_standard(fds[0]);
  auto write = above_standard(fds[1]);
  if (!read) return fail(read.error());
  if (!write) return fail(write.error());
  return PipeEnds{read.take(), write.take()};
}

// The file execvp would run for `program`: a name without "/" is looked up
// on PATH (the system's default when PATH is unset), anything else is used
// as written. Done before the fork, where allocating is allowed.
Result<std::string> resolve_program(const std::string& program) {
  if (program.empty()) return fail(io_error_text(ENOENT));
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/bin:/usr/bin";
  int err = ENOENT;
  for (;;) {
    const size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      err = EACCES;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return fail(io_error_text(err));
}

// Every child is forked by this one thread, which lives as long as the
// process: the kernel sends a child's parent-death signal when the thread
// that forked it ends, not the process, and a command's worker thread may
// end long before the push it started.
class SpawnThread {
 public:
  static SpawnThread& instance() {
    static SpawnThread* const shared = new SpawnThread;  // never destroyed: the thread runs to the end
    return *shared;
  }

  // Runs `job` on the thread and waits for it; false when the thread could
  // not be started.
  bool run(const std::function<void()>& job) {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    {
      std::lock_guard lock(mutex_);
      if (!started_) {
        try {
          std::thread([this] { loop(); }).detach();
        } catch (const std::system_error&) {
          return false;
        }
        started_ = true;
      }
      jobs_.push_back([&] {
        job();
        done.set_value();
      });
    }
    wake_.notify_one();
    finished.wait();
    return true;
  }

 private:
  void loop() {
    // Signals go to other threads, and a child forked here starts with all
    // of them blocked: none can reach a handler of this process between
    // the fork and the child's reset.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;  // guards jobs_ and started_
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool started_ = false;
};

// What the forked child does before exec. Only async-signal-safe calls
// here: the fork copied one thread of a process whose other threads may
// hold any lock. Never returns.
[[noreturn]] void exec_child(pid_t parent, const char* file, char* const* argv, const int (&streams)[3],
                             int report) {
  // Ends the child with this process, however it ends; SIGKILL because
  // nobody is left to wait for a graceful finish. A parent that went
  // before the request was made is caught by the check after it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
  // Every signal at its default, then unblocked, whatever this process
  // ignores (SIGPIPE, for the relay's sake) or handles: a stop's SIGTERM
  // must reach ffmpeg.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);  // fails harmlessly on KILL, STOP
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int target = 0; target < 3; ++target) {
    if (streams[target] >= 0 && ::dup2(streams[target], target) < 0) {
      const int err = errno;
      [[maybe_unused]] auto n = ::write(report, &err, sizeof err);
      ::_exit(127);
    }
  }
  // Descriptors other parts of the process opened without O_CLOEXEC
  // (listeners, pipes of an earlier session) must not leak into ffmpeg: a
  // leaked write end of an earlier pipe would keep that ffmpeg's input open.
  // The report pipe closes itself on a successful exec.
  if (report > 3) ::close_range(3, report - 1, 0);
  ::close_range(report + 1, ~0U, 0);
  ::execve(file, argv, environ);
  const int err = errno;
  [[maybe_unused]] auto n = ::write(report, &err, sizeof err);
  ::_exit(127);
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
  auto file = resolve_program(spec.program);
  if (!file) return fail(file.error());

  PipeEnds in_pipe, err_pipe;
  UniqueFd null_in, null_out;
  int streams[3] = {-1, -1, -1};  // what becomes the child's 0, 1, 2; -1 keeps ours
  auto open_null = [](int flags) { return above_standard(::open("/dev/null", flags | O_CLOEXEC)); };
  if (spec.stdin_mode == StreamMode::kPipe) {
    auto p = make_pipe();
    if (!p) return fail(p.error());
    in_pipe = p.take();
    streams[0] = in_pipe.read.get();
  } else if (spec.stdin_mode == StreamMode::kNull) {
    auto n = open_null(O_RDONLY);
    if (!n) return fail(n.error());
    null_in = n.take();
    streams[0] = null_in.get();
  }
  if (spec.stdout_mode == StreamMode::kNull || spec.stderr_mode == StreamMode::kNull) {
    auto n = open_null(O_WRONLY);
    if (!n) return fail(n.error());
    null_out = n.take();
  }
  PipeEnds out_pipe;
  if (spec.stdout_mode == StreamMode::kNull) {
    streams[1] = null_out.get();
  } else if (spec.stdout_mode == StreamMode::kPipe) {
    auto p = make_pipe();
    if (!p) return fail(p.error());
    out_pipe = p.take();
    streams[1] = out_pipe.write.get();
  }
  if (spec.stderr_mode == StreamMode::kPipe) {
    auto p = make_pipe();
    if (!p) return fail(p.error());
    err_pipe = p.take();
    streams[2] = err_pipe.write.get();
  } else if (spec.stderr_mode == StreamMode::kNull) {
    streams[2] = null_out.get();
  }
  auto report = make_pipe();  // the child's exec error, if any; closed by a successful exec
  if (!report) return fail(report.error());

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int fork_error = 0;
  const bool ran = SpawnThread::instance().run([&] {
    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid == 0) exec_child(parent, file.value().c_str(), argv.data(), streams, report.value().write.get());
    if (pid < 0) fork_error = errno;
  });
  if (!ran) return fail(io_error_text(EAGAIN));
  if (pid < 0) return fail(io_error_text(fork_error));
  ChildProcess child(pid);
  report.value().write.reset();
  int exec_error = 0;
  const ssize_t n =
      retry_eintr([&] { return ::read(report.value().read.get(), &exec_error, sizeof exec_error); });
  if (n == static_cast<ssize_t>(sizeof exec_error)) {
    child.wait();
    return fail(io_error_text(exec_error));
  }

  SpawnedProcess out;
  out.child = std::move(child);
  out.stdin_write = std::move(in_pipe.write);
  out.stdout_read = std::move(out_pipe.read);
  out.stderr_read = std::move(err_pipe.read);
  return out;  // the child's pipe ends close here, in this process only
}

namespace {

// Waits for the child's end within `limit`, calling `each_turn` while it
// runs; kills it on the limit or a stop. True when it ended in time.
bool run_to_end(ChildProcess& child, std::chrono::milliseconds limit, const std::stop_token& stop,
                const std::function<void()>& each_turn) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (each_turn) each_turn();
    auto status = child.exit_status();
    if (!status) return false;
    if (status.value()) {
      child.wait();
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline || stop.stop_requested()) {
      child.terminate_and_wait(std::chrono::milliseconds(0));
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

bool process_run_probe(const ProcessSpec& spec, std::chrono::milliseconds limit, std::stop_token stop) {
  auto spawned = process_spawn(spec);
  if (!spawned) return false;
  ChildProcess child = std::move(spawned.value().child);
  return run_to_end(child, limit, stop, nullptr);
}

std::optional<std::string> process_run_output(ProcessSpec spec, std::chrono::milliseconds limit,
                                              std::stop_token stop, size_t keep) {
  spec.stdout_mode = StreamMode::kPipe;
  auto spawned = process_spawn(spec);
  if (!spawned) return std::nullopt;
  ChildProcess child = std::move(spawned.value().child);
  UniqueFd out = std::move(spawned.value().stdout_read);
  // Read as it comes, so that a talkative program never blocks on a full
  // pipe; what goes beyond `keep` is read and dropped.
  ::fcntl(out.get(), F_SETFL, O_NONBLOCK);
  std::string text;
  auto read_available = [&] {
    char buffer[4096];
    for (;;) {
      const ssize_t n = retry_eintr([&] { return ::read(out.get(), buffer, sizeof buffer); });
      if (n <= 0) return;
      text.append(buffer, std::min(static_cast<size_t>(n), keep - std::min(keep, text.size())));
    }
  };
  if (!run_to_end(child, limit, stop, read_available)) return std::nullopt;
  read_available();  // what it wrote just before it ended
  return text;
}

}  // namespace kavelt::localpush
