// Worker threads for the task commands. A task never waits for a free
// thread: when every worker is busy a new one starts, and idle workers are
// reused. shutdown() asks running tasks to stop and joins every worker.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace kavelt {

class TaskPool {
 public:
  using Task = std::function<void(std::stop_token)>;

  TaskPool() = default;
  ~TaskPool() { shutdown(); }
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // False after shutdown(); the task is then not run.
  bool submit(Task task);

  // Requests stop from running tasks, lets queued ones see it, joins.
  void shutdown();

 private:
  void work();

  std::mutex mutex_;  // guards queue_, idle_, stopping_ and workers_
  std::condition_variable wake_;
  std::deque<Task> queue_;
  std::vector<std::thread> workers_;  // each runs work() until stopping_
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::stop_source stop_;  // handed to every task; triggered by shutdown()
};

}  // namespace kavelt
