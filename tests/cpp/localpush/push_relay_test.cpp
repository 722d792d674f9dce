#include "push_relay.h"

#include <gtest/gtest.h>

#include "relay_harness.h"
#include "ws_test_frames.h"

namespace kavelt::localpush {
namespace {

using namespace std::chrono_literals;
using test::client_frame;
using test::close_payload;
using test::read_some;
using test::read_to_eof;
using test::RelayHarness;
using test::send_all;

std::string video(const std::string& payload) { return client_frame(0x82, std::string(1, '\0') + payload); }
std::string audio(const std::string& payload) { return client_frame(0x82, std::string(1, '\1') + payload); }

TEST(PushRelay, ForwardsVideoAndAudioAndIgnoresTheRest) {
  RelayHarness h;
  auto page = h.open_page();
  ASSERT_TRUE(page);
  const std::string frame_a(300000, 'A'), frame_b(1000, 'B');
  std::string wire = video(frame_a) + client_frame(0x82, std::string("\x02other", 6)) +
                     client_frame(0x82, "") + client_frame(0x81, "text") + video("") + audio("L1R1") +
                     client_frame(0x89, "ping") + client_frame(0x8A, "pong") + audio("") + audio("L2R2") +
                     // a fragmented video message
                     client_frame(0x02, std::string(1, '\0') + frame_b.substr(0, 10)) +
                     client_frame(0x80, frame_b.substr(10));
  ASSERT_TRUE(send_all(page.get(), wire));

  auto audio_conn = h.accept_audio(2s);
  ASSERT_TRUE(audio_conn);
  EXPECT_EQ(read_some(audio_conn.get(), 8, 2s), "L1R1L2R2");
  EXPECT_EQ(read_some(h.pipe_read.get(), frame_a.size() + frame_b.size(), 2s), frame_a + frame_b);
  EXPECT_EQ(read_some(page.get(), 6, 2s), std::string("\x8a\x04ping", 6));

  // The page's Close: it gets the reply, then the relay lets go of everything.
  ASSERT_TRUE(send_all(page.get(), client_frame(0x88, close_payload(1000, "bye")) + video("after close")));
  std::string tail;
  EXPECT_TRUE(read_to_eof(page.get(), tail, 2s));
  EXPECT_EQ(tail, client_frame(0x88, close_payload(1000, "bye"), false));
  std::string rest;
  EXPECT_TRUE(read_to_eof(h.pipe_read.get(), rest, 2s));
  EXPECT_EQ(rest, "");  // nothing after the Close was forwarded
  EXPECT_TRUE(read_to_eof(audio_conn.get(), rest, 2s));
  EXPECT_FALSE(test::connect_to(h.ws_port)) << "the listener is closed once the relay ends";
}

TEST(PushRelay, AudioBeforeFfmpegListensWaitsForIt) {
  RelayHarness h(/*audio_listening=*/false);
  auto page = h.open_page();
  ASSERT_TRUE(page);
  ASSERT_TRUE(send_all(page.get(), audio("early") + video("v1")));
  EXPECT_EQ(read_some(h.pipe_read.get(), 2, 2s), "v1");  // the early audio was handled by then
  std::this_thread::sleep_for(100ms);                    // several refused connects
  h.listen_for_audio();
  auto conn = h.accept_audio(2s);
  ASSERT_TRUE(conn) << "the relay keeps trying while audio waits";
  ASSERT_TRUE(send_all(page.get(), audio("late") + audio("r")));
  EXPECT_EQ(read_some(conn.get(), 10, 2s), "earlylater") << "nothing lost, nothing reordered";
}

// The relay must not stall audio behind video that ffmpeg is not reading:
// ffmpeg waits for audio before it reads more than the pipe's first bytes.
TEST(PushRelay, AudioIsNotHeldBehindVideoThatFfmpegDoesNotRead) {
  RelayHarness h;
  auto page = h.open_page();
  ASSERT_TRUE(page);
  const std::string frame(320 * 180 * 4, 'V');
  std::string wire;
  for (int i = 0; i < 6; ++i) wire += video(frame);
  wire += audio("PCM!");
  ASSERT_TRUE(send_all(page.get(), wire));
  auto conn = h.accept_audio(2s);
  ASSERT_TRUE(conn);
  EXPECT_EQ(read_some(conn.get(), 4, 2s), "PCM!");
  std::string got = read_some(h.pipe_read.get(), 6 * frame.size(), 3s);
  EXPECT_EQ(got.size(), 6 * frame.size());
}

TEST(PushRelay, FullVideoQueueDropsWholeFramesOnly) {
  RelayLimits limits;
  limits.video_queue_bytes = 3 * 100000;
  RelayHarness h(true, limits);
  auto page = h.open_page();
  ASSERT_TRUE(page);
  std::string wire;
  for (char c = 'a'; c < 'a' + 12; ++c) wire += video(std::string(100000, c));
  ASSERT_TRUE(send_all(page.get(), wire + client_frame(0x88, "")));
  std::string got;
  ASSERT_TRUE(read_to_eof(h.pipe_read.get(), got, 3s));
  ASSERT_EQ(got.size() % 100000, 0u);
  ASSERT_GE(got.size(), 3 * 100000u);
  for (size_t f = 0; f < got.size(); f += 100000)
    EXPECT_EQ(got.find_first_not_of(got[f], f), f + 100000 == got.size() ? std::string::npos : f + 100000);
  EXPECT_EQ(got.substr(got.size() - 100000), std::string(100000, 'a' + 11)) << "the newest frame survives";
}

TEST(PushRelay, StopBeforeAnyPageEndsTheRelayAndClosesEverything) {
  RelayHarness h;
  const auto t0 = std::chrono::steady_clock::now();
  h.stop->set();
  std::string rest;
  EXPECT_TRUE(read_to_eof(h.pipe_read.get(), rest, 1s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms) << "woken at once, not at a polling interval";
  h.thread.join();
  EXPECT_FALSE(test::connect_to(h.ws_port));
}

TEST(PushRelay, RelayEndingOnItsOwnSendsACloseWithoutStatus) {
  struct Case {
    const char* name;
    std::string wire;  // what the page sends after the handshake; empty: the session stops
  };
  const Case cases[] = {
      {"stop", ""},
      {"unmasked frame", client_frame(0x82, "x", false)},
      {"close with a 1-byte payload", client_frame(0x88, "x")},
      {"frame over 16 MiB", test::client_frame_header(0x82, (16u << 20) + 1)},
  };
  for (const Case& k : cases) {
    RelayHarness h;
    auto page = h.open_page();
    ASSERT_TRUE(page) << k.name;
    if (k.wire.empty())
      h.stop->set();
    else
      ASSERT_TRUE(send_all(page.get(), k.wire));
    std::string got;
    EXPECT_TRUE(read_to_eof(page.get(), got, 2s)) << k.name;
    EXPECT_EQ(got, std::string("\x88\x00", 2)) << k.name;
    std::string rest;
    EXPECT_TRUE(read_to_eof(h.pipe_read.get(), rest, 2s)) << k.name;
  }
}

// ffmpeg that ends before it ever listens for audio: the relay must not go
// on holding audio for it (and the session's ports) until the next stop.
TEST(PushRelay, FfmpegGoneWhileAudioWaitsEndsTheRelay) {
  RelayHarness h(/*audio_listening=*/false);
  auto page = h.open_page();
  ASSERT_TRUE(page);
  ASSERT_TRUE(send_all(page.get(), audio("pcm")));
  std::this_thread::sleep_for(60ms);  // a few refused connects
  h.pipe_read.reset();                // ffmpeg exits
  std::string got;
  EXPECT_TRUE(read_to_eof(page.get(), got, 2s));
  EXPECT_EQ(got, std::string("\x88\x00", 2));
  h.thread.join();
  EXPECT_FALSE(test::connect_to(h.ws_port));
}

TEST(PushRelay, PageThatJustDisconnectsGetsNothing) {
  RelayHarness h;
  auto page = h.open_page();
  ASSERT_TRUE(page);
  ASSERT_TRUE(send_all(page.get(), video("last")));
  ::shutdown(page.get(), SHUT_WR);
  std::string got, piped;
  EXPECT_TRUE(read_to_eof(h.pipe_read.get(), piped, 2s));
  EXPECT_EQ(piped, "last") << "video already received still reaches ffmpeg";
  EXPECT_TRUE(read_to_eof(page.get(), got, 2s));
  EXPECT_EQ(got, "");
}

TEST(PushRelay, RefusedHandshakeGetsNoAnswerAndEndsTheRelay) {
  for (const std::string& request : {std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n"),
                                     test::kUpgradeRequest.substr(0, test::kUpgradeRequest.size() - 2) +
                                         "Origin: http://evil.example\r\n\r\n"}) {
    RelayHarness h;
    auto c = test::connect_to(h.ws_port);
    ASSERT_TRUE(c);
    ASSERT_TRUE(send_all(c.get(), request));
    std::string got;
    EXPECT_TRUE(read_to_eof(c.get(), got, 2s));
    EXPECT_EQ(got, "");
    std::string rest;
    EXPECT_TRUE(read_to_eof(h.pipe_read.get(), rest, 2s));
    EXPECT_FALSE(test::connect_to(h.ws_port)) << "no second attempt";
  }
}

TEST(PushRelay, SecondClientIsNeverAnswered) {
  RelayHarness h;
  auto page = h.open_page();
  ASSERT_TRUE(page);
  auto second = test::connect_to(h.ws_port);
  ASSERT_TRUE(second);
  ASSERT_TRUE(send_all(second.get(), test::kUpgradeRequest));
  EXPECT_EQ(read_some(second.get(), 1, 300ms), "");
  ASSERT_TRUE(send_all(page.get(), client_frame(0x88, "")));
  std::string got;
  EXPECT_TRUE(read_to_eof(second.get(), got, 2s)) << "dropped when the relay ends";
  EXPECT_EQ(got, "");
}

}  // namespace
}  // namespace kavelt::localpush
