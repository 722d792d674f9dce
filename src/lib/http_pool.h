// Runs the transfers of one HTTP client on one thread of its own, over one
// libcurl multi handle. libcurl does not support a connection cache used by
// several threads at once, so the client's pool of idle connections lives
// on this thread alone; the thread also closes connections once they have
// been idle for their lifetime, instead of leaving them open until the next
// request happens to look at them.
#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace kavelt::http {

class TransferPool {
 public:
  struct Options {
    long max_idle = 8;  // idle connections kept, all hosts together
    std::chrono::milliseconds idle_lifetime{90'000};
  };

  // Nothing when libcurl cannot provide the handles.
  static std::unique_ptr<TransferPool> create(Options options);
  ~TransferPool();
  TransferPool(const TransferPool&) = delete;
  TransferPool& operator=(const TransferPool&) = delete;

  // Runs `easy` to its end and answers its result; a stop request ends it
  // at once with CURLE_ABORTED_BY_CALLBACK. The easy handle's callbacks run
  // on the pool's thread while the caller waits, so they must not call
  // back into the pool.
  CURLcode perform(CURL* easy, const std::stop_token& stop);

 private:
  struct Job;
  struct Idle {
    std::string connection;  // local and remote address of the TCP connection
    std::chrono::steady_clock::time_point since;
  };
  using RunningJobs = std::map<CURL*, Job*>;

  explicit TransferPool(Options options) : options_(options) {}
  void run();
  void finish(Job& job, CURLcode result);
  void note_idle(CURL* easy);
  std::chrono::milliseconds close_expired(const RunningJobs& running);

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user);
  static void unlock(CURL*, curl_lock_data data, void* user);
  static int prereq(void* job, char* remote_ip, char* local_ip, int remote_port, int local_port);
  static int close_socket(void* pool, curl_socket_t fd);

  const Options options_;
  CURLM* multi_ = nullptr;  // owned; used by thread_ only (wake-ups aside)
  // TLS sessions are shared with the easy handles, which callers set up
  // and clean up on their own threads.
  CURLSH* share_ = nullptr;
  // One mutex per kind of data libcurl shares; each guards that kind only.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks_;

  std::mutex mutex_;  // guards incoming_, cancelled_, stopping_, next_id_ and every Job's outcome
  std::condition_variable finished_;
  std::deque<Job*> incoming_;        // waiting to be added to the multi handle
  std::vector<uint64_t> cancelled_;  // ids of jobs whose caller asked to stop
  bool stopping_ = false;
  uint64_t next_id_ = 0;

  // Idle connections by socket, kept by thread_ alone: libcurl closes its
  // sockets through close_socket, which drops them here first.
  std::map<curl_socket_t, Idle> idle_;
  std::thread thread_;  // runs run(): every transfer, and the closing of idle connections
};

}  // namespace kavelt::http
