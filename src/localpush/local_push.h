// The process-wide local push slot as the command layer and the entry see it.
#pragma once

#include <cstdint>
#include <string>

#include "result.h"

namespace kavelt {

struct LocalPushRequest {
  std::string target;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;
};

// Blocking; runs on a worker thread. Ends any running session first and
// answers the loopback WebSocket port the page connects to.
Result<uint16_t> local_push_start(const LocalPushRequest& request);

// "idle", "running", "exited(CODE)" or "error(TEXT)"; never waits.
std::string local_push_status();

// Takes the session out of the slot, terminates ffmpeg and waits for it.
// Never fails; a no-op when the slot is empty.
void local_push_teardown();

}  // namespace kavelt
