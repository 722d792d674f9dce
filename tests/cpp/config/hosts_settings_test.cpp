// The maker-host settings across reconfigures of one build dir: they follow
// the host profile unless someone gave them a value of their own.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <map>

#include "test_files.h"

namespace kavelt::config {
namespace {

namespace fs = std::filesystem;

// Runs CMake on a tiny project that includes hosts.cmake and writes the resulting settings to
// out.txt. A test may call configure several times on one build dir, so the CMake cache of one
// call is carried into the next; the first two tests depend on that.
class HostSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("kavelt-hosts-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left by an earlier run would bring its cache along.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "src");
    // NONE spares the project a compiler check. out.txt is emptied first and then gets one
    // name=value line for each name in kNames, so it holds only the last configure's values.
    std::ofstream(dir_ / "src" / "CMakeLists.txt")
        << "cmake_minimum_required(VERSION 3.25)\nproject(hosts NONE)\n"
        << "include(\"" << KAVELT_TEST_CONFIG_DIR << "/hosts.cmake\")\n"
        << "file(WRITE \"${CMAKE_BINARY_DIR}/out.txt\" \"\")\n"
        << "foreach(v " << kNames << ")\n"
        << "  file(APPEND \"${CMAKE_BINARY_DIR}/out.txt\" \"${v}=${${v}}\\n\")\n"
        << "endforeach()\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Configures the same build dir again with these -D options; the settings
  // it ended with by name.
  std::map<std::string, std::string> configure(const std::string& options) {
    // Paths are quoted for the shell but options are not, so one string can hold several -D
    // options.
    const std::string command = std::string(KAVELT_TEST_CMAKE) + " -S '" + (dir_ / "src").string() +
                                "' -B '" + (dir_ / "build").string() + "' " + options + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::map<std::string, std::string> values;
    std::istringstream lines(testing::read_file(dir_ / "build" / "out.txt"));
    for (std::string line; std::getline(lines, line);) {
      // Only the first = splits, so a value may hold one itself.
      const std::size_t eq = line.find('=');
      values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
  }

  static constexpr const char* kNames =
      "KAVELT_MAIN_SERVER KAVELT_SECOND_SERVER_ORIGIN KAVELT_API_BASE_DEFAULT KAVELT_AGENT_BASE "
      "KAVELT_UPDATE_ENDPOINT KAVELT_UPDATE_ALLOW_HTTP KAVELT_UPDATE_PUBKEY_FILE";
  fs::path dir_;
};

TEST_F(HostSettings, SwitchingTheProfileMovesEveryDerivedHost) {
  auto local = configure("-DKAVELT_HOST_PROFILE=local");
  EXPECT_EQ(local["KAVELT_API_BASE_DEFAULT"], "http://127.0.0.1:17800/api/tessaric");
  EXPECT_EQ(local["KAVELT_UPDATE_ALLOW_HTTP"], "ON");

  // The local values are in the cache by now; a derived host that was kept as if it were someone's
  // own would show up here.
  auto secure = configure("-DKAVELT_HOST_PROFILE=secure");
  EXPECT_EQ(secure["KAVELT_MAIN_SERVER"], "api.kaveltro.example");
  EXPECT_EQ(secure["KAVELT_SECOND_SERVER_ORIGIN"], "https://media.kaveltro.example:8090");
  EXPECT_EQ(secure["KAVELT_API_BASE_DEFAULT"], "https://api.kaveltro.example/api/tessaric");
  EXPECT_EQ(secure["KAVELT_AGENT_BASE"], "https://api.kaveltro.example");
  EXPECT_EQ(secure["KAVELT_UPDATE_ENDPOINT"],
            "https://api.kaveltro.example/update/mirovane-cn/manifest.json");
  EXPECT_EQ(secure["KAVELT_UPDATE_ALLOW_HTTP"], "OFF");
  EXPECT_TRUE(secure["KAVELT_UPDATE_PUBKEY_FILE"].ends_with("/update-key-secure.pub"));

  // Comparing the whole map shows that nothing of the secure profile stays behind.
  EXPECT_EQ(configure("-DKAVELT_HOST_PROFILE=local"), local);
}

TEST_F(HostSettings, OwnValuesSurviveAndDerivedOnesFollowThem) {
  auto first = configure("-DKAVELT_HOST_PROFILE=secure -DKAVELT_AGENT_BASE=https://agent.mirror.example");
  EXPECT_EQ(first["KAVELT_AGENT_BASE"], "https://agent.mirror.example");

  // No profile is given, so secure comes from the cache. The API base and update endpoint follow
  // the new main server, while the agent base keeps its own value from the first call.
  auto moved = configure("-DKAVELT_MAIN_SERVER=api.mirror.example");
  EXPECT_EQ(moved["KAVELT_API_BASE_DEFAULT"], "https://api.mirror.example/api/tessaric");
  EXPECT_EQ(moved["KAVELT_UPDATE_ENDPOINT"], "https://api.mirror.example/update/mirovane-cn/manifest.json");
  EXPECT_EQ(moved["KAVELT_AGENT_BASE"], "https://agent.mirror.example");

  // The main server has a value of its own by now and stays; the derived API base keeps that host
  // and turns from https to http.
  auto switched = configure("-DKAVELT_HOST_PROFILE=local");
  EXPECT_EQ(switched["KAVELT_MAIN_SERVER"], "api.mirror.example");
  EXPECT_EQ(switched["KAVELT_AGENT_BASE"], "https://agent.mirror.example");
  EXPECT_EQ(switched["KAVELT_API_BASE_DEFAULT"], "http://api.mirror.example/api/tessaric");
}

// What scripts/run passes for a stand-in on another port: every maker host
// of the local profile moves to that port.
TEST_F(HostSettings, ALocalStandinOnAnotherPortTakesEveryHostAlong) {
  auto moved = configure("-DKAVELT_HOST_PROFILE=local -DKAVELT_MAIN_SERVER=127.0.0.1:17923");
  EXPECT_EQ(moved["KAVELT_API_BASE_DEFAULT"], "http://127.0.0.1:17923/api/tessaric");
  EXPECT_EQ(moved["KAVELT_AGENT_BASE"], "http://127.0.0.1:17923");
  EXPECT_EQ(moved["KAVELT_UPDATE_ENDPOINT"], "http://127.0.0.1:17923/update/mirovane-cn/manifest.json");
}

}  // namespace
}  // namespace kavelt::config
