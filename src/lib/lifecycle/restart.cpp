#include "lifecycle/restart.h"

#include "lifecycle/process_self.h"

namespace kavelt::lifecycle {

Result<pid_t> restart_detached(SingleInstance* guard) {
  // Resolve the path before giving up the guard: without it there is
  // nothing to start, and this instance should stay the one that runs.
  auto path = executable_path();
  if (!path) return fail(path.error());
  if (guard) guard->release();
  return spawn_detached(path.value());
}

}  // namespace kavelt::lifecycle
