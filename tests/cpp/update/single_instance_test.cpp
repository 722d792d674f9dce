/*
 * Tests that one launch holds the guard for an application id and that later launches pass their
 * arguments to it. acquire makes a launch primary or secondary; a secondary sends its arguments
 * and folder over a local socket, and the primary polls handover_fd and fetches them with
 * accept_handover. Several guards live in one process here, each standing for a separate launch.
 * The fixture gives every test its own runtime folder, so the tests share no guard with each other
 * or with a real session.
 */
#include "lifecycle/single_instance.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

namespace kavelt::lifecycle {
namespace {

// Also the name of the guard's folder, which the tests below build by hand.
constexpr const char* kId = "com.kaveltro.mirovane-app.cn";

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kavelt-guard-XXXXXX";
    root_ = mkdtemp(tmpl);
    options_.runtime_dir = root_;
    // Limits how long a launch waits for a guard that is held but does not answer, which keeps the
    // tests short.
    options_.wait = std::chrono::milliseconds(300);
  }
  void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }

  static bool readable(int fd, int ms) {
    // Gives 1 once a connection is waiting and 0 when the time runs out.
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
  }

  std::string root_;
  InstanceOptions options_;
};

TEST_F(SingleInstanceTest, SecondLaunchHandsOverToTheFirst) {
  auto first = SingleInstance::acquire(kId, {}, options_);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first.value().role(), SingleInstance::Role::kPrimary);
  ASSERT_GE(first.value().handover_fd(), 0);
  // Must return without a value instead of blocking, as this one thread plays both launches.
  EXPECT_FALSE(first.value().accept_handover()) << "nothing is pending yet";

  // The first instance is not accepting at this moment, yet the call has to finish: the hand-over
  // waits in the socket until it is fetched below.
  auto second = SingleInstance::acquire(kId, {{"--flag", "第二"}, "/home/user"}, options_);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second.value().role(), SingleInstance::Role::kSecondary);
  EXPECT_TRUE(second.value().handed_over());
  EXPECT_EQ(second.value().handover_fd(), -1);

  ASSERT_TRUE(readable(first.value().handover_fd(), 1000));
  auto handover = first.value().accept_handover();
  ASSERT_TRUE(handover);
  // The arguments must arrive unchanged and in order, including text outside ASCII.
  EXPECT_EQ(handover->args, (std::vector<std::string>{"--flag", "第二"}));
  EXPECT_EQ(handover->cwd, "/home/user");
  // A hand-over is given out once.
  EXPECT_FALSE(first.value().accept_handover());
}

TEST_F(SingleInstanceTest, ReleasedGuardGoesToTheNextLaunch) {
  auto first = SingleInstance::acquire(kId, {}, options_);
  ASSERT_TRUE(first);
  first.value().release();
  auto next = SingleInstance::acquire(kId, {}, options_);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next.value().role(), SingleInstance::Role::kPrimary);
}

TEST_F(SingleInstanceTest, StaleSocketOfACrashedInstanceIsReplaced) {
  // A crashed instance leaves its socket file but no listener and no lock.
  auto dir = instance_directory(kId, options_);
  ASSERT_TRUE(dir);
  std::string path = dir.value() + "/instance.sock";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  // bind creates the socket file and close does not remove it, which leaves the same remains as a
  // crash.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);

  auto guard = SingleInstance::acquire(kId, {}, options_);
  ASSERT_TRUE(guard) << guard.error();
  EXPECT_EQ(guard.value().role(), SingleInstance::Role::kPrimary);
  // The old file alone would not answer, so a successful hand-over shows that the new primary
  // listens on a socket of its own.
  auto second = SingleInstance::acquire(kId, {}, options_);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second.value().handed_over());
  ASSERT_TRUE(readable(guard.value().handover_fd(), 1000));
  EXPECT_TRUE(guard.value().accept_handover());
}

