/*
 * Drives UserDataStore and replace_file against real files in a fresh temporary folder. Where a
 * write must have lasted, another store object loads it, so the entries have to come from disk and
 * not from the writer's memory. write() merges a set of changes into the stored copy, and load()
 * answers with entries, a damaged flag and a problem text. Later tests set several threads, then a
 * killed child process, against the same file.
 */
#include "user_data.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "atomic_file.h"

namespace kavelt {
namespace {

namespace fs = std::filesystem;

class UserData : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kavelt-user-data-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Only named here, not created, so a store starts without its folder unless the test makes it.
    folder_ = root_ / "data";
  }
  void TearDown() override { fs::remove_all(root_); }

  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder_)) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root_, folder_;
};

TEST_F(UserData, AWriteIsReadBackByTheNextStartAndNullRemovesAKey) {
  {
    UserDataStore store(folder_);
    auto first = store.load();
    EXPECT_FALSE(first.entries);  // no copy yet: the page makes the first one
    EXPECT_FALSE(first.damaged);
    EXPECT_FALSE(first.problem);
    ASSERT_TRUE(store.write({{"mrv-kept-articles", "{\"a\":[]}"}, {"kavelt.tz", "Asia/Tokyo"}}));
    // One call may mix both kinds of change: nullopt removes kavelt.tz, the other pair is added,
    // and the key the call doesn't name stays.
    ASSERT_TRUE(store.write({{"kavelt.tz", std::nullopt}, {"mrv-pinned-matches", "[\"7\"]"}}));
  }
  UserDataStore again(folder_);
  auto loaded = again.load();
  ASSERT_TRUE(loaded.entries);
  EXPECT_EQ(*loaded.entries, (std::map<std::string, std::string>{{"mrv-kept-articles", "{\"a\":[]}"},
                                                                 {"mrv-pinned-matches", "[\"7\"]"}}));
  // Only the copy itself: no temporary or probe file stays behind.
  EXPECT_EQ(names(), std::vector<std::string>{kUserDataFile});
  EXPECT_EQ(fs::status(folder_ / kUserDataFile).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(UserData, AWriteBeforeAnyLoadKeepsWhatTheCopyHeld) {
  UserDataStore(folder_).write({{"a", "1"}});
  UserDataStore other(folder_);
  // No load() comes first on purpose: write() has to take in the existing copy itself, or key "a"
  // would be lost.
  ASSERT_TRUE(other.write({{"b", "2"}}));
  EXPECT_EQ(*UserDataStore(folder_).load().entries,
            (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
}

TEST_F(UserData, AnUnreadableCopyIsSetAsideAndReported) {
  // In turn: an empty file, JSON cut off inside a string, an entry whose value is a number, and a
  // top level that is not an object.
  for (const std::string damaged :
       {"", "{\"version\":1,\"entries\":{\"a\":\"x", "{\"entries\":{\"a\":3}}", "[]"}) {
    // Clears the ".damaged" file of the previous round, so each round has to produce its own.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    std::ofstream(folder_ / kUserDataFile, std::ios::binary) << damaged;
    UserDataStore store(folder_);
    auto loaded = store.load();
    EXPECT_TRUE(loaded.damaged) << damaged;
    EXPECT_FALSE(loaded.entries) << damaged;
    EXPECT_EQ(read(folder_ / (std::string(kUserDataFile) + ".damaged")), damaged);
    // Setting the bad copy aside must not block saving: the next write starts a new copy that
    // holds only its own keys.
    ASSERT_TRUE(store.write({{"b", "2"}}));
    EXPECT_EQ(*UserDataStore(folder_).load().entries, (std::map<std::string, std::string>{{"b", "2"}}));
  }
}

TEST_F(UserData, AFolderThatIsAFileIsReportedAndWritesFail) {
  fs::create_directories(root_);
  std::ofstream(folder_) << "not a folder";
  UserDataStore store(folder_);
  auto loaded = store.load();
  ASSERT_TRUE(loaded.problem);
  EXPECT_NE(loaded.problem->find("不是文件夹"), std::string::npos) << *loaded.problem;
  EXPECT_NE(loaded.problem->find(folder_.string()), std::string::npos);
  auto written = store.write({{"a", "1"}});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "无法保存到本机：数据文件夹不是文件夹");
  // The file that stands in the folder's place must survive the failed write unchanged.
  EXPECT_EQ(read(folder_), "not a folder");
}

TEST_F(UserData, AMissingFolderIsCreatedAndAnUnknownOneReported) {
  EXPECT_FALSE(UserDataStore(folder_ / "a" / "b").load().problem);
  EXPECT_TRUE(fs::is_directory(folder_ / "a" / "b"));
  UserDataStore nowhere(std::nullopt);
  EXPECT_TRUE(nowhere.load().problem);
  EXPECT_FALSE(nowhere.write({{"a", "1"}}));
}

TEST_F(UserData, AFailedReplaceLeavesTheOldFileAndNoTemporary) {
  fs::create_directories(folder_ / "taken");
  // A directory holds the target name, so the final replace fails and the errno value comes back.
  // The new bytes were meant for a temporary file, which must be gone afterwards.
  EXPECT_EQ(replace_file(folder_ / "taken", "new"), EISDIR);
  EXPECT_TRUE(fs::is_directory(folder_ / "taken"));
  EXPECT_EQ(names(), std::vector<std::string>{"taken"});
  EXPECT_EQ(replace_file(root_ / "missing" / "file", "x"), ENOENT);
}

TEST_F(UserData, WritersOnSeveralThreadsLoseNoKey) {
  UserDataStore store(folder_);
  store.load();
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&store, t] {
      // Thread t writes keys t * 25 to t * 25 + 24, so the four ranges never overlap and 4 * 25 =
      // 100 keys must remain. A smaller count means that one write overwrote another's merge.
      for (int i = 0; i < 25; ++i) ASSERT_TRUE(store.write({{"k" + std::to_string(t * 25 + i), "v"}}));
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(UserDataStore(folder_).load().entries->size(), 100u);
}

// A process killed at any moment leaves the copy it had, or the one it was
// writing: never a torn one, never none.
TEST_F(UserData, AKillDuringWritesLeavesAWholeCopy) {
  UserDataStore(folder_).write({{"n", "0"}});
  // The 256 KiB value makes each write take longer, so that a kill is likelier to land inside one.
  const std::string filler(256 * 1024, 'x');
  for (int round = 0; round < 20; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      UserDataStore store(folder_);
      // The loop has no end, so the child never returns into the test runner and ends only by the
      // signal.
      for (int i = 1;; ++i) store.write({{"n", std::to_string(i)}, {"filler", filler}});
    }
    // The wait grows from 3 to 22 ms over the rounds, which moves the kill to different points of
    // the child's work.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + round));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    auto loaded = UserDataStore(folder_).load();
    ASSERT_FALSE(loaded.damaged) << "round " << round;
    ASSERT_TRUE(loaded.entries) << "round " << round;
    EXPECT_EQ(loaded.entries->count("n"), 1u);
  }
}

TEST(UserDataSnapshotJson, NamesEveryFieldForThePage) {
  UserDataSnapshot none;
  EXPECT_EQ(none.to_json(), R"({"damaged":false,"entries":null,"problem":null})");
  UserDataSnapshot some;
  some.entries = std::map<std::string, std::string>{{"kavelt.tz", "Asia/Tokyo"}};
  some.damaged = true;
  some.problem = "不可写";
  // Both sides are parsed, so key order and spacing cannot fail the comparison.
  EXPECT_EQ(
      nlohmann::json::parse(some.to_json()),
      nlohmann::json::parse(R"({"damaged":true,"entries":{"kavelt.tz":"Asia/Tokyo"},"problem":"不可写"})"));
}

}  // namespace
}  // namespace kavelt
