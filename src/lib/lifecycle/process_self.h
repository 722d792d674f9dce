// The running program as a file, and starting programs that outlive us.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "result.h"

namespace kavelt::lifecycle {

// Absolute path the running executable was installed at. After an update
// renamed a new file over it this is still that path (now the new file),
// never the kernel's "... (deleted)" name of the old one.
Result<std::string> executable_path();

// Starts `path` with `args` (argv[0] is `path`) in a session of its own,
// with our environment, working directory and standard streams and no
// other descriptor; does not wait for it.
Result<pid_t> spawn_detached(const std::string& path, const std::vector<std::string>& args = {});

}  // namespace kavelt::lifecycle
