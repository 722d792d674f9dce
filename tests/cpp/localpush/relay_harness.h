// A relay thread on real loopback sockets, with the test playing both the
// page (a raw TCP client) and ffmpeg (the pipe's read end), and the reading
// of the timed stream the relay writes.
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

#include <vector>
#include "loopback_socket.h"
#include "push_relay.h"
#include "timed_stream.h"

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

// A page message: type, time in microseconds, payload.
inline std::string timed_message(uint8_t type, uint64_t time_us, const std::string& payload) {
  std::string m(1, static_cast<char>(type));
  for (int i = 0; i < 8; ++i) m.push_back(static_cast<char>((time_us >> (8 * i)) & 0xFF));
  return m + payload;
}

struct TimedBlock {
  uint8_t track = 0;
  uint64_t time_us = 0;
  std::string payload;
  bool operator==(const TimedBlock&) const = default;
};

// The length of the relay's head in front of every block.
inline const size_t kBlockHeadBytes = timed_block_header(1, 0, 0).size();

// Splits what the relay wrote after the stream's header into its blocks.
inline std::vector<TimedBlock> parse_blocks(const std::string& bytes) {
  std::vector<TimedBlock> blocks;
  size_t at = 0;
  while (at + kBlockHeadBytes <= bytes.size()) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[at + i]); };
    uint64_t size = 0, time = 0;
    for (int i = 5; i < 12; ++i) size = (size << 8) | byte(i);   // the cluster's size
    for (int i = 21; i < 29; ++i) time = (time << 8) | byte(i);  // the cluster's time
    const size_t payload = size - (kBlockHeadBytes - 12);
    if (at + kBlockHeadBytes + payload > bytes.size()) break;
    blocks.push_back({static_cast<uint8_t>(byte(kBlockHeadBytes - 4) & 0x7F), time,
                      bytes.substr(at + kBlockHeadBytes, payload)});
    at += kBlockHeadBytes + payload;
  }
  return blocks;
}

struct RelayHarness {
  static constexpr uint32_t kWidth = 16, kHeight = 8;  // 192-byte pictures unless told otherwise
  static constexpr uint32_t kFps = 15;
  UniqueFd pipe_read;  // what ffmpeg would read as its input
  uint16_t ws_port = 0;
  uint32_t width, height;
  StopRef stop = std::make_shared<StopFlag>();
  std::thread thread;

  explicit RelayHarness(RelayLimits limits = {}, std::string origin = "kavelt://app", uint32_t w = kWidth,
                        uint32_t h = kHeight)
      : width(w), height(h) {
    int fds[2];
    (void)::pipe2(fds, O_CLOEXEC);
    pipe_read.reset(fds[0]);
    auto listener = loopback_listener_bind();
    ws_port = socket_local_port(listener.value().get()).value();
    (void)set_nonblocking(listener.value().get(), true);
    PushRelayContext ctx;
    ctx.ffmpeg_stdin.reset(fds[1]);
    ctx.listener = listener.take();
    ctx.stop = stop;
    ctx.width = w;
    ctx.height = h;
    ctx.fps = kFps;
    ctx.allowed_origin = std::move(origin);
    ctx.limits = limits;
    thread = std::thread(push_relay_thread_main, std::move(ctx));
  }
  ~RelayHarness() {
    stop->set();
    if (thread.joinable()) thread.join();
  }

  size_t picture_bytes() const { return i420_picture_bytes(width, height); }

  // Reads the stream's header and checks it is the one for this size.
  bool read_header() {
    const std::string want = timed_stream_header(width, height, kFps);
    return read_some(pipe_read.get(), want.size(), std::chrono::seconds(2)) == want;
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
