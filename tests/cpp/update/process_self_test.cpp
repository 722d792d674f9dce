/*
 * Tests how the program finds its own path, starts detached processes and restarts itself, using
 * real child processes. The lifecycle_probe program reports from inside a child: over pipes for
 * the path test, through a file for the descriptor test. The restart test starts this test binary
 * again instead. Parent and child meet at fixed points, such as a line on a pipe, a finished
 * report or the child's exit, and the tests wait for their children so that none is left as a
 * zombie.
 */
#include "lifecycle/process_self.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "lifecycle/restart.h"
#include "lifecycle/single_instance.h"

namespace kavelt::lifecycle {
namespace {

// Owns a new folder under /tmp and deletes it with its contents at the end of the scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name into this array, so it must be writable; path_ keeps a copy
    // after the array is gone.
    char tmpl[] = "/tmp/kavelt-life-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

bool copy_executable(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
  // Closing first flushes the data and drops the write descriptor; Linux refuses to execute a file
  // that is still open for writing.
  out.close();
  return chmod(to.c_str(), 0755) == 0;
}

// Looks every 10 ms, about 3 seconds in all, and returns an empty string if the file never
// appears. The probe writes under another name and renames, so a file found here is complete.
std::string wait_for_file(const std::string& path) {
  for (int i = 0; i < 300; ++i) {
    std::ifstream in(path);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      return ss.str();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

TEST(ExecutablePath, IsAbsoluteAndNamesThisProgram) {
  auto path = executable_path();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(path.value().front(), '/');
  struct stat mine {
  }, self{};
  ASSERT_EQ(stat(path.value().c_str(), &mine), 0);
  ASSERT_EQ(stat("/proc/self/exe", &self), 0);
  // Comparing inodes shows that both names lead to one file, however the path is spelled.
  EXPECT_EQ(mine.st_ino, self.st_ino);
}

TEST(ExecutablePath, StillTheInstallPathAfterAnUpdateReplacedTheFile) {
  TempDir dir;
  std::string installed = dir.path() + "/kaveltro-cn";
  ASSERT_TRUE(copy_executable(LIFECYCLE_PROBE, installed));

  int to_child[2], from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    // The child must drop its own copy of to_child's write end, or it would never see the end of
    // its input after the parent closes that pipe.
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) close(fd);
    execl(installed.c_str(), installed.c_str(), "exe", nullptr);
    // Reached only if exec fails; _exit leaves without running the exit handlers copied from the
    // test process.
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  FILE* out = fdopen(from_child[0], "r");
  char line[4096];
  // The probe prints once before it reads anything, so this answer comes from before the file is
  // replaced.
  ASSERT_TRUE(fgets(line, sizeof line, out));
  EXPECT_EQ(std::string(line), installed + "\n");

  // What an update does: a new file renamed over the running one.
  std::string staged = dir.path() + "/.kaveltro-cn.update";
  ASSERT_TRUE(copy_executable(LIFECYCLE_PROBE, staged));
  // The running program keeps the old inode. Linux then adds " (deleted)" to what /proc/self/exe
  // shows, and the expected path must not contain that.
  ASSERT_EQ(rename(staged.c_str(), installed.c_str()), 0);

  // One line of input asks for one more answer; closing the pipe later ends the probe's loop, and
  // it exits with 0.
  ASSERT_EQ(write(to_child[1], "\n", 1), 1);
  ASSERT_TRUE(fgets(line, sizeof line, out));
  EXPECT_EQ(std::string(line), installed + "\n");
  close(to_child[1]);
  fclose(out);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(SpawnDetached, NewSessionAndNoInheritedDescriptors) {
  TempDir dir;
  std::string report = dir.path() + "/report";
  // A descriptor opened without close-on-exec, as a careless library would.
  int leaky = open("/dev/null", O_RDONLY);
  // Below 3 it would be one of the standard descriptors, which the report lists anyway.
  ASSERT_GE(leaky, 3);
  auto pid = spawn_detached(LIFECYCLE_PROBE, {"report", report});
  close(leaky);
  ASSERT_TRUE(pid) << pid.error();
  std::string text = wait_for_file(report);
  int status = 0;
  waitpid(pid.value(), &status, 0);
  std::istringstream in(text);
  long child = 0, session = 0;
  in >> child >> session;
  EXPECT_EQ(child, pid.value());
  // A process whose session id equals its own pid leads that session, as after setsid.
  EXPECT_EQ(session, pid.value()) << "not a session leader";
  std::string fds;
  // std::ws skips the line end left after the session id. The probe leaves out the descriptor it
  // uses for the listing itself.
  std::getline(in >> std::ws, fds);
  EXPECT_EQ(fds, "0 1 2 ");
}

TEST(SpawnDetached, MissingProgramIsAnError) {
  auto pid = spawn_detached("/nonexistent/kaveltro-cn");
  ASSERT_FALSE(pid);
  // A program that cannot be executed has to show up as the caller's error, not as a pid of a
  // child that soon dies.
  EXPECT_NE(pid.error().find("/nonexistent/kaveltro-cn"), std::string::npos);
}

TEST(Restart, GivesTheGuardUpBeforeTheNewProcessStarts) {
  TempDir dir;
  InstanceOptions options;
  options.runtime_dir = dir.path();
  auto guard = SingleInstance::acquire("restart.test", {}, options);
  ASSERT_TRUE(guard) << guard.error();
  ASSERT_EQ(guard.value().role(), SingleInstance::Role::kPrimary);
  // The restarted program is this test binary: let it run no test.
  setenv("GTEST_FILTER", "-*", 1);
  auto pid = restart_detached(&guard.value());
  // The filter is needed only while the child starts; it must not stay set in this process.
  unsetenv("GTEST_FILTER");
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_EQ(guard.value().handover_fd(), -1);
  // The new process finds the guard free.
  options.wait = std::chrono::milliseconds(0);
  auto next = SingleInstance::acquire("restart.test", {}, options);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next.value().role(), SingleInstance::Role::kPrimary);
  int status = 0;
  waitpid(pid.value(), &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace kavelt::lifecycle
