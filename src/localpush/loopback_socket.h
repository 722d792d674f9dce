// Loopback TCP sockets of a push session: the listeners the start binds and
// the audio connection the relay opens to ffmpeg.
#pragma once

#include <cstdint>

#include "result.h"
#include "unique_fd.h"

namespace kavelt::localpush {

// A listening TCP socket on 127.0.0.1, port chosen by the system, backlog 128,
// not inherited by child processes. Error: the system's text.
Result<UniqueFd> loopback_listener_bind();

// The port a bound socket got.
Result<uint16_t> socket_local_port(int fd);

// Switches O_NONBLOCK on or off.
Result<Unit> set_nonblocking(int fd, bool on);

// Connects to 127.0.0.1:port. Loopback connects finish or are refused at
// once, so this blocks only for the instant the kernel needs. The socket
// comes back non-blocking.
Result<UniqueFd> loopback_connect(uint16_t port);

}  // namespace kavelt::localpush
