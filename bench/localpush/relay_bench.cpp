// Relay throughput and latency: 1280x720 I420 pictures from a WebSocket
// client through the push relay into a sink process's standard input, next
// to the raw loopback-socket and pipe ceilings and the bare pipe's latency
// measured in the same run; the count of pictures that arrived against the
// count sent; the decoding cost of one picture sent whole and in 4 KiB
// fragments; and what a page that pings without reading its pongs makes the
// relay take and the process grow.
//
// Run: build/<dir>/bench/localpush/localpush_bench [frames]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "loopback_socket.h"
#include "platform_process.h"
#include "push_relay.h"
#include "timed_stream.h"
#include "ws_connection.h"

namespace lp = kavelt::localpush;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kWidth = 1280, kHeight = 720;
const size_t kFrameBytes = lp::i420_picture_bytes(kWidth, kHeight);
// What the relay writes around each picture, and once before the first.
const size_t kBlockHead = lp::timed_block_header(lp::kPictureTrack, 0, kFrameBytes).size();
const size_t kStreamHead = lp::timed_stream_header(kWidth, kHeight, 30).size();

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The sink: reads its standard input and reports the arrival of each whole
// frame (after `skip` leading bytes) on standard error.
int run_sink(size_t frame_bytes, size_t skip) {
  std::vector<char> buf(1 << 20);
  size_t in_frame = 0;
  bool skipped = skip == 0;
  std::string line;
  for (;;) {
    const ssize_t n = ::read(0, buf.data(), buf.size());
    if (n <= 0) break;
    in_frame += static_cast<size_t>(n);
    if (!skipped && in_frame >= skip) {
      in_frame -= skip;
      skipped = true;
    }
    while (skipped && in_frame >= frame_bytes) {
      in_frame -= frame_bytes;
      line = std::to_string(now_ns()) + "\n";
      if (::write(2, line.data(), line.size()) < 0) return 1;
    }
  }
  return 0;
}

struct Sink {
  lp::SpawnedProcess proc;
  std::thread reader;
  std::vector<int64_t> arrivals;  // written by `reader` only, read after join

  // `relayed`: what arrives is the relay's stream, not bare frames.
  explicit Sink(bool relayed) {
    const size_t frame = relayed ? kBlockHead + kFrameBytes : kFrameBytes;
    auto p = lp::process_spawn({"/proc/self/exe",
                                {"--sink", std::to_string(frame), std::to_string(relayed ? kStreamHead : 0)},
                                lp::StreamMode::kPipe,
                                lp::StreamMode::kNull,
                                lp::StreamMode::kPipe});
    if (!p) {
      std::fprintf(stderr, "sink: %s\n", p.error().c_str());
      std::exit(1);
    }
    proc = std::move(p.value());
    ::fcntl(proc.stdin_write.get(), F_SETPIPE_SZ, 1 << 20);  // as the session does for ffmpeg
    reader = std::thread([this] {
      std::string pending;
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(proc.stderr_read.get(), buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
          arrivals.push_back(std::atoll(pending.substr(0, nl).c_str()));
          pending.erase(0, nl + 1);
        }
      }
    });
  }
  void finish() {
    proc.stdin_write.reset();
    reader.join();
    proc.child.wait();
  }
};

lp::UniqueFd connect_loopback(uint16_t port) {
  lp::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return lp::UniqueFd();
  return fd;
}

