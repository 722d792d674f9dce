/*
 * Runs submitted tasks on threads that loop over one mutex-guarded queue, growing the pool when
 * too few are idle.
 */
#include "task_pool.h"

namespace kavelt {

bool TaskPool::submit(Task task) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  queue_.push_back(std::move(task));
  // A notified worker stays in idle_ until it wakes, so queued tasks are counted against it: one
  // idle worker and two quick submits start a second thread.
  if (idle_ >= queue_.size()) {
    wake_.notify_one();
  } else {
    workers_.emplace_back([this] { work(); });
  }
  return true;
}

void TaskPool::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping and nothing left
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task(stop_.get_token());
    lock.lock();
  }
}

void TaskPool::shutdown() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && workers_.empty()) return;
    stopping_ = true;
    workers.swap(workers_);
  }
  stop_.request_stop();
  wake_.notify_all();
  for (auto& t : workers) t.join();
}

}  // namespace kavelt
