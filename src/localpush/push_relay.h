// The relay thread of a push session: serves the page's one WebSocket
// connection on the loopback listener and turns its timed picture and sound
// messages into the one timed stream on ffmpeg's standard input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "stop_flag.h"
#include "unique_fd.h"

namespace kavelt::localpush {

// How much the relay holds for ffmpeg. While that much waits, the relay
// reads nothing more from the page: the page's connection then fills up,
// and the page sees it and takes fewer pictures. Nothing is dropped here.
struct RelayLimits {
  size_t queue_bytes = 8u * 1024 * 1024;
};

// Everything the relay thread owns from its start until it ends. Member
// order is release order, last first: ffmpeg's input is closed last, so
// ffmpeg always sees the end of its input when the relay ends.
struct PushRelayContext {
  UniqueFd ffmpeg_stdin;  // write end of ffmpeg's input pipe
  UniqueFd listener;      // loopback WebSocket listener, non-blocking, nothing accepted yet
  StopRef stop;           // one of the two references to the session's flag
  uint32_t width = 0;     // picture size and rate the session was started with
  uint32_t height = 0;
  uint32_t fps = 0;
  std::string allowed_origin;
  RelayLimits limits;
};

// Body of the relay thread. Reports nothing; every failure just ends it.
void push_relay_run(PushRelayContext context);

// Thread entry: runs push_relay_run and keeps any failure inside the thread.
void push_relay_thread_main(PushRelayContext context);

}  // namespace kavelt::localpush