bool write_all(int fd, const char* data, size_t size, bool socket) {
  while (size > 0) {
    const ssize_t n = socket ? ::send(fd, data, size, MSG_NOSIGNAL) : ::write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// One masked binary frame carrying a timed picture message, built once and resent.
std::string video_frame() {
  const uint64_t len = 9 + kFrameBytes;
  std::string f = {static_cast<char>(0x82), static_cast<char>(0x80 | 127)};
  for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>((len >> s) & 0xFF));
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(key, 4);
  std::string payload(len, '\0');
  for (size_t i = 9; i < len; ++i) payload[i] = static_cast<char>(i * 31);
  for (size_t i = 0; i < len; ++i) payload[i] ^= key[i & 3];
  return f + payload;
}

double mb_per_s(size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

void pipe_ceiling(int frames) {
  Sink sink(false);
  std::string frame(kFrameBytes, 'p');
  const auto t0 = Clock::now();
  for (int i = 0; i < frames; ++i) write_all(sink.proc.stdin_write.get(), frame.data(), frame.size(), false);
  sink.finish();
  const auto d = Clock::now() - t0;
  std::printf("pipe ceiling       %8.0f MB/s  %7.1f frames/s\n", mb_per_s(frames * kFrameBytes, d),
              frames / std::chrono::duration<double>(d).count());
}

void socket_ceiling(int frames) {
  auto listener = lp::loopback_listener_bind();
  const uint16_t port = lp::socket_local_port(listener.value().get()).value();
  std::thread receiver([&] {
    lp::UniqueFd c(::accept4(listener.value().get(), nullptr, nullptr, SOCK_CLOEXEC));
    std::vector<char> buf(256 * 1024);
    while (::recv(c.get(), buf.data(), buf.size(), 0) > 0) {
    }
  });
  auto c = connect_loopback(port);
  std::string frame(kFrameBytes, 's');
  const auto t0 = Clock::now();
  for (int i = 0; i < frames; ++i) write_all(c.get(), frame.data(), frame.size(), true);
  c.reset();
  receiver.join();
  const auto d = Clock::now() - t0;
  std::printf("socket ceiling     %8.0f MB/s  %7.1f frames/s\n", mb_per_s(frames * kFrameBytes, d),
              frames / std::chrono::duration<double>(d).count());
}

// A relay thread feeding a sink, and the page's connection to it with the
// handshake done.
struct BenchRelay {
  Sink sink{true};
  lp::StopRef stop = std::make_shared<lp::StopFlag>();
  std::thread relay;
  lp::UniqueFd page;

  BenchRelay() {
    auto listener = lp::loopback_listener_bind();
    const uint16_t port = lp::socket_local_port(listener.value().get()).value();
    (void)lp::set_nonblocking(listener.value().get(), true);
    lp::PushRelayContext ctx;
    ctx.ffmpeg_stdin = std::move(sink.proc.stdin_write);
    ctx.listener = listener.take();
    ctx.stop = stop;
    ctx.width = kWidth;
    ctx.height = kHeight;
    ctx.fps = 30;
    relay = std::thread(lp::push_relay_thread_main, std::move(ctx));
    page = connect_loopback(port);
    const std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: YmVuY2htYXJrIGtleSAxMg==\r\n\r\n";
    write_all(page.get(), request.data(), request.size(), true);
    char answer[129];
    for (size_t got = 0; got < sizeof answer;) {
      const ssize_t n = ::recv(page.get(), answer + got, sizeof answer - got, 0);
      if (n <= 0) std::exit(1);
      got += static_cast<size_t>(n);
    }
  }
  // Waits for the relay to end and the sink to read everything.
  void finish() {
    relay.join();
    sink.finish();
  }
};

// Sends `frames` frames through a relay into the sink, `interval` apart
// (zero: as fast as the relay takes them); returns send and arrival times.
void relay_run(int frames, std::chrono::microseconds interval, std::vector<int64_t>& sent,
               std::vector<int64_t>& arrived) {
  BenchRelay r;
  const std::string frame = video_frame();
  auto next = Clock::now();
  for (int i = 0; i < frames; ++i) {
    if (interval.count() > 0) {
      std::this_thread::sleep_until(next);
      next += interval;
    }
    sent.push_back(now_ns());
    write_all(r.page.get(), frame.data(), frame.size(), true);
  }
  const char close_frame[] = {static_cast<char>(0x88), static_cast<char>(0x80), 0, 0, 0, 0};
  write_all(r.page.get(), close_frame, sizeof close_frame, true);
  r.finish();  // the page's Close: the relay drains its queue, then ends
  arrived = r.sink.arrivals;
}

// The same pictures written straight into the sink's pipe.
void pipe_run(int frames, std::chrono::microseconds interval, std::vector<int64_t>& sent,
              std::vector<int64_t>& arrived) {
  Sink sink(false);
  const std::string frame(kFrameBytes, 'p');
  auto next = Clock::now();
  for (int i = 0; i < frames; ++i) {
    std::this_thread::sleep_until(next);
    next += interval;
    sent.push_back(now_ns());
    write_all(sink.proc.stdin_write.get(), frame.data(), frame.size(), false);
  }
  sink.finish();
  arrived = sink.arrivals;
}

// Latency per picture, and whether every picture sent arrived.
bool report_latency(const char* name, const std::vector<int64_t>& sent, const std::vector<int64_t>& arrived) {
  std::printf("%-18s %zu of %zu pictures arrived", name, arrived.size(), sent.size());
  if (arrived.size() != sent.size() || sent.empty()) {
    std::printf("\n");
    return false;
  }
  std::vector<double> latency_ms;
  for (size_t i = 0; i < sent.size(); ++i) latency_ms.push_back((arrived[i] - sent[i]) / 1e6);
  std::sort(latency_ms.begin(), latency_ms.end());
  std::printf("; latency median %.2f ms, p95 %.2f ms, max %.2f ms\n", latency_ms[latency_ms.size() / 2],
              latency_ms[latency_ms.size() * 95 / 100], latency_ms.back());
  return true;
}

// Resident memory of this process (which runs the relay thread), in MB.
double resident_mb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

// A page that sends pings as fast as it can for `seconds` and never reads
// its pongs: how much the relay took from it, and how the process grew.
void ping_flood(int seconds) {
  BenchRelay r;
  const double before = resident_mb();
  const char ping[] = {static_cast<char>(0x89), static_cast<char>(0x80), 0, 0, 0, 0};
  std::string pings;
  for (int i = 0; i < 8192; ++i) pings.append(ping, sizeof ping);
  size_t sent = 0;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    const ssize_t n = ::send(r.page.get(), pings.data(), pings.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else {
      pollfd p{r.page.get(), POLLOUT, 0};
      ::poll(&p, 1, 50);
    }
  }
  const double after = resident_mb();
  std::printf("ping flood, %d s    %8.1f MB of pings taken, process grew %.1f MB\n", seconds, sent / 1e6,
              after - before);
  r.stop->set();
  r.page.reset();
  r.finish();
}

// Decoding one video message: sent as one frame, and in 4 KiB fragments.
void fragment_decode() {
  const std::string whole = video_frame();
  const std::string payload = whole.substr(14);  // masked with the key below
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  constexpr size_t kPiece = 4096;
  std::string pieces;
  for (size_t at = 0; at < payload.size(); at += kPiece) {
    const size_t n = std::min(kPiece, payload.size() - at);
    pieces.push_back(static_cast<char>((at == 0 ? 0x02 : 0x00) | (at + n == payload.size() ? 0x80 : 0)));
    pieces.push_back(static_cast<char>(0x80 | 126));
    pieces.push_back(static_cast<char>(n >> 8));
    pieces.push_back(static_cast<char>(n & 0xFF));
    pieces.append(key, 4);  // the same key at every 4-byte-aligned offset keeps the bytes valid
    pieces.append(payload, at, n);
  }
  using Case = std::pair<const char*, const std::string*>;
  for (const auto& [name, wire] : {Case{"whole", &whole}, Case{"4 KiB fragments", &pieces}}) {
    constexpr int kRounds = 20;
    const auto t0 = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
      lp::WsServerConnection ws;
      std::deque<lp::WsMessage> out;
      ws.feed(reinterpret_cast<const uint8_t*>(wire->data()), wire->size(), out);
      if (out.size() != 1) std::exit(1);
    }
    std::printf("decode, %-16s %6.2f ms per frame\n", name,
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / kRounds);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--sink") == 0)
    return run_sink(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10));
  const int frames = argc > 1 ? std::atoi(argv[1]) : 300;
  std::printf("localpush relay, %d pictures of 1280x720 I420 (%.2f MB each)\n", frames, kFrameBytes / 1e6);
  pipe_ceiling(frames);
  socket_ceiling(frames);
  fragment_decode();
  ping_flood(3);

  std::vector<int64_t> sent, arrived;
  relay_run(frames, std::chrono::microseconds(0), sent, arrived);
  const auto span = std::chrono::nanoseconds(arrived.empty() ? 1 : arrived.back() - sent.front());
  std::printf("relay, unpaced     %8.0f MB/s  %7.1f frames/s  (%zu of %d frames delivered)\n",
              mb_per_s(arrived.size() * kFrameBytes, span),
              arrived.size() / std::chrono::duration<double>(span).count(), arrived.size(), frames);
  bool whole = arrived.size() == sent.size();

  const int paced = 90;
  const auto interval = std::chrono::microseconds(1'000'000 / 30);
  sent.clear();
  arrived.clear();
  pipe_run(paced, interval, sent, arrived);
  whole = report_latency("pipe, 30 fps", sent, arrived) && whole;
  sent.clear();
  arrived.clear();
  relay_run(paced, interval, sent, arrived);
  whole = report_latency("relay, 30 fps", sent, arrived) && whole;
  return whole ? 0 : 1;
}
