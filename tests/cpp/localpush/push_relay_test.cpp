#include "push_relay.h"

#include <gtest/gtest.h>

#include "relay_harness.h"
#include "ws_test_frames.h"

#include <atomic>

namespace kavelt::localpush {
namespace {

using namespace std::chrono_literals;
using test::client_frame;
using test::close_payload;
using test::read_some;
using test::read_to_eof;
using test::RelayHarness;
using test::send_all;

using test::parse_blocks;
using test::TimedBlock;

std::string picture(uint64_t time_us, const std::string& payload) {
  return client_frame(0x82, test::timed_message(0, time_us, payload));
}
std::string sound(uint64_t time_us, const std::string& payload) {
  return client_frame(0x82, test::timed_message(1, time_us, payload));
}

TEST(PushRelay, ForwardsTimedPicturesAndSoundAndIgnoresTheRest) {
  RelayHarness h;
  auto page = h.open_page();
  ASSERT_TRUE(page);
  const std::string a(h.picture_bytes(), 'A'), b(h.picture_bytes(), 'B');
  const std::string b_message = test::timed_message(0, 133333, b);
  std::string wire = picture(66666, a) + client_frame(0x82, test::timed_message(7, 1, "other")) +
                     client_frame(0x82, "") + client_frame(0x81, "text") + picture(70000, "short") +
                     sound(0, "L1R1") + sound(1, "odd") + client_frame(0x82, std::string(5, '\1')) +
                     client_frame(0x89, "ping") + client_frame(0x8A, "pong") + sound(0, "") +
                     sound(42666, "L2R2") +
                     // a fragmented picture
                     client_frame(0x02, b_message.substr(0, 10)) + client_frame(0x80, b_message.substr(10));
  ASSERT_TRUE(send_all(page.get(), wire));

  ASSERT_TRUE(h.read_header());
  const size_t head = test::kBlockHeadBytes;
  const std::string got = read_some(h.pipe_read.get(), 4 * head + 2 * a.size() + 8, 2s);
  const std::vector<TimedBlock> expected = {
      {1, 66666, a}, {2, 0, "L1R1"}, {2, 42666, "L2R2"}, {1, 133333, b}};
  EXPECT_EQ(parse_blocks(got), expected);
  EXPECT_EQ(read_some(page.get(), 6, 2s), std::string("\x8a\x04ping", 6));

  // The page's Close: it gets the reply, then the relay lets go of everything.
  ASSERT_TRUE(send_all(page.get(), client_frame(0x88, close_payload(1000, "bye")) + picture(1, a)));
  std::string tail;
  EXPECT_TRUE(read_to_eof(page.get(), tail, 2s));
  EXPECT_EQ(tail, client_frame(0x88, close_payload(1000, "bye"), false));
  std::string rest;
  EXPECT_TRUE(read_to_eof(h.pipe_read.get(), rest, 2s));
  EXPECT_EQ(rest, "");  // nothing after the Close was forwarded
  EXPECT_FALSE(test::connect_to(h.ws_port)) << "the listener is closed once the relay ends";
}

// A change to the picture: x, y, width, height, then the rectangle's I420.
std::string change(uint64_t time_us, uint16_t x, uint16_t y, uint16_t w, uint16_t h,
                   const std::string& pixels) {
  std::string rect;
  for (uint16_t v : {x, y, w, h}) rect += {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
  return client_frame(0x82, test::timed_message(2, time_us, rect + pixels));
}

// Unchanged pictures and small changes travel as changes; ffmpeg still gets
// every picture whole, at its time. Pictures still queued when a change
// comes keep what they showed: one picture is more than ffmpeg's pipe holds.
TEST(PushRelay, ChangesGoToFfmpegAsTheWholeChangedPicture) {
  constexpr size_t kW = 640, kH = 360;
  RelayHarness h({}, "kavelt://app", kW, kH);
  auto page = h.open_page();
  ASSERT_TRUE(page);
  const std::string a(h.picture_bytes(), 'A');
  // 4 x 2 at (2, 2): luma rows 2 and 3 from column 2; chroma row 1, columns 1 and 2.
  std::string changed = a;
  for (size_t row : {2, 3}) changed.replace(row * kW + 2, 4, "yyyy");
  changed.replace(kW * kH + kW / 2 + 1, 2, "uu");
  changed.replace(kW * kH + (kW / 2) * (kH / 2) + kW / 2 + 1, 2, "vv");
  // Ignored: before any whole picture, odd, outside, not followed by exactly its pixels.
  std::string wire = change(1, 0, 0, 0, 0, "");
  for (const std::string& bad :
       {change(2, 1, 2, 4, 2, std::string(12, 'x')), change(2, 2, 2, 3, 2, std::string(10, 'x')),
        change(2, kW - 2, 0, 4, 2, std::string(12, 'x')), change(2, 2, 2, 4, 2, std::string(11, 'x')),
        change(2, 0, 0, 0, 0, "x")})
    wire += picture(10, a) + bad;
  wire += change(20, 0, 0, 0, 0, "") + change(30, 2, 2, 4, 2, "yyyyyyyyuuvv") + change(40, 0, 0, 0, 0, "") +
          client_frame(0x88, "");
  ASSERT_TRUE(send_all(page.get(), wire));

  ASSERT_TRUE(h.read_header());
  std::string got;
  EXPECT_TRUE(read_to_eof(h.pipe_read.get(), got, 5s));
  std::vector<TimedBlock> expected(5, {1, 10, a});
  expected.push_back({1, 20, a});
  expected.push_back({1, 30, changed});
  expected.push_back({1, 40, changed});
  const auto blocks = parse_blocks(got);
  ASSERT_EQ(blocks.size(), expected.size());
  for (size_t i = 0; i < blocks.size(); ++i) EXPECT_TRUE(blocks[i] == expected[i]) << "picture " << i;
}

// ffmpeg that reads nothing for a while (its target answers late, or it
// stalls): the relay stops taking the page's messages instead of dropping
// any, and once ffmpeg reads again every picture and every sound block
// arrives, in order and with its own time.
TEST(PushRelay, FfmpegNotReadingHoldsThePageBackAndLosesNothing) {
  RelayLimits limits;
  limits.queue_bytes = 1u << 20;
  RelayHarness h(limits, "kavelt://app", 640, 360);
  auto page = h.open_page();
  ASSERT_TRUE(page);
  constexpr int kPictures = 60;  // 20 MB: more than the queue and both sockets hold
  std::string wire;
  std::vector<TimedBlock> sent;
  for (int i = 0; i < kPictures; ++i) {
    const std::string payload(h.picture_bytes(), static_cast<char>('a' + i % 26));
    wire += picture(i * 66667u, payload) + sound(i * 66667u, std::string(12800, static_cast<char>(i)));
    sent.push_back({1, i * 66667u, payload});
    sent.push_back({2, i * 66667u, std::string(12800, static_cast<char>(i))});
  }
  std::atomic<bool> all_sent = false;
  std::thread sender([&] {
    send_all(page.get(), wire + client_frame(0x88, ""));
    all_sent = true;
  });
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(all_sent) << "the page is held back while ffmpeg reads nothing";

  ASSERT_TRUE(h.read_header());
  std::string got;
  EXPECT_TRUE(read_to_eof(h.pipe_read.get(), got, 10s));
  sender.join();
  const auto blocks = parse_blocks(got);
  EXPECT_EQ(blocks.size(), sent.size());
  EXPECT_TRUE(blocks == sent) << "every block arrives whole, in order, with its time";
}

// A page that pings and never reads its pongs: the relay stops reading it
// until the replies it owes have gone out, so the pongs cannot pile up.
TEST(PushRelay, PingFloodIsHeldByThePagesOwnConnection) {
  RelayHarness h;
  auto page = h.open_page();
  ASSERT_TRUE(page);
  int small = 4096;
  ::setsockopt(page.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string pings;
  for (int i = 0; i < 4096; ++i) pings += client_frame(0x89, "ping!");  // 48 KiB
  size_t sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (sent < (256u << 20) && std::chrono::steady_clock::now() < deadline) {
    const ssize_t n = ::send(page.get(), pings.data(), pings.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      pings = pings.substr(static_cast<size_t>(n)) + pings.substr(0, static_cast<size_t>(n));
    } else {
      pollfd p{page.get(), POLLOUT, 0};
      if (::poll(&p, 1, 300) == 0) break;  // the relay has stopped reading
    }
  }
  EXPECT_LT(sent, 32u << 20) << "the relay went on reading pings whose pongs nobody took";
  // Reading the pongs lets the relay go on.
  const std::string pongs = read_some(page.get(), 1 << 20, 500ms);
  EXPECT_EQ(pongs.substr(0, 7), std::string("\x8a\x05ping!", 7));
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

// ffmpeg that ends while the page sends nothing: the relay must not hold
// the session's ports until the next stop.
TEST(PushRelay, FfmpegGoneWhileThePageIsQuietEndsTheRelay) {
  RelayHarness h;
  auto page = h.open_page();
  ASSERT_TRUE(page);
  ASSERT_TRUE(h.read_header());
  h.pipe_read.reset();  // ffmpeg exits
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
  const std::string last(h.picture_bytes(), 'L');
  ASSERT_TRUE(send_all(page.get(), picture(5, last)));
  ::shutdown(page.get(), SHUT_WR);
  ASSERT_TRUE(h.read_header());
  std::string got, piped;
  EXPECT_TRUE(read_to_eof(h.pipe_read.get(), piped, 2s));
  EXPECT_EQ(parse_blocks(piped), (std::vector<TimedBlock>{{1, 5, last}}))
      << "a picture already received still reaches ffmpeg";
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
