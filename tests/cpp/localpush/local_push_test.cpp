// Push sessions end to end with the real ffmpeg: the start, the relay into
// ffmpeg, a local RTMP or SRT listener as the target, the status and stop.
#include "local_push.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform_process.h"
#include "relay_harness.h"
#include "ws_test_frames.h"

namespace kavelt {
namespace {

using namespace std::chrono_literals;
namespace lp = localpush;
namespace fs = std::filesystem;

constexpr uint32_t kWidth = 320, kHeight = 180, kFps = 15;
constexpr size_t kAudioChunk = 4096 * 4;  // 4096 stereo s16 sample frames, as the page sends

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

std::string video_message(int index) {
  std::string m(1 + kWidth * kHeight * 4, '\0');
  for (size_t i = 1; i < m.size(); i += 4) {
    m[i] = static_cast<char>(index * 8);
    m[i + 1] = static_cast<char>(255 - index * 8);
    m[i + 2] = static_cast<char>(i / 977);
    m[i + 3] = static_cast<char>(255);
  }
  return lp::test::client_frame(0x82, m);
}

std::string audio_message(bool silent) {
  std::string m(1 + kAudioChunk, '\0');
  m[0] = 1;
  if (!silent)
    for (size_t i = 1; i < m.size(); i += 2) m[i + 1] = static_cast<char>((i / 64) % 2 ? 0x20 : 0xE0);
  return lp::test::client_frame(0x82, m);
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

  // The page's part: `lead_frames` video frames first, then after `audio_delay`
  // audio and video interleaved for two seconds, then the page's Close.
  // `paced` sends in real time, as the page does; unpaced is faster.
  void push_two_seconds(uint16_t ws_port, int lead_frames, std::chrono::milliseconds audio_delay, bool silent,
                        bool paced) {
    auto page = lp::test::connect_to(ws_port);
    ASSERT_TRUE(page);
    ASSERT_TRUE(lp::test::send_all(page.get(), lp::test::kUpgradeRequest));
    ASSERT_EQ(lp::test::read_some(page.get(), 129, 2s).size(), 129u);
    const int frames = 2 * kFps;
    const int chunks = (2 * 48000 + 4095) / 4096;
    int sent_chunks = 0;
    for (int f = 0; f < lead_frames; ++f) ASSERT_TRUE(lp::test::send_all(page.get(), video_message(f)));
    std::this_thread::sleep_for(audio_delay);
    for (int f = lead_frames; f < frames || sent_chunks < chunks; ++f) {
      if (f < frames) {
        ASSERT_TRUE(lp::test::send_all(page.get(), video_message(f)));
      }
      if (paced) std::this_thread::sleep_for(std::chrono::milliseconds(1000 / kFps));
      // Audio keeps pace with the video sent so far.
      while (sent_chunks < chunks && sent_chunks * 4096 < (f + 1) * 48000 / static_cast<int>(kFps)) {
        ASSERT_TRUE(lp::test::send_all(page.get(), audio_message(silent)));
        ++sent_chunks;
      }
    }
    ASSERT_TRUE(lp::test::send_all(page.get(), lp::test::client_frame(0x88, "")));
    std::string tail;
    EXPECT_TRUE(lp::test::read_to_eof(page.get(), tail, 5s));
  }

  void expect_stream(const fs::path& file) {
    const std::string probe = capture(
        "ffprobe -v error -show_entries stream=codec_name,pix_fmt,width,height,sample_rate "
        "-show_entries format=duration -of default=nw=1 '" +
        file.string() + "'");
    EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;
    EXPECT_NE(probe.find("pix_fmt=yuv420p"), std::string::npos) << probe;
    EXPECT_NE(probe.find("width=320\nheight=180"), std::string::npos) << probe;
    EXPECT_NE(probe.find("codec_name=aac"), std::string::npos) << probe;
    EXPECT_NE(probe.find("sample_rate=48000"), std::string::npos) << probe;
    const auto at = probe.find("duration=");
    ASSERT_NE(at, std::string::npos) << probe;
    const double duration = std::atof(probe.c_str() + at + 9);
    EXPECT_NEAR(duration, 2.0, 0.25) << probe;
  }

  // The whole push to an ingest; ffmpeg ends by itself once the page closed.
  void push_and_check(const std::string& scheme, int lead_frames, std::chrono::milliseconds audio_delay,
                      bool silent) {
    const bool srt = scheme == "srt";
    const uint16_t port = free_port();
    const fs::path out = dir_ / (srt ? "out.ts" : "out.flv");
    const std::string ingest_url = srt ? "srt://127.0.0.1:" + std::to_string(port) + "?mode=listener"
                                       : "rtmp://127.0.0.1:" + std::to_string(port) + "/live/x";
    const std::string target = srt ? "srt://127.0.0.1:" + std::to_string(port) : ingest_url;
    auto ingest = start_ingest(ingest_url, out, port, srt);

    auto port_or = local_push_start({target, kWidth, kHeight, kFps});
    ASSERT_TRUE(port_or) << port_or.error();
    EXPECT_EQ(local_push_status(), "running");
    // SRT in live mode drops what is still in flight when the caller
    // closes, so an unpaced push would lose its tail there.
    push_two_seconds(port_or.value(), lead_frames, audio_delay, silent, /*paced=*/srt);

    EXPECT_EQ(wait_status_change("running", 8s), "exited(0)");
    EXPECT_EQ(local_push_status(), "exited(0)") << "the answer holds until a stop";
    local_push_teardown();
    EXPECT_EQ(local_push_status(), "idle");
    ingest.child.terminate_and_wait(3s);
    expect_stream(out);
  }

  fs::path dir_;
};

TEST_F(LocalPushFfmpeg, RtmpPushCarriesVideoAndAudio) { push_and_check("rtmp", 0, 0ms, false); }

// ffmpeg reads the start of its video, then waits for audio: the relay must
// keep taking messages while ffmpeg does not read its video pipe.
TEST_F(LocalPushFfmpeg, VideoFirstAndAudioLateDoesNotDeadlock) { push_and_check("rtmp", 6, 70ms, false); }

TEST_F(LocalPushFfmpeg, SilenceOnlyStillMakesAStream) { push_and_check("rtmp", 0, 0ms, true); }

TEST_F(LocalPushFfmpeg, SrtPushUsesMpegTs) {
  if (capture("ffmpeg -hide_banner -protocols 2>/dev/null").find("\n  srt\n") == std::string::npos)
    GTEST_SKIP() << "this ffmpeg has no srt protocol";
  push_and_check("srt", 0, 0ms, false);
}

TEST_F(LocalPushFfmpeg, StopEndsARunningSessionAndItsRelay) {
  // No ingest: ffmpeg waits for its inputs and keeps running until stopped.
  auto port = local_push_start({"rtmp://127.0.0.1:1/live/x", kWidth, kHeight, kFps});
  ASSERT_TRUE(port) << port.error();
  auto page = lp::test::connect_to(port.value());
  ASSERT_TRUE(lp::test::send_all(page.get(), lp::test::kUpgradeRequest));
  ASSERT_EQ(lp::test::read_some(page.get(), 129, 2s).size(), 129u);
  ASSERT_TRUE(lp::test::send_all(page.get(), video_message(0)));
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

TEST_F(LocalPushFfmpeg, FfmpegGetsItsArgumentsAndTwoDistinctPorts) {
  for (int i = 0; i < 5; ++i) {
    auto port = local_push_start({"RTMP://127.0.0.1:1/live/x y", kWidth, kHeight, kFps});
    ASSERT_TRUE(port) << port.error();
    const auto argv = child_ffmpeg_argv();
    ASSERT_EQ(argv.size(), 43u);
    EXPECT_EQ(argv.back(), "rtmp://127.0.0.1:1/live/x y") << "one argument, scheme in lower case";
    EXPECT_EQ(argv[9], "320x180");
    const std::string audio_input = argv[21];
    ASSERT_EQ(audio_input.rfind("tcp://127.0.0.1:", 0), 0u) << audio_input;
    const int audio_port = std::atoi(audio_input.c_str() + 16);
    EXPECT_NE(audio_port, port.value());
    EXPECT_GT(audio_port, 0);
  }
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

TEST_F(LocalPushFfmpeg, FfmpegRefusingItsArgumentsIsReportedAsExited) {
  auto port = local_push_start({"rtmp://127.0.0.1:1/x", 0, 0, kFps});
  ASSERT_TRUE(port);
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

}  // namespace
}  // namespace kavelt
