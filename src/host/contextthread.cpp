/*
 * Runs a piece of work on a thread with a chosen stack size and waits for it, then uses that to
 * build the application context. The calling thread blocks until the join, which is why the work
 * and its result can live on the caller's stack.
 */
#include "contextthread.h"

#include <pthread.h>

#include <cstring>
#include <memory>
#include <optional>

namespace {

void* trampoline(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

kavelt::Result<kavelt::Unit> runOnThreadWithStack(std::size_t stackBytes, const std::function<void()>& work) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return kavelt::fail(std::strerror(rc));
  // Destroys the attributes on every return from here on, failures included.
  std::unique_ptr<pthread_attr_t, int (*)(pthread_attr_t*)> owner(&attr, pthread_attr_destroy);
  // The pthread calls return their error code instead of setting errno.
  if (int rc = pthread_attr_setstacksize(&attr, stackBytes); rc != 0) return kavelt::fail(std::strerror(rc));
  pthread_t thread;
  if (int rc = pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&work)); rc != 0)
    return kavelt::fail(std::strerror(rc));
  pthread_join(thread, nullptr);
  return kavelt::Unit{};
}

kavelt::Result<kavelt::config::AppConfig> buildContextOnOwnThread(const ContextBuilder& build,
                                                                  std::size_t stackBytes) {
  // Empty until the thread fills it; it may be read only once the start is known to have
  // succeeded, since the work has then run and been joined.
  std::optional<kavelt::Result<kavelt::config::AppConfig>> built;
  auto started = runOnThreadWithStack(stackBytes, [&] { built.emplace(build()); });
  if (!started) return kavelt::fail("unable to create thread with 8MiB stack: " + started.error());
  if (!*built)
    return kavelt::fail("the generated application context failed during creation: " + built->error());
  return built->take();
}

std::string runFailureText(const std::string& error) { return "error while running mirovane: " + error; }
