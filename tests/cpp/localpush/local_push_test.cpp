// Push sessions end to end with the real ffmpeg: the start, the relay into
// ffmpeg, a local RTMP or SRT listener as the target, the status and stop.
#include "local_push.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "loopback_socket.h"
#include "platform_process.h"
#include "relay_harness.h"
#include "timed_stream.h"
#include "ws_test_frames.h"

namespace kavelt {
namespace {

using namespace std::chrono_literals;
namespace lp = localpush;
namespace fs = std::filesystem;

constexpr uint32_t kWidth = 320, kHeight = 180, kFps = 15;

bool have_program(const char* name) {
  return std::system((std::string(name) + " -version >/dev/null 2>&1").c_str()) == 0;
}

std::string capture(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

uint16_t free_port() {
  auto l = lp::loopback_listener_bind();
  return lp::socket_local_port(l.value().get()).value();
}

// True once something listens on the port (TCP) or is bound to it (UDP),
// without connecting to it: the listeners serve one connection only.
bool port_in_use(uint16_t port, bool udp) {
  char hex[8];
  std::snprintf(hex, sizeof hex, ":%04X", port);
  std::ifstream table(udp ? "/proc/net/udp" : "/proc/net/tcp");
  std::string line;
  while (std::getline(table, line)) {
    const auto local = line.find(hex);
    if (local != std::string::npos && local < 40 && (udp || line.find(" 0A ") != std::string::npos))
      return true;
  }
  return false;
}

std::string wait_status_change(const std::string& from, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string s = local_push_status();
  while (s == from && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    s = local_push_status();
  }
  return s;
}

// A picture at slot `index` of the page's 15-a-second timeline.
std::string picture_message(int index) {
  std::string y(lp::i420_picture_bytes(kWidth, kHeight), '\x80');
  for (size_t i = 0; i < kWidth * kHeight; ++i) y[i] = static_cast<char>((i / 977 + index * 8) & 0xFF);
  return lp::test::client_frame(0x82, lp::test::timed_message(0, index * 1'000'000ull / kFps, y));
}

// A block of `frames` sample frames starting `first_frame` frames into the push.
std::string sound_message(uint64_t first_frame, size_t frames, bool silent) {
  std::string pcm(frames * 4, '\0');
  if (!silent)
    for (size_t i = 0; i + 1 < pcm.size(); i += 2) pcm[i + 1] = static_cast<char>((i / 64) % 2 ? 0x20 : 0xE0);
  return lp::test::client_frame(0x82, lp::test::timed_message(1, first_frame * 1'000'000ull / 48000, pcm));
}

// Each stream's span in the received file, from its packets' own times.
struct Span {
  double start = 0, end = 0;
  double seconds() const { return end - start; }
};
struct Received {
  std::string streams;  // codec lines, as ffprobe prints them
  Span picture, sound;
};

Received probe_received(const fs::path& file) {
  Received r;
  r.streams = capture(
      "ffprobe -v error -show_entries stream=codec_name,pix_fmt,width,height,sample_rate "
      "-of default=nw=1 '" +
      file.string() + "'");
  const std::string packets =
      capture("ffprobe -v error -show_entries packet=codec_type,pts_time,duration_time -of csv=p=0 '" +
              file.string() + "'");
  bool seen[2] = {false, false};
  std::istringstream lines(packets);
  for (std::string line; std::getline(lines, line);) {
    char type[16] = {0};
    double pts = 0, duration = 0;
    if (std::sscanf(line.c_str(), "%15[a-z],%lf,%lf", type, &pts, &duration) < 2) continue;
    const bool video = std::string(type) == "video";
    Span& span = video ? r.picture : r.sound;
    if (!seen[video]) span = {pts, pts + duration};
    seen[video] = true;
    span.start = std::min(span.start, pts);
    span.end = std::max(span.end, pts + duration);
  }
  return r;
}

// The page's part in real time, as the studio sends: a picture every
// fifteenth of a second, taken only while little waits in its connection
// (the relay holds the page back while ffmpeg does not read), and sound for
// every moment without exception. `during` runs once a loop with the
// seconds since the start.
struct PageRun {
  int pictures = 0;
  int held_back = 0;  // pictures not taken because the connection was full
};

PageRun page_in_real_time(int fd, std::chrono::milliseconds length,
                          const std::function<void(double)>& during = nullptr) {
  PageRun run;
  // The engine's connection holds little of its own: what ffmpeg does not
  // take soon shows in the page's queue.
  int small = 64 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string pending;
  uint64_t sound_frames = 0;
  int slot = 0;
  int last_sent = -1;
  const auto t0 = std::chrono::steady_clock::now();
  const size_t picture_wire = picture_message(0).size();
  for (;;) {
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (t * 1000 >= static_cast<double>(length.count())) break;
    if (during) during(t);
    while (slot <= t * kFps) {
      if (pending.size() < 2 * picture_wire) {
        pending += picture_message(slot);
        last_sent = slot;
        ++run.pictures;
      } else {
        ++run.held_back;
      }
      ++slot;
    }
    while (sound_frames + 2048 <= t * 48000) {
      pending += sound_message(sound_frames, 2048, false);
      sound_frames += 2048;
    }
    const ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) pending.erase(0, static_cast<size_t>(n));
    std::this_thread::sleep_for(5ms);
  }
  // As the page ends a push: when the latest pictures were held back, the
  // last slot still gets one, and sound goes up to the end of its slot.
  if (last_sent != slot - 1) pending += picture_message(slot - 1);
  const uint64_t end_frame = static_cast<uint64_t>(slot) * 48000 / kFps;
  if (end_frame > sound_frames) pending += sound_message(sound_frames, end_frame - sound_frames, false);
  pending += lp::test::client_frame(0x88, "");
  EXPECT_TRUE(lp::test::send_all(fd, pending));
  return run;
}

class LocalPushFfmpeg : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_program("ffmpeg") || !have_program("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    ::unsetenv("FFMPEG_PATH");
    dir_ = fs::temp_directory_path() / ("localpush-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    local_push_teardown();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A one-shot ingest: ffmpeg listening on `url`, copying what it gets to `out`.
  lp::SpawnedProcess start_ingest(const std::string& url, const fs::path& out, uint16_t port, bool udp) {
    lp::ProcessSpec spec{
        "ffmpeg",
        {"-hide_banner", "-loglevel", "error", "-y", "-listen", "1", "-i", url, "-c", "copy", out.string()},
        lp::StreamMode::kNull,
        lp::StreamMode::kNull,
        lp::StreamMode::kNull};
    if (udp) spec.args = {"-hide_banner", "-loglevel", "error", "-y", "-i", url, "-c", "copy", out.string()};
    auto p = lp::process_spawn(spec);
    EXPECT_TRUE(p);
    for (int i = 0; i < 250 && !port_in_use(port, udp); ++i) std::this_thread::sleep_for(20ms);
    return std::move(p.value());
  }

  // Opens the page's connection to a started session.
  lp::UniqueFd open_page(uint16_t ws_port) {
    auto page = lp::test::connect_to(ws_port);
    EXPECT_TRUE(page);
    EXPECT_TRUE(lp::test::send_all(page.get(), lp::test::kUpgradeRequest));
    EXPECT_EQ(lp::test::read_some(page.get(), 129, 2s).size(), 129u);
    return page;
  }

  // Two seconds of pictures and sound sent in `order`, as fast as the relay
  // takes them, then the page's Close.
  enum class Order { kInterleaved, kPicturesFirst, kSoundFirst };
  void push_two_seconds(uint16_t ws_port, Order order, bool silent) {
    auto page = open_page(ws_port);
    const int frames = 2 * kFps;
    std::string pictures, sounds;
    for (int f = 0; f < frames; ++f) pictures += picture_message(f);
    for (uint64_t at = 0; at < 2 * 48000; at += 2048) sounds += sound_message(at, 2048, silent);
    std::string wire;
    if (order == Order::kPicturesFirst) {
      wire = pictures + sounds;
    } else if (order == Order::kSoundFirst) {
      wire = sounds + pictures;
    } else {
      uint64_t sound_at = 0;
      for (int f = 0; f < frames; ++f) {
        wire += picture_message(f);
        for (; sound_at < (f + 1) * 3200ull; sound_at += 2048) wire += sound_message(sound_at, 2048, silent);
      }
    }
    ASSERT_TRUE(lp::test::send_all(page.get(), wire + lp::test::client_frame(0x88, "")));
    std::string tail;
    EXPECT_TRUE(lp::test::read_to_eof(page.get(), tail, 5s));
  }

  // The received stream: the studio's codecs, each of picture and sound
  // lasting `seconds` (no less than 95 % of it), and the two in step within
  // 100 ms at the start and at the end.
  void expect_stream(const fs::path& file, double seconds, bool whole_tail = true) {
    const Received r = probe_received(file);
    EXPECT_NE(r.streams.find("codec_name=h264"), std::string::npos) << r.streams;
    EXPECT_NE(r.streams.find("pix_fmt=yuv420p"), std::string::npos) << r.streams;
    EXPECT_NE(r.streams.find("width=320\nheight=180"), std::string::npos) << r.streams;
    EXPECT_NE(r.streams.find("codec_name=aac"), std::string::npos) << r.streams;
    EXPECT_NE(r.streams.find("sample_rate=48000"), std::string::npos) << r.streams;
    if (!whole_tail) {
      // SRT in live mode drops what is still in flight when the caller
      // closes: only the longer stream lasts the whole push.
      EXPECT_NEAR(std::max(r.picture.seconds(), r.sound.seconds()), seconds, 0.25);
      return;
    }
    EXPECT_GE(r.picture.seconds(), 0.95 * seconds) << "picture " << r.picture.start << "-" << r.picture.end;
    EXPECT_LE(r.picture.seconds(), 1.05 * seconds) << "picture " << r.picture.start << "-" << r.picture.end;
    EXPECT_GE(r.sound.seconds(), 0.95 * seconds) << "sound " << r.sound.start << "-" << r.sound.end;
    EXPECT_LE(r.sound.seconds(), 1.05 * seconds) << "sound " << r.sound.start << "-" << r.sound.end;
    EXPECT_NEAR(r.sound.start, r.picture.start, 0.1) << "in step at the start";
    EXPECT_NEAR(r.sound.end, r.picture.end, 0.1) << "in step at the end";
  }

  struct Ingest {
    lp::SpawnedProcess process;
    std::string target;
    fs::path out;
  };
  Ingest start_ingest(const std::string& scheme) {
    const bool srt = scheme == "srt";
    const uint16_t port = free_port();
    const fs::path out = dir_ / (srt ? "out.ts" : "out.flv");
    const std::string ingest_url = srt ? "srt://127.0.0.1:" + std::to_string(port) + "?mode=listener"
                                       : "rtmp://127.0.0.1:" + std::to_string(port) + "/live/x";
    const std::string target = srt ? "srt://127.0.0.1:" + std::to_string(port) : ingest_url;
    return {start_ingest(ingest_url, out, port, srt), target, out};
  }

  // Waits for the session's ffmpeg to finish once the page closed, and for the ingest.
  void finish(Ingest& ingest) {
    EXPECT_EQ(wait_status_change("running", 8s), "exited(0)");
    EXPECT_EQ(local_push_status(), "exited(0)") << "the answer holds until a stop";
    local_push_teardown();
    EXPECT_EQ(local_push_status(), "idle");
    // The ingest ends by itself once the push's connection closed and it
    // has written what came; stopped sooner, as a loaded machine shows, its
    // file lacks the push's tail.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto status = ingest.process.child.exit_status();
      if (!status || status.value()) break;
      std::this_thread::sleep_for(20ms);
    }
    ingest.process.child.terminate_and_wait(3s);
  }

  // The whole push to an ingest; ffmpeg ends by itself once the page closed.
  void push_and_check(const std::string& scheme, Order order, bool silent) {
    Ingest ingest = start_ingest(scheme);
    auto port_or = local_push_start({ingest.target, kWidth, kHeight, kFps});
    ASSERT_TRUE(port_or) << port_or.error();
    EXPECT_EQ(local_push_status(), "running");
    if (scheme == "srt") {
      // Unpaced, SRT in live mode would drop far more than its tail.
      auto page = open_page(port_or.value());
      page_in_real_time(page.get(), 2000ms);
      std::string tail;
      EXPECT_TRUE(lp::test::read_to_eof(page.get(), tail, 5s));
    } else {
      push_two_seconds(port_or.value(), order, silent);
    }
    finish(ingest);
    expect_stream(ingest.out, 2.0, scheme != "srt");
  }

  // A push in real time while something else holds it up for a while.
  void push_held_up(std::chrono::milliseconds length, const std::function<void(double)>& during) {
    Ingest ingest = start_ingest("rtmp");
    LocalPushConfig config;
    config.relay_limits.queue_bytes = 256 * 1024;  // a few pictures of this size, as 8 MiB is of the studio's
    auto port_or = local_push_start({ingest.target, kWidth, kHeight, kFps}, config);
    ASSERT_TRUE(port_or) << port_or.error();
    auto page = open_page(port_or.value());
    const PageRun run = page_in_real_time(page.get(), length, during);
    std::string tail;
    EXPECT_TRUE(lp::test::read_to_eof(page.get(), tail, 10s));
    finish(ingest);
    EXPECT_GT(run.held_back, 0) << "the hold-up reached the page; pictures sent " << run.pictures;
    expect_stream(ingest.out, std::chrono::duration<double>(length).count());
  }

  fs::path dir_;
};

// ffmpeg reads one ordered stream, so no order in which the page's
// pictures and sound arrive can make it wait for itself.
TEST_F(LocalPushFfmpeg, RtmpPushCarriesPictureAndSoundInAnyOrder) {
  for (Order order : {Order::kInterleaved, Order::kPicturesFirst, Order::kSoundFirst}) {
    SCOPED_TRACE(static_cast<int>(order));
    push_and_check("rtmp", order, false);
  }
}

TEST_F(LocalPushFfmpeg, SilenceOnlyStillMakesAStream) { push_and_check("rtmp", Order::kInterleaved, true); }

TEST_F(LocalPushFfmpeg, SrtPushUsesMpegTs) {
  if (capture("ffmpeg -hide_banner -protocols 2>/dev/null").find("\n  srt\n") == std::string::npos)
    GTEST_SKIP() << "this ffmpeg has no srt protocol";
  push_and_check("srt", Order::kInterleaved, false);
}

// The target answers only after 3 s: what the page sent meanwhile is held,
// not dropped or squeezed, and the stream still covers the whole push.
TEST_F(LocalPushFfmpeg, TargetAnsweringLateKeepsPictureAndSoundInStep) {
  std::string ingest_pid;
  bool resumed = false;
  push_held_up(6000ms, [&](double t) {
    if (ingest_pid.empty()) {
      ingest_pid = capture("pgrep -n -P " + std::to_string(::getpid()) + " -f '[l]isten 1'");
      ingest_pid = std::to_string(std::atoi(ingest_pid.c_str()));
      EXPECT_NE(ingest_pid, "0") << "the ingest";
      (void)std::system(("kill -STOP " + ingest_pid).c_str());
    } else if (t >= 3.0 && !resumed) {
      (void)std::system(("kill -CONT " + ingest_pid).c_str());
      resumed = true;
    }
  });
}

// ffmpeg itself stops for 4 s in the middle of the push.
TEST_F(LocalPushFfmpeg, FfmpegStallingKeepsPictureAndSoundInStep) {
  std::string pid;
  int step = 0;
  push_held_up(8000ms, [&](double t) {
    if (step == 0 && t >= 2.0) {
      pid = capture("pgrep -n -P " + std::to_string(::getpid()) + " -f '[m]atroska'");
      pid = std::to_string(std::atoi(pid.c_str()));
      EXPECT_NE(pid, "0") << "the session's ffmpeg";
      (void)std::system(("kill -STOP " + pid).c_str());
      step = 1;
    } else if (step == 1 && t >= 6.0) {
      (void)std::system(("kill -CONT " + pid).c_str());
      step = 2;
    }
  });
}

// A target that takes the connection and then says nothing: the push ends
// with an error soon enough for the studio, polling every 3 s, to say so
// within 15 s, instead of running on as if live.
TEST_F(LocalPushFfmpeg, SilentTargetEndsThePushWithAnError) {
  auto listener = lp::loopback_listener_bind();
  ASSERT_TRUE(listener);
  const uint16_t port = lp::socket_local_port(listener.value().get()).value();
  std::vector<lp::UniqueFd> held;
  std::atomic<bool> done{false};
  std::thread target([&] {
    (void)lp::set_nonblocking(listener.value().get(), true);
    while (!done) {
      const int c = ::accept(listener.value().get(), nullptr, nullptr);
      if (c >= 0) held.emplace_back(c);
      std::this_thread::sleep_for(10ms);
    }
  });
  auto port_or =
      local_push_start({"rtmp://127.0.0.1:" + std::to_string(port) + "/live/x", kWidth, kHeight, kFps});
  ASSERT_TRUE(port_or) << port_or.error();
  auto page = open_page(port_or.value());
  // The page goes on sending, as the studio does, and never waits for the
  // connection: ffmpeg stuck on its target takes nothing.
  std::string status = "running";
  std::string pending;
  const auto t0 = std::chrono::steady_clock::now();
  for (int slot = 0; status == "running" && std::chrono::steady_clock::now() - t0 < 12s; ++slot) {
    if (pending.size() < 1'000'000)
      pending += picture_message(slot) + sound_message(slot * 3200ull, 3200, false);
    const ssize_t n = ::send(page.get(), pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) pending.erase(0, static_cast<size_t>(n));
    std::this_thread::sleep_for(66ms);
    status = local_push_status();
  }
  done = true;
  target.join();
  EXPECT_FALSE(held.empty()) << "ffmpeg reached the target";
  EXPECT_EQ(status.rfind("exited(", 0), 0u) << status;
  EXPECT_NE(status, "exited(0)");
  local_push_teardown();
  EXPECT_EQ(capture("pgrep -c -P " + std::to_string(::getpid()) + " ffmpeg"), "0\n");
}

TEST_F(LocalPushFfmpeg, StopEndsARunningSessionAndItsRelay) {
  // No ingest: ffmpeg waits for its inputs and keeps running until stopped.
  auto port = local_push_start({"rtmp://127.0.0.1:1/live/x", kWidth, kHeight, kFps});
  ASSERT_TRUE(port) << port.error();
  auto page = lp::test::connect_to(port.value());
  ASSERT_TRUE(lp::test::send_all(page.get(), lp::test::kUpgradeRequest));
  ASSERT_EQ(lp::test::read_some(page.get(), 129, 2s).size(), 129u);
  ASSERT_TRUE(lp::test::send_all(page.get(), picture_message(0)));
  EXPECT_EQ(local_push_status(), "running");

  // A refused target leaves the running session alone.
  auto refused = local_push_start({"file:///tmp/x.flv", kWidth, kHeight, kFps});
  ASSERT_FALSE(refused);
  EXPECT_EQ(local_push_status(), "running");

  const auto t0 = std::chrono::steady_clock::now();
  local_push_teardown();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(local_push_status(), "idle");
  std::string tail;
  EXPECT_TRUE(lp::test::read_to_eof(page.get(), tail, 2s));
  EXPECT_EQ(tail, std::string("\x88\x00", 2));
  local_push_teardown();  // an empty slot: nothing happens
  EXPECT_EQ(local_push_status(), "idle");
}

TEST_F(LocalPushFfmpeg, NewStartReplacesTheSessionOnNewPorts) {
  auto first = local_push_start({"rtmp://127.0.0.1:1/a", kWidth, kHeight, kFps});
  ASSERT_TRUE(first);
  auto second = local_push_start({"rtmp://127.0.0.1:1/b", kWidth, kHeight, kFps});
  ASSERT_TRUE(second);
  EXPECT_NE(first.value(), second.value());
  EXPECT_EQ(local_push_status(), "running");
  auto old_page = lp::test::connect_to(first.value());
  EXPECT_FALSE(old_page) << "the old session's listener is gone";
}

// What the running ffmpeg was really given, read back from the system.
std::vector<std::string> child_ffmpeg_argv() {
  const std::string pid = capture("pgrep -n -P " + std::to_string(::getpid()) + " ffmpeg");
  std::ifstream in("/proc/" + std::to_string(std::atoi(pid.c_str())) + "/cmdline", std::ios::binary);
  std::vector<std::string> argv;
  for (std::string arg; std::getline(in, arg, '\0');) argv.push_back(arg);
  return argv;
}

TEST_F(LocalPushFfmpeg, FfmpegGetsItsArguments) {
  auto port = local_push_start({"RTMP://127.0.0.1:1/live/x y", kWidth, kHeight, kFps});
  ASSERT_TRUE(port) << port.error();
  const auto argv = child_ffmpeg_argv();
  ASSERT_EQ(argv.size(), 41u);
  EXPECT_EQ(argv.back(), "rtmp://127.0.0.1:1/live/x y") << "one argument, scheme in lower case";
  EXPECT_EQ(argv[11], "pipe:0");
}

TEST_F(LocalPushFfmpeg, OverlappingStartsLeaveOneSession) {
  std::vector<std::thread> starts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    starts.emplace_back([&] {
      ok += local_push_start({"rtmp://127.0.0.1:1/x", kWidth, kHeight, kFps}) ? 1 : 0;
    });
  for (auto& t : starts) t.join();
  EXPECT_EQ(ok.load(), 4);
  const std::string ffmpegs_before = capture("pgrep -c -P " + std::to_string(::getpid()) + " ffmpeg");
  EXPECT_EQ(ffmpegs_before, "1\n") << "one ffmpeg, no orphans";
  local_push_teardown();
  EXPECT_EQ(capture("pgrep -c -P " + std::to_string(::getpid()) + " ffmpeg"), "0\n");
}

TEST_F(LocalPushFfmpeg, FfmpegFailingAfterTheStartIsReportedAsExited) {
  // Nothing listens on port 1: ffmpeg gives up once its input has begun.
  auto port = local_push_start({"rtmp://127.0.0.1:1/x", kWidth, kHeight, kFps});
  ASSERT_TRUE(port);
  // ffmpeg reads its output's options once its input has begun.
  auto page = open_page(port.value());
  ASSERT_TRUE(lp::test::send_all(page.get(), picture_message(0) + sound_message(0, 2048, true)));
  const std::string status = wait_status_change("running", 5s);
  EXPECT_EQ(status.rfind("exited(", 0), 0u) << status;
  EXPECT_NE(status, "exited(0)");
  EXPECT_EQ(local_push_status(), status);
}

TEST_F(LocalPushFfmpeg, UnstartableFfmpegFailsTheStartAndLeavesNoSession) {
  ::setenv("FFMPEG_PATH", dir_.c_str(), 1);  // a directory: found, but cannot run
  auto r = local_push_start({"rtmp://127.0.0.1:1/x", kWidth, kHeight, kFps});
  ::unsetenv("FFMPEG_PATH");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("ffmpeg 启动失败：", 0), 0u) << r.error();
  EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
  EXPECT_EQ(local_push_status(), "idle");
}

// The application closing while a start still looks for ffmpeg: the start
// ends at once and leaves no session.
TEST_F(LocalPushFfmpeg, AStopEndsAStartThatIsStillLookingForFfmpeg) {
  const fs::path hang = dir_ / "hanging-ffmpeg";
  std::ofstream(hang) << "#!/bin/sh\nexec /bin/sleep 30\n";
  fs::permissions(hang, fs::perms::owner_all);
  LocalPushConfig config;
  config.locate.probe_candidates = {hang.string()};
  config.locate.probe_limit = 20s;
  config.locate.download.base = "http://127.0.0.1:1/";  // never the real one
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto r = local_push_start({"rtmp://127.0.0.1:1/x", kWidth, kHeight, kFps}, config, stop.get_token());
  const auto took = std::chrono::steady_clock::now() - t0;
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), lp::kFfmpegSearchStopped);
  EXPECT_LT(took, 1s);
  EXPECT_EQ(local_push_status(), "idle");
}

