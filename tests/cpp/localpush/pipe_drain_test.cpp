#include "pipe_drain.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace kavelt::localpush {
namespace {

using namespace std::chrono_literals;

// ffmpeg writing far more than a pipe holds must never block, and the drain
// ends by itself once ffmpeg's end of the pipe is closed.
TEST(PipeDrain, TakesEverythingAndEndsWithTheWriter) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd write_end(fds[1]);
  ASSERT_EQ(::fcntl(write_end.get(), F_SETFL, O_NONBLOCK), 0);
  std::promise<void> ended;
  auto done = ended.get_future();
  std::thread([read_end = UniqueFd(fds[0]), ended = std::move(ended)]() mutable {
    pipe_drain_thread_main(std::move(read_end));
    ended.set_value();
  }).detach();

  const std::string burst(1 << 20, 'e');  // 16 times the default pipe size
  size_t written = 0;
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (written < burst.size() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{write_end.get(), POLLOUT, 0};
    ::poll(&p, 1, 100);
    const ssize_t n = ::write(write_end.get(), burst.data() + written, burst.size() - written);
    if (n > 0) written += static_cast<size_t>(n);
  }
  EXPECT_EQ(written, burst.size()) << "the writer stalled";
  EXPECT_EQ(done.wait_for(0ms), std::future_status::timeout) << "the drain goes on while the writer lives";
  write_end.reset();
  EXPECT_EQ(done.wait_for(2s), std::future_status::ready);
}

// Only whole lines of what is kept are told: a line whose start was dropped
// could hold a stream key without the URL that marks it as one.
TEST(ErrorTail, TellsTheLastWholeLinesWithinItsBound) {
  struct Case {
    size_t keep;
    std::vector<std::string> chunks;
    std::string reason;
  };
  const Case cases[] = {
      {64, {"one\n", "two\r\n  three  \n\n", "four"}, "two three four"},
      {64, {"rtmp://h/app/sk_9f8e7d6c5b4a39281716151413121110", "0f0e0d0c\nsecond line\n"}, "second line"},
      {64, {"rtmp://h/app/sk_9f8e7d6c\n"}, "rtmp://h/app/***"},
      {4096, {std::string(600, 'x') + "\n"}, std::string(400, 'x') + "…"},
      {4096, {"比分" + std::string(398, 'y')}, "比分" + std::string(394, 'y') + "…"},
      {4096, {}, ""},
      // The component and its address say nothing to the user; brackets
      // that are not such a lead stay.
      {4096,
       {"[tcp @ 0x5613b00a5a40] Connection to tcp://h:1935 failed: Connection refused\n",
        "[in#0/matroska @ 0x55d0] [rtmp @ 0x55d1]  Server error\n", "[flv] [x @ 0xzz] kept as it is\n"},
       "Connection to tcp://h:1935 failed: Connection refused Server error [flv] [x @ 0xzz] kept as it is"},
      {4096, {"[tcp @ 0x1]\n"}, ""},
  };
  for (const Case& c : cases) {
    ErrorTail tail(c.keep);
    for (const auto& chunk : c.chunks) tail.append(chunk);
    tail.end();
    EXPECT_EQ(tail.reason(), c.reason);
  }
}

TEST(ErrorTail, ReasonWaitsForTheLastWordsOnlyUntilThePipeEnds) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd write_end(fds[1]);
  auto tail = std::make_shared<ErrorTail>();
  std::thread drain(pipe_drain_thread_main, UniqueFd(fds[0]), tail);
  ASSERT_EQ(::write(write_end.get(), "Conversion failed!\n", 19), 19);
  write_end.reset();
  EXPECT_EQ(tail->reason(5s), "Conversion failed!");
  drain.join();
}

}  // namespace
}  // namespace kavelt::localpush
