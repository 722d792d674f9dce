// The relay thread of a push session: serves the page's one WebSocket
// connection on the loopback listener and forwards its PushFrame messages,
// video into ffmpeg's standard input and audio into ffmpeg's loopback
// audio input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "stop_flag.h"
#include "unique_fd.h"

namespace kavelt::localpush {

// Bounds of the relay's two queues. ffmpeg reads its inputs in turn and
// waits on whichever it needs next, so the relay must never stop reading
// the page because one destination is slow: the data the other one waits
// for may be right behind. Each queue holds whole messages up to its bound;
// beyond it the oldest message not yet begun is dropped. Only when both are
// full does the relay stop reading the page.
struct RelayLimits {
  size_t video_queue_bytes = 64u * 1024 * 1024;
  size_t audio_queue_bytes = 4u * 1024 * 1024;
};

// Everything the relay thread owns from its start until it ends. Member
// order is release order, last first: ffmpeg's input is closed last, so
// ffmpeg always sees the end of its video input when the relay ends.
struct PushRelayContext {
  UniqueFd ffmpeg_stdin;    // write end of ffmpeg's input pipe
  UniqueFd listener;        // loopback WebSocket listener, non-blocking, nothing accepted yet
  StopRef stop;             // one of the two references to the session's flag
  uint16_t audio_port = 0;  // where ffmpeg listens for its audio input
  std::string allowed_origin;
  RelayLimits limits;
};

// Body of the relay thread. Reports nothing; every failure just ends it.
void push_relay_run(PushRelayContext context);

// Thread entry: runs push_relay_run and keeps any failure inside the thread.
void push_relay_thread_main(PushRelayContext context);

}  // namespace kavelt::localpush
