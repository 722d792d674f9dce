// Child processes: the POSIX backend of the one facility the push session
// needs from the system (spawn with redirected standard streams, tied to
// this process's life; a status query that leaves the child unreaped,
// terminate, wait).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "result.h"
#include "unique_fd.h"

namespace kavelt::localpush {

enum class StreamMode { kInherit, kNull, kPipe };

struct ProcessSpec {
  // A name without "/" is looked up on PATH; anything else is used as written.
  std::string program;
  std::vector<std::string> args;  // without argv[0]
  StreamMode stdin_mode = StreamMode::kInherit;
  StreamMode stdout_mode = StreamMode::kInherit;
  StreamMode stderr_mode = StreamMode::kInherit;
};

// Owns one child: the pid is reaped exactly once, by wait() or by the
// destructor (which kills a child still running, so none outlives its owner).
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  bool valid() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Exit code when the child has ended, nullopt while it runs. Does not reap,
  // so repeated queries agree. A child ended by signal N reports 128 + N.
  Result<std::optional<int>> exit_status() const;

  // Asks the child to end (SIGTERM, which lets ffmpeg close its output
  // cleanly); after `grace` it is killed outright. Then reaps it. Errors
  // are ignored: an already-ended child is the ordinary case.
  void terminate_and_wait(std::chrono::milliseconds grace);

  // Waits for the end and reaps; the exit code, or nullopt if it cannot be read.
  std::optional<int> wait();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

struct SpawnedProcess {
  ChildProcess child;
  UniqueFd stdin_write;  // set when stdin_mode is kPipe
  UniqueFd stdout_read;  // set when stdout_mode is kPipe
  UniqueFd stderr_read;  // set when stderr_mode is kPipe
};

// Starts the program. The child inherits only its three standard streams:
// every other descriptor of this process is closed in it. The system kills
// the child when this process ends, however it ends (a SIGKILL included),
// so none is left behind. Error: the system's text (for instance when the
// program does not exist).
Result<SpawnedProcess> process_spawn(const ProcessSpec& spec);

// Runs the program to its end, giving up (and killing it) after `limit` or
// as soon as `stop` is asked. True when it started and ended within the
// limit, whatever its exit code.
bool process_run_probe(const ProcessSpec& spec, std::chrono::milliseconds limit, std::stop_token stop = {});

// The same run with the program's standard output piped back: what it wrote
// (its first `keep` bytes) when it started and ended within the limit,
// whatever its exit code; nullopt otherwise.
std::optional<std::string> process_run_output(ProcessSpec spec, std::chrono::milliseconds limit,
                                              std::stop_token stop = {}, size_t keep = 4096);

}  // namespace kavelt::localpush
