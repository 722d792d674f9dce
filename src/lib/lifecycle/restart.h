// Restarting the application so that the new process ends up as the one
// running instance.
#pragma once

#include <sys/types.h>

#include "lifecycle/single_instance.h"
#include "result.h"

namespace kavelt::lifecycle {

// Gives up the guard first (a new process that found it still held would
// hand over to this ending one and quit), then starts the executable again
// without arguments. The caller exits right after, whatever the result.
Result<pid_t> restart_detached(SingleInstance* guard);

}  // namespace kavelt::lifecycle
