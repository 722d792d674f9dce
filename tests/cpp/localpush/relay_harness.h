// A relay thread on real loopback sockets, with the test playing both the
// page (a raw TCP client) and ffmpeg (the pipe's read end and the audio
// listener).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "loopback_socket.h"
#include "push_relay.h"

namespace kavelt::localpush::test {

inline UniqueFd connect_to(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  return fd;
}

inline bool send_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads until `want` bytes, the end of the stream, or the time-out.
// `eof` tells whether the end of the stream was seen.
inline std::string read_some(int fd, size_t want, std::chrono::milliseconds limit, bool* eof = nullptr) {
  std::string out;
  if (eof) *eof = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (out.size() < want) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - out.size()));
    if (n == 0 || (n < 0 && errno == ECONNRESET)) {  // a reset ends the stream too
      if (eof) *eof = true;
      break;
    }
    if (n < 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Reads to the end of the stream; true when it came within the limit.
inline bool read_to_eof(int fd, std::string& out, std::chrono::milliseconds limit) {
  bool eof = false;
  out += read_some(fd, SIZE_MAX, limit, &eof);
  return eof;
}

inline const std::string kUpgradeRequest =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

struct RelayHarness {
  UniqueFd pipe_read;       // what ffmpeg would read as its video input
  UniqueFd audio_listener;  // where ffmpeg would listen for audio
  uint16_t ws_port = 0;
  uint16_t audio_port = 0;
  StopRef stop = std::make_shared<StopFlag>();
  std::thread thread;

  // `audio_listening` false leaves the audio port closed, as before ffmpeg listens.
  explicit RelayHarness(bool audio_listening = true, RelayLimits limits = {},
                        std::string origin = "kavelt://app") {
    int fds[2];
    (void)::pipe2(fds, O_CLOEXEC);
    pipe_read.reset(fds[0]);
    auto audio = loopback_listener_bind();
    audio_port = socket_local_port(audio.value().get()).value();
    if (audio_listening) audio_listener = audio.take();
    auto listener = loopback_listener_bind();
    ws_port = socket_local_port(listener.value().get()).value();
    (void)set_nonblocking(listener.value().get(), true);
    PushRelayContext ctx;
    ctx.ffmpeg_stdin.reset(fds[1]);
    ctx.listener = listener.take();
    ctx.stop = stop;
    ctx.audio_port = audio_port;
    ctx.allowed_origin = std::move(origin);
    ctx.limits = limits;
    thread = std::thread(push_relay_thread_main, std::move(ctx));
  }
  ~RelayHarness() {
    stop->set();
    if (thread.joinable()) thread.join();
  }

  void listen_for_audio() {
    // Rebinding the probed port is what ffmpeg does when its audio input opens.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(audio_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd.get(), 1) == 0)
      audio_listener = std::move(fd);
  }

  UniqueFd accept_audio(std::chrono::milliseconds limit) {
    pollfd p{audio_listener.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return UniqueFd();
    return UniqueFd(::accept4(audio_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

  // Connects as the page and completes the handshake.
  UniqueFd open_page() {
    UniqueFd c = connect_to(ws_port);
    if (!c || !send_all(c.get(), kUpgradeRequest)) return UniqueFd();
    const std::string answer = read_some(c.get(), 129, std::chrono::seconds(2));
    if (answer.size() != 129 || answer.rfind("HTTP/1.1 101 ", 0) != 0) return UniqueFd();
    return c;
  }
};

}  // namespace kavelt::localpush::test