// Stand-ins for the ffmpeg a user may have: each answers "-version" as the
// real one does, writes its arguments next to itself, and then behaves as
// the release it plays would with those arguments.
class LocalPushStub : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("FFMPEG_PATH");
    dir_ = fs::temp_directory_path() / ("localpush-stub-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    local_push_teardown();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Starts a push with a stub whose "-version" says `version_line` and whose
  // run is `body` (sh; "$@" are ffmpeg's arguments).
  Result<uint16_t> start_with(const std::string& version_line, const std::string& body,
                              uint32_t width = kWidth, uint32_t height = kHeight, uint32_t fps = kFps) {
    const fs::path stub = dir_ / "ffmpeg";
    std::ofstream(stub) << "#!/bin/sh\n"
                        << "if [ \"$1\" = -version ]; then echo '" << version_line << "'; exit 0; fi\n"
                        << "printf '%s\\n' \"$@\" > '" << (dir_ / "args").string() << "'\n"
                        << body << "\n";
    fs::permissions(stub, fs::perms::owner_all);
    LocalPushConfig config;
    config.locate.probe_candidates = {stub.string()};
    config.locate.download.base = "http://127.0.0.1:1/";  // never the real one
    return local_push_start({"rtmp://live.example/app/sk_live_9f8e7d6c", width, height, fps}, config);
  }

  std::string args_given() const {
    std::ifstream in(dir_ / "args");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
};

// What an ffmpeg older than 5.1 does with the newer name of the option.
constexpr const char* kRefusesFpsMode =
    "for a in \"$@\"; do if [ \"$a\" = -fps_mode ]; then\n"
    "  echo \"Unrecognized option 'fps_mode'.\" >&2\n"
    "  echo 'Error splitting the argument list: Option not found' >&2; exit 1\n"
    "fi; done\n"
    "exec sleep 30";

TEST_F(LocalPushStub, FfmpegBefore51GetsTheOptionItKnows) {
  auto port = start_with(
      "ffmpeg version 4.4.2-0ubuntu0.22.04.1 Copyright (c) 2000-2021 the FFmpeg developers", kRefusesFpsMode);
  ASSERT_TRUE(port) << port.error();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(local_push_status(), "running");
  const std::string args = args_given();
  EXPECT_NE(args.find("\n-vsync\ncfr\n"), std::string::npos) << args;
  EXPECT_EQ(args.find("fps_mode"), std::string::npos) << args;
}

// A picture of no size or a rate of zero is refused before ffmpeg runs:
// ffmpeg would wait for pictures that never come and the push never end.
TEST_F(LocalPushStub, ZeroSizeOrRateIsRefusedAndStartsNothing) {
  const uint32_t cases[][3] = {{0, kHeight, kFps}, {kWidth, 0, kFps}, {kWidth, kHeight, 0}, {0, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c[0]) + "x" + std::to_string(c[1]) + "@" + std::to_string(c[2]));
    auto port = start_with("ffmpeg version 6.1.1 Copyright", "exec sleep 30", c[0], c[1], c[2]);
    ASSERT_FALSE(port) << port.value();
    EXPECT_EQ(port.error(), "推流参数无效：画面宽、高和帧率都须大于 0");
    EXPECT_EQ(local_push_status(), "idle");
    EXPECT_EQ(args_given(), "") << "ffmpeg was started";
  }
}

