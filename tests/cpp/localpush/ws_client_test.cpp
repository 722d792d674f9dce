// The endpoint as a real WebSocket client library sees it.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "relay_harness.h"

namespace kavelt::localpush {
namespace {

using namespace std::chrono_literals;

// Runs the client to its end; `on_open` runs once it has printed "open".
std::string run_client(uint16_t port, const std::string& mode, const std::function<void()>& on_open = {}) {
  // Standard error is folded into the same pipe, so the client's error text and its protocol
  // events come back in one stream.
  const std::string cmd = "cd '" KAVELT_REPO_DIR "' && node '" KAVELT_TEST_DIR "/ws_client.mjs' " +
                          std::to_string(port) + " " + mode + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
      out += line;
      // fgets keeps the line end, hence "open\n". The callback runs while the client is still
      // running, and reading goes on after it returns.
      if (on_open && std::string(line) == "open\n") on_open();
    }
    ::pclose(p);
  }
  return out;
}

class WsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so a machine without node reports a skip,
    // not a failure.
    if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  }
};

TEST_F(WsClientTest, MessagesPingAndCloseRoundTrip) {
  test::RelayHarness h;
  EXPECT_EQ(run_client(h.ws_port, "talk"), "open\npong hey\nclose 1000 done\n");
  ASSERT_TRUE(h.read_header());
  std::string piped;
  EXPECT_TRUE(test::read_to_eof(h.pipe_read.get(), piped, 2s));
  const std::vector<test::TimedBlock> expected = {{1, 1, std::string(192, '\1')},
                                                  {1, 2, std::string(192, '\2')}};
  EXPECT_EQ(test::parse_blocks(piped), expected);
}

TEST_F(WsClientTest, RelayStopIsACloseWithoutStatus) {
  test::RelayHarness h;
  // The stop is set only once the client is open. 1005 never travels in a frame: a client reports
  // it for a close frame that carries no status.
  EXPECT_EQ(run_client(h.ws_port, "wait", [&] { h.stop->set(); }), "open\nclose 1005\n");
}

TEST_F(WsClientTest, ForeignOriginIsRefusedWithoutAnAnswer) {
  test::RelayHarness h;
  const std::string out = run_client(h.ws_port, "foreign-origin");
  // rfind from position 0 is a starts-with test; the error text itself is left open.
  EXPECT_EQ(out.rfind("error ", 0), 0u) << out;
  EXPECT_EQ(out.find("open"), std::string::npos);
}

}  // namespace
}  // namespace kavelt::localpush
