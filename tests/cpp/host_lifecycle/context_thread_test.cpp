// The start-up failures that cannot be provoked from outside the process:
// the context thread not starting, and the context failing to build.
#include <gtest/gtest.h>
#include <pthread.h>

#include <limits>

#include "contextthread.h"

namespace {

kavelt::Result<kavelt::config::AppConfig> realContext() { return kavelt::config::build_app_context(); }

TEST(ContextThread, BuildsTheContextOnAThreadWithAtLeastEightMebibytesOfStack) {
  size_t stack = 0;
  pthread_t builder{};
  auto context = buildContextOnOwnThread([&] {
    builder = pthread_self();
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return realContext();
  });
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context.value().version, "0.6.0");
  EXPECT_FALSE(pthread_equal(builder, pthread_self()));
  EXPECT_GE(stack, size_t{8388608});
}

TEST(ContextThread, FailuresGiveTheLinesOfTheExitTable) {
  // A stack no system can give stands in for a thread that cannot start.
  bool ran = false;
  auto noThread = buildContextOnOwnThread(
      [&] {
        ran = true;
        return realContext();
      },
      std::numeric_limits<size_t>::max() / 2);
  ASSERT_FALSE(noThread);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(noThread.error().starts_with("unable to create thread with 8MiB stack: ")) << noThread.error();
  EXPECT_GT(noThread.error().size(), std::string("unable to create thread with 8MiB stack: ").size());

  auto broken = buildContextOnOwnThread(
      []() -> kavelt::Result<kavelt::config::AppConfig> { return kavelt::fail("bad version"); });
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "the generated application context failed during creation: bad version");

  EXPECT_EQ(runFailureText("no display"), "error while running mirovane: no display");
}

}  // namespace
