// One running instance per application identifier. A later launch hands
// its arguments to the running instance and is told to end; the running
// instance learns of it through a descriptor its event loop watches.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "result.h"

namespace kavelt::lifecycle {

struct Handover {
  std::vector<std::string> args;
  std::string cwd;
};

struct InstanceOptions {
  // Where the guard lives; empty: $XDG_RUNTIME_DIR, else a private folder
  // of this user under `tmp_root`.
  std::string runtime_dir;
  std::string tmp_root = "/tmp";
  // How long a later launch waits for a running instance that holds the
  // guard but does not listen: it is starting, or ending (its clean-up can
  // take seconds on a loaded machine), or hangs. The launch becomes the
  // primary as soon as the guard is free.
  std::chrono::milliseconds wait{10000};
};

class SingleInstance {
 public:
  enum class Role { kPrimary, kSecondary };

  // Primary: this process now holds the guard. Secondary: another process
  // holds it and `mine` was handed to it (see handed_over()).
  static Result<SingleInstance> acquire(const std::string& identifier, const Handover& mine,
                                        const InstanceOptions& options = {});

  SingleInstance(SingleInstance&& other) noexcept;
  SingleInstance& operator=(SingleInstance&& other) noexcept;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  ~SingleInstance();

  Role role() const { return role_; }
  // Secondary only: whether the running instance received the hand-over.
  bool handed_over() const { return handed_over_; }

  // Primary: becomes readable when a later launch connects (watch it with
  // the event loop, then call accept_handover()); -1 otherwise.
  int handover_fd() const { return listen_fd_; }

  // Takes one pending hand-over without blocking on the listener; none
  // when nothing is pending, so call it until it answers none. Connections
  // of other users are dropped.
  std::optional<Handover> accept_handover();

  // Primary on its way out: later launches are no longer handed over but
  // wait for the guard, which is still held until release().
  void stop_listening();

  // Gives the guard up: the next launch becomes the primary.
  void release();

 private:
  SingleInstance() = default;
  Role role_ = Role::kSecondary;
  bool handed_over_ = false;
  int lock_fd_ = -1;    // owned; holds the flock that makes this the primary
  int listen_fd_ = -1;  // owned; the primary's listening socket
  std::string socket_path_;
};

// The private folder of the guard of `identifier`: created 0700, and
// refused unless it is a real directory owned by this user.
Result<std::string> instance_directory(const std::string& identifier, const InstanceOptions& options = {});

}  // namespace kavelt::lifecycle
