/*
 * Runs real children, mostly small `/bin/sh` scripts, and checks how they start, report, end and
 * get cleaned up. `process_spawn` gives either an error text or the child together with the
 * parent's ends of its pipes, and each test then watches the child through its exit status, its
 * stderr or `/proc`. Waits are bounded and elapsed times are compared with limits, so a hang
 * mostly shows up as a failed expectation.
 */
#include "platform_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "relay_harness.h"

namespace kavelt::localpush {
namespace {

using namespace std::chrono_literals;

// Stdout is discarded in every case, so a script that has something to report must write it to
// stderr and ask for `kPipe` there.
ProcessSpec shell(const std::string& script, StreamMode in = StreamMode::kNull,
                  StreamMode err = StreamMode::kNull) {
  return {"/bin/sh", {"-c", script}, in, StreamMode::kNull, err};
}

// Polls for about 2 s (400 rounds of 5 ms). The outer result of `exit_status` tells whether the
// query worked, the inner one is empty while the child runs; a failed query is retried like a
// running child, so both end as nullopt.
std::optional<int> wait_for_exit(ChildProcess& child) {
  for (int i = 0; i < 400; ++i) {
    auto s = child.exit_status();
    if (s && s.value()) return s.value();
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

TEST(PlatformProcess, StatusLeavesTheChildUnreapedSoQueriesAgree) {
  auto p = process_spawn(shell("exit 3"));
  ASSERT_TRUE(p) << p.error();
  ChildProcess& child = p.value().child;
  EXPECT_EQ(wait_for_exit(child), 3);
  // A query that reaped the child would leave the second round, and the `wait` below, with no
  // status to collect.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(child.exit_status().value(), 3);
  EXPECT_EQ(child.wait(), 3);
}

TEST(PlatformProcess, RunningChildIsTerminatedAndReaped) {
  auto p = process_spawn(shell("sleep 30"));
  ASSERT_TRUE(p);
  ChildProcess& child = p.value().child;
  EXPECT_FALSE(child.exit_status().value().has_value());
  const auto t0 = std::chrono::steady_clock::now();
  child.terminate_and_wait(2s);
  // Well under the 2 s grace: the call must return when the child ends, not sleep the grace out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_FALSE(child.exit_status()) << "reaped: nothing left to query";
}

TEST(PlatformProcess, ChildIgnoringTermIsKilledAfterTheGrace) {
  auto p =
      process_spawn(shell("trap '' TERM; echo ready >&2; sleep 30", StreamMode::kNull, StreamMode::kPipe));
  ASSERT_TRUE(p);
  // The trap has to be in place before SIGTERM is sent; otherwise the shell would die at once and
  // the lower time bound below would fail.
  ASSERT_EQ(test::read_some(p.value().stderr_read.get(), 6, 2s), "ready\n");
  const auto t0 = std::chrono::steady_clock::now();
  p.value().child.terminate_and_wait(300ms);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
}

TEST(PlatformProcess, OnlyTheStandardStreamsAreInherited) {
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);  // deliberately without O_CLOEXEC
  // `$$` is the shell's own pid, so the script looks in its own descriptor table. The final
  // "checked" proves that it ran to the end, since silence alone would also fit a script that
  // never started.
  const std::string script = "for n in " + std::to_string(leaky[0]) + " " + std::to_string(leaky[1]) +
                             "; do [ -e /proc/$$/fd/$n ] && echo leaked $n >&2; done; echo checked >&2";
  // Both descriptors must still be open here, or there would be nothing to inherit.
  auto p = process_spawn(shell(script, StreamMode::kNull, StreamMode::kPipe));
  ::close(leaky[0]);
  ::close(leaky[1]);
  ASSERT_TRUE(p);
  std::string listed;
  EXPECT_TRUE(test::read_to_eof(p.value().stderr_read.get(), listed, 2s));
  EXPECT_EQ(listed, "checked\n");
}

// The relay ignores SIGPIPE and a worker thread may block signals; ffmpeg
// must still start with the defaults, or a stop's SIGTERM would not reach it.
TEST(PlatformProcess, ChildStartsWithDefaultSignals) {
  ignore_sigpipe_once();
  std::string status;
  // The signal mask belongs to a thread, so blocking SIGTERM in a short-lived one leaves the test
  // runner's own mask alone. A failed ASSERT leaves only the lambda; `status` then stays empty and
  // the checks after the join fail.
  std::thread([&] {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    auto p = process_spawn({"sleep", {"5"}, StreamMode::kNull, StreamMode::kNull, StreamMode::kNull});
    ASSERT_TRUE(p) << p.error();
    // posix_spawn returns once the child has exec'd: its status is sleep's.
    std::ifstream in("/proc/" + std::to_string(p.value().child.pid()) + "/status");
    status.assign(std::istreambuf_iterator<char>(in), {});
  }).join();
  EXPECT_NE(status.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status;
  const auto ign = status.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos);
  // The mask is 16 hex digits after the 8-character label, with signal n at bit n - 1: SIGPIPE is
  // 13, so an ignored one would show as 0x1000.
  const unsigned long long ignored = std::stoull(status.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << status;
}

// A process killed outright runs none of its own clean-up: the child must
// end by itself. The helper starts "sleep 30" from a thread that has ended
// by the time it is killed, as a command's worker thread may have.
TEST(PlatformProcess, ChildEndsWhenTheProcessThatStartedItIsKilled) {
  auto helper =
      process_spawn({KAVELT_SPAWN_HELPER, {}, StreamMode::kNull, StreamMode::kNull, StreamMode::kPipe});
  ASSERT_TRUE(helper) << helper.error();
  std::string line;
  // The pid may arrive in pieces; reading up to the newline keeps a partial number from being
  // taken for it.
  while (line.empty() || line.back() != '\n') {
    const std::string got = test::read_some(helper.value().stderr_read.get(), 1, 5s);
    if (got.empty()) break;
    line += got;
  }
  ASSERT_FALSE(line.empty());
  const pid_t sleeper = std::stoi(line);
  // The state letter stands two places after the last ')', as in "812 (sleep) S"; searching from
  // the end copes with a ')' in the program name. A zombie counts as ended, and so does a missing
  // entry, which reads as empty text.
  auto running = [sleeper] {
    std::ifstream in("/proc/" + std::to_string(sleeper) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
  };
  // Without this, a sleeper that never ran would pass the test.
  ASSERT_TRUE(running());

  ::kill(helper.value().child.pid(), SIGKILL);
  helper.value().child.wait();
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  const bool orphan = running();
  if (orphan) ::kill(sleeper, SIGKILL);
  EXPECT_FALSE(orphan) << "the child outlived its killed parent";
}

TEST(PlatformProcess, ChildOutlivesTheThreadThatStartedIt) {
  std::optional<SpawnedProcess> kept;
  std::thread([&] {
    auto p = process_spawn(shell("sleep 30"));
    if (p) kept = std::move(p.value());
  }).join();
  ASSERT_TRUE(kept);
  // Linux ties a parent-death signal to the thread that created the child, not to the whole
  // process; the pause gives such a signal time to show.
  std::this_thread::sleep_for(300ms);
  auto status = kept->child.exit_status();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status.value().has_value()) << "ended with " << *status.value();
}

TEST(PlatformProcess, PipesCarryStdinAndStderr) {
  auto p = process_spawn(shell("cat 1>&2", StreamMode::kPipe, StreamMode::kPipe));
  ASSERT_TRUE(p);
  ASSERT_EQ(::write(p.value().stdin_write.get(), "frame", 5), 5);
  // Without this `cat` would keep waiting for input and the read below would time out.
  p.value().stdin_write.reset();  // end of input ends cat
  std::string echoed;
  EXPECT_TRUE(test::read_to_eof(p.value().stderr_read.get(), echoed, 2s));
  EXPECT_EQ(echoed, "frame");
  EXPECT_EQ(wait_for_exit(p.value().child), 0);
}

TEST(PlatformProcess, MissingProgramIsAnOsError) {
  auto p =
      process_spawn({"/nonexistent/ffmpeg", {}, StreamMode::kNull, StreamMode::kNull, StreamMode::kNull});
  // The failed exec must surface from the spawn itself, not as a child with an odd exit code; 2 is
  // ENOENT.
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().find("(os error 2)"), std::string::npos) << p.error();
}

TEST(PlatformProcess, ProbePassesOnAnyExitCodeAndGivesUpOnAHang) {
  EXPECT_TRUE(process_run_probe(shell("exit 1"), 2s));
  EXPECT_FALSE(process_run_probe(
      {"no-such-program-here", {}, StreamMode::kNull, StreamMode::kNull, StreamMode::kNull}, 2s));
  const auto t0 = std::chrono::steady_clock::now();
  // The probe needs the program to start and to end within the limit; its exit code does not
  // matter.
  EXPECT_FALSE(process_run_probe(shell("sleep 30"), 200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

}  // namespace
}  // namespace kavelt::localpush