// When ffmpeg ends on its own, the status carries its last words, with the
// stream key of the target masked wherever ffmpeg repeats it.
TEST_F(LocalPushStub, ExitedStatusCarriesFfmpegsReasonWithoutSecrets) {
  struct Case {
    const char* name;
    const char* version_line;
    std::string body;
    std::string reason;
  };
  const Case cases[] = {
      {"a git build that is older than it looks", "ffmpeg version N-104321-g0a1b2c3d Copyright",
       kRefusesFpsMode,
       "exited(1)：Unrecognized option 'fps_mode'. Error splitting the argument list: Option not found"},
      {"a refused target", "ffmpeg version 6.1.1 Copyright",
       "for i in $(seq 1 200); do echo \"[h264 @ 0x55d0] noise line $i\" >&2; done\n"
       "echo '[tcp @ 0x55d0c1] Connection to tcp://live.example:1935 failed: Connection refused' >&2\n"
       "echo \"[rtmp @ 0x55d0c2] Cannot open connection tcp://live.example:1935?token=tk_abc\" >&2\n"
       "printf 'rtmp://live.example/app/sk_live_9f8e7d6c: Connection refused\\n' >&2\n"
       "exit 146",
       "exited(146)：Connection to tcp://live.example:1935 failed: Connection refused "
       "Cannot open connection tcp://live.example:1935?token=*** "
       "rtmp://live.example/app/***: Connection refused"},
      {"nothing said", "ffmpeg version 6.1.1 Copyright", "exit 1", "exited(1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto port = start_with(c.version_line, c.body);
    ASSERT_TRUE(port) << port.error();
    const std::string status = wait_status_change("running", 5s);
    EXPECT_EQ(status, c.reason);
    EXPECT_EQ(status.find("sk_live"), std::string::npos);
    local_push_teardown();
  }
}

}  // namespace
}  // namespace kavelt
