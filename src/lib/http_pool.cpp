#include "http_pool.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace kavelt::http {

using Clock = std::chrono::steady_clock;

// One transfer handed to the pool's thread; it lives on the caller's stack
// until the caller has seen it finish.
struct TransferPool::Job {
  CURL* easy = nullptr;
  uint64_t id = 0;
  // The connection it runs on, set on the pool's thread before its request
  // goes out; a connection that some job runs on is not idle.
  std::string connection;
  bool done = false;  // guarded by mutex_
  CURLcode result = CURLE_OK;
};

namespace {

std::string connection_name(const char* local_ip, long local_port, const char* remote_ip, long remote_port) {
  return std::string(local_ip ? local_ip : "") + ":" + std::to_string(local_port) + ">" +
         (remote_ip ? remote_ip : "") + ":" + std::to_string(remote_port);
}

}  // namespace

std::unique_ptr<TransferPool> TransferPool::create(Options options) {
  std::unique_ptr<TransferPool> pool(new TransferPool(options));
  pool->multi_ = curl_multi_init();
  pool->share_ = curl_share_init();
  if (!pool->multi_ || !pool->share_) return nullptr;
  CURLSH* sh = pool->share_;
  if (curl_multi_setopt(pool->multi_, CURLMOPT_MAXCONNECTS, options.max_idle) != CURLM_OK ||
      curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &TransferPool::lock) != CURLSHE_OK ||
      curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &TransferPool::unlock) != CURLSHE_OK ||
      curl_share_setopt(sh, CURLSHOPT_USERDATA, pool.get()) != CURLSHE_OK ||
      curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
    return nullptr;
  }
  pool->thread_ = std::thread([p = pool.get()] { p->run(); });
  return pool;
}

TransferPool::~TransferPool() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
  }
  // Closes the idle connections; close_socket still finds idle_ alive.
  if (multi_) curl_multi_cleanup(multi_);
  if (share_) curl_share_cleanup(share_);
}

void TransferPool::lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<TransferPool*>(user)->share_locks_[data].lock();
}

void TransferPool::unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<TransferPool*>(user)->share_locks_[data].unlock();
}

int TransferPool::prereq(void* job, char* remote_ip, char* local_ip, int remote_port, int local_port) {
  static_cast<Job*>(job)->connection = connection_name(local_ip, local_port, remote_ip, remote_port);
  return CURL_PREREQFUNC_OK;
}

int TransferPool::close_socket(void* pool, curl_socket_t fd) {
  // Forgotten before the number can be given to another descriptor.
  static_cast<TransferPool*>(pool)->idle_.erase(fd);
  return ::close(fd);
}

CURLcode TransferPool::perform(CURL* easy, const std::stop_token& stop) {
  Job job;
  job.easy = easy;
  const long max_age =
      static_cast<long>(std::chrono::ceil<std::chrono::seconds>(options_.idle_lifetime).count());
  curl_easy_setopt(easy, CURLOPT_SHARE, share_);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, max_age);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &TransferPool::prereq);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &job);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &TransferPool::close_socket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
  {
    std::lock_guard lock(mutex_);
    job.id = ++next_id_;
    incoming_.push_back(&job);
  }
  curl_multi_wakeup(multi_);
  // Declared before the lock: it is destroyed after the lock is released,
  // and its destruction waits for a stop request that is being handled.
  std::stop_callback cancel(stop, [this, id = job.id] {
    {
      std::lock_guard lock(mutex_);
      cancelled_.push_back(id);
    }
    curl_multi_wakeup(multi_);
  });
  std::unique_lock lock(mutex_);
  finished_.wait(lock, [&] { return job.done; });
  return job.result;
}

void TransferPool::finish(Job& job, CURLcode result) {
  std::lock_guard lock(mutex_);
  job.result = result;
  job.done = true;
  finished_.notify_all();
}

void TransferPool::note_idle(CURL* easy) {
  // The connection the transfer ends on, if libcurl keeps it for reuse.
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD) return;
  char* local_ip = nullptr;
  char* remote_ip = nullptr;
  long local_port = 0, remote_port = 0;
  curl_easy_getinfo(easy, CURLINFO_LOCAL_IP, &local_ip);
  curl_easy_getinfo(easy, CURLINFO_LOCAL_PORT, &local_port);
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &remote_ip);
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &remote_port);
  idle_[fd] = {connection_name(local_ip, local_port, remote_ip, remote_port), Clock::now()};
}

std::chrono::milliseconds TransferPool::close_expired(const RunningJobs& running) {
  const auto now = Clock::now();
  auto next = std::chrono::milliseconds(1000);
  for (auto it = idle_.begin(); it != idle_.end();) {
    const bool in_use = std::any_of(running.begin(), running.end(), [&](const auto& entry) {
      return entry.second->connection == it->second.connection;
    });
    if (in_use) {
      // Idle again when that transfer ends.
      it = idle_.erase(it);
      continue;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(it->second.since + options_.idle_lifetime - now);
    if (left.count() > 0) {
      next = std::min(next, left);
      ++it;
      continue;
    }
    // libcurl has no call that closes one cached connection. Shut down,
    // the peer sees the connection end now; libcurl finds it dead and
    // releases the descriptor the next time it looks at its cache.
    ::shutdown(it->first, SHUT_RDWR);
    it = idle_.erase(it);
  }
  return next;
}

void TransferPool::run() {
  RunningJobs running;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      for (Job* job : incoming_) {
        if (curl_multi_add_handle(multi_, job->easy) == CURLM_OK) {
          running.emplace(job->easy, job);
        } else {
          job->result = CURLE_FAILED_INIT;
          job->done = true;
          finished_.notify_all();
        }
      }
      incoming_.clear();
      for (uint64_t id : cancelled_) {
        auto it = std::find_if(running.begin(), running.end(),
                               [id](const auto& entry) { return entry.second->id == id; });
        if (it == running.end()) continue;  // ended already
        curl_multi_remove_handle(multi_, it->first);
        it->second->result = CURLE_ABORTED_BY_CALLBACK;
        it->second->done = true;
        finished_.notify_all();
        running.erase(it);
      }
      cancelled_.clear();
    }

    int still_running = 0;
    curl_multi_perform(multi_, &still_running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode result = msg->data.result;  // msg is gone after the removal
      auto it = running.find(easy);
      if (it == running.end()) continue;
      note_idle(easy);
      curl_multi_remove_handle(multi_, easy);
      Job* job = it->second;
      running.erase(it);
      finish(*job, result);
    }

    const auto wait = close_expired(running);
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }

  // Only a client destroyed under its callers gets here with work left.
  std::lock_guard lock(mutex_);
  for (auto& [easy, job] : running) {
    curl_multi_remove_handle(multi_, easy);
    job->result = CURLE_ABORTED_BY_CALLBACK;
    job->done = true;
  }
  for (Job* job : incoming_) {
    job->result = CURLE_ABORTED_BY_CALLBACK;
    job->done = true;
  }
  incoming_.clear();
  finished_.notify_all();
}

}  // namespace kavelt::http