TEST_F(SingleInstanceTest, GuardHeldButNotListeningStillEndsTheSecondLaunch) {
  // A running instance that is starting up or exiting: the second launch
  // waits a moment, then ends without opening anything of its own.
  auto first = SingleInstance::acquire(kId, {}, options_);
  ASSERT_TRUE(first);
  auto dir = instance_directory(kId, options_);
  // Takes the address away while `first` keeps the guard, so the second launch finds nobody to
  // connect to and still may not become primary.
  unlink((dir.value() + "/instance.sock").c_str());
  auto second = SingleInstance::acquire(kId, {}, options_);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second.value().role(), SingleInstance::Role::kSecondary);
  EXPECT_FALSE(second.value().handed_over());
}

TEST_F(SingleInstanceTest, LaunchDuringTheExitRunsOnceTheGuardIsFree) {
  // The first instance has begun to exit: it no longer takes hand-overs but
  // keeps the guard through its clean-up. A launch then neither hands over
  // (nothing would open) nor runs beside it; it becomes the primary after.
  options_.wait = std::chrono::milliseconds(5000);
  auto first = SingleInstance::acquire(kId, {}, options_);
  ASSERT_TRUE(first);
  first.value().stop_listening();
  EXPECT_EQ(first.value().handover_fd(), -1);
  std::thread cleanup([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    first.value().release();
  });
  // Blocks here until the other thread releases the guard.
  auto second = SingleInstance::acquire(kId, {}, options_);
  // Joined before the assertions: one that fails leaves the test, and destroying a thread that is
  // still joinable ends the program.
  cleanup.join();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second.value().role(), SingleInstance::Role::kPrimary);
  EXPECT_GE(second.value().handover_fd(), 0);
}

