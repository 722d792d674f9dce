// The process-wide local push slot as the command layer and the entry see it.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

#include "ffmpeg_locate.h"
#include "push_relay.h"
#include "result.h"

namespace kavelt {

struct LocalPushRequest {
  std::string target;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;
};

// The origin of the application's own page (the host's app scheme). Only a
// WebSocket handshake from it, or from a client that sends no Origin, may
// feed a push session.
inline constexpr const char* kLocalPushPageOrigin = "kavelt://app";

struct LocalPushConfig {
  localpush::FfmpegLocateConfig locate = localpush::ffmpeg_locate_defaults();
  std::string allowed_origin = kLocalPushPageOrigin;
  localpush::RelayLimits relay_limits;
  // A stop asks ffmpeg to end (so it can finish its output) and kills it
  // when it has not ended after this long.
  std::chrono::milliseconds terminate_grace{std::chrono::seconds(2)};
};

// Blocking; runs on a worker thread. Ends any running session first and
// answers the loopback WebSocket port the page connects to. Starts never
// overlap: a second one waits for the first to store its session. A stop
// (the application closing) ends the search for ffmpeg within a second,
// and a start stopped before it stored its session leaves none.
Result<uint16_t> local_push_start(const LocalPushRequest& request, std::stop_token stop = {});
Result<uint16_t> local_push_start(const LocalPushRequest& request, const LocalPushConfig& config,
                                  std::stop_token stop = {});

// "idle", "running", "exited(CODE)" or "error(TEXT)". An ffmpeg that said
// why it ended gives "exited(CODE)：" and its last lines, secrets masked.
// Waits only for the last of ffmpeg's words (a fraction of a second), once
// it has ended.
std::string local_push_status();

// Takes the session out of the slot, stops ffmpeg and waits for it.
// Never fails; a no-op when the slot is empty.
void local_push_teardown();

}  // namespace kavelt