TEST_F(SingleInstanceTest, GuardFolderIsPrivateToTheUser) {
  // Fallback under a shared temporary folder when there is no runtime dir.
  InstanceOptions fallback;
  fallback.tmp_root = root_;
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // Copied because changing the environment can invalidate the pointer from getenv.
  std::string saved_value = saved ? saved : "";
  unsetenv("XDG_RUNTIME_DIR");
  auto dir = instance_directory(kId, fallback);
  // Put back before the first assertion, so a failure here cannot leave later tests without the
  // variable.
  if (saved) setenv("XDG_RUNTIME_DIR", saved_value.c_str(), 1);
  ASSERT_TRUE(dir) << dir.error();
  std::string user_dir = root_ + "/kavelt-" + std::to_string(geteuid());
  EXPECT_EQ(dir.value(), user_dir + "/" + kId);
  // Both levels are checked, since write access to the outer one would be enough to replace the
  // inner one. lstat looks at the folder itself and would not follow a link.
  for (const auto& p : {user_dir, dir.value()}) {
    struct stat st {};
    ASSERT_EQ(lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }

  // A folder left open to others is closed again.
  chmod(dir.value().c_str(), 0777);
  InstanceOptions same;
  // user_dir plus the id gives the same folder as before, this time reached as a configured
  // runtime folder.
  same.runtime_dir = user_dir;
  ASSERT_TRUE(instance_directory(kId, same));
  struct stat st {};
  ASSERT_EQ(lstat(dir.value().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SingleInstanceTest, ForeignOrFakeFoldersAreRefused) {
  std::string planted = root_ + "/" + kId;
  // A symbolic link in place of the folder.
  ASSERT_EQ(symlink("/tmp", planted.c_str()), 0);
  auto linked = SingleInstance::acquire(kId, {}, options_);
  ASSERT_FALSE(linked);
  // The message names the path, so the user can tell what to move away.
  EXPECT_EQ(linked.error(), "单实例保护：" + planted + " 不是文件夹，请移走它后再启动");
  // Frees the name for the folder made below.
  unlink(planted.c_str());

  if (geteuid() == 0) {  // only root can give a folder away
    ASSERT_EQ(mkdir(planted.c_str(), 0700), 0);
    // Any owner other than the current user will do.
    ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
    auto guard = SingleInstance::acquire(kId, {}, options_);
    ASSERT_FALSE(guard);
    EXPECT_NE(guard.error().find("属于其他用户"), std::string::npos) << guard.error();
  }

  // None of these names a single folder inside the runtime folder: the first is the folder itself,
  // the second its parent, the third a nested path.
  for (const char* bad : {"", "..", "a/b"}) EXPECT_FALSE(SingleInstance::acquire(bad, {}, options_)) << bad;
}

// Places where the usual lock file or socket cannot be: the guard is kept
// another way, one launch runs and a later one hands over to it.
TEST_F(SingleInstanceTest, GuardHoldsWhereItsUsualPlaceIsUnusable) {
  struct Case {
    const char* name;
    // Runs before the first launch and puts the obstacle into that round's runtime folder.
    std::function<void(const std::string& runtime)> spoil;
  };
  const std::string id_dir = "/" + std::string(kId);
  const Case cases[] = {
      {"a folder named like the lock file",
       [&](const std::string& runtime) {
         ASSERT_EQ(mkdir((runtime + id_dir).c_str(), 0700), 0);
         ASSERT_EQ(mkdir((runtime + id_dir + "/instance.lock").c_str(), 0700), 0);
         // With a file inside, the folder cannot simply be removed with rmdir to make room for the
         // lock file.
         std::ofstream(runtime + id_dir + "/instance.lock/kept") << "x";
       }},
      {"a file in place of the guard folder",
       [&](const std::string& runtime) { std::ofstream(runtime + id_dir) << "someone's notes"; }},
      {"a runtime folder too deep for a socket path", [](const std::string&) {}},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstanceOptions options = options_;
    // Gives r0, r1 and r2 in table order; r1, the case with the notes file, is opened again after
    // the loop.
    options.runtime_dir = root_ + "/r" + std::to_string(round++);
    // A Linux socket path has room for 108 bytes. The test root takes 24, "/r2" 3 and the long
    // part 91, so the folder is at 118 before the id is added.
    if (std::string(c.name).find("too deep") != std::string::npos)
      options.runtime_dir += "/" + std::string(90, 'd');
    ASSERT_EQ(system(("mkdir -p '" + options.runtime_dir + "'").c_str()), 0);
    c.spoil(options.runtime_dir);

    auto first = SingleInstance::acquire(kId, {}, options);
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first.value().role(), SingleInstance::Role::kPrimary);
    auto second = SingleInstance::acquire(kId, {{"--again"}, "/home/user"}, options);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second.value().role(), SingleInstance::Role::kSecondary);
    EXPECT_TRUE(second.value().handed_over());
    ASSERT_TRUE(readable(first.value().handover_fd(), 1000));
    auto handover = first.value().accept_handover();
    ASSERT_TRUE(handover);
    EXPECT_EQ(handover->args, std::vector<std::string>{"--again"});

    // The substitute guard must also be given back, not only held.
    first.value().release();
    auto next = SingleInstance::acquire(kId, {}, options);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next.value().role(), SingleInstance::Role::kPrimary);
  }
  // The guard had to find another place without overwriting or deleting the file that was in its
  // way.
  std::ifstream notes(root_ + "/r1" + id_dir);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(notes), {}), "someone's notes");
}

// Two guards whose places are both too deep for a socket path stay apart.
TEST_F(SingleInstanceTest, DeepRuntimeFoldersDoNotShareAGuard) {
  InstanceOptions a = options_, b = options_;
  // Both folders have 127 characters and end in the same 100, differing in one letter before them.
  // A substitute place that ignored that letter would make the second launch a secondary of the
  // first.
  a.runtime_dir = root_ + "/a/" + std::string(100, 'd');
  b.runtime_dir = root_ + "/b/" + std::string(100, 'd');
  ASSERT_EQ(system(("mkdir -p '" + a.runtime_dir + "' '" + b.runtime_dir + "'").c_str()), 0);
  auto first = SingleInstance::acquire(kId, {}, a);
  auto other = SingleInstance::acquire(kId, {}, b);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(first.value().role(), SingleInstance::Role::kPrimary);
  EXPECT_EQ(other.value().role(), SingleInstance::Role::kPrimary);
}

}  // namespace
}  // namespace kavelt::lifecycle
