// Loopback peers and stand-ins shared by the core's tests.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "credential_store.h"
#include "http_client.h"

namespace kavelt::testing {

// An httplib server on a free loopback port that records what arrives.
class RecordingServer {
 public:
  struct Seen {
    std::string method, path, body;
    httplib::Headers headers;
  };

  // Route handlers call record() with the request they were given.
  explicit RecordingServer(std::function<void(RecordingServer&)> routes = {}) {
    if (routes) routes(*this);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is a no-op until the loop runs, so a quick test could hang in join.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~RecordingServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  httplib::Server& server() { return server_; }
  void record(const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    seen_.push_back({req.method, req.target, req.body, req.headers});
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;  // guards seen_
  std::vector<Seen> seen_;
};

// A listening socket on a free loopback port; `port` receives the port.
inline int listen_on_loopback(int backlog, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, backlog);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// A bare TCP peer: reads one request head per connection and answers the
// bytes the responder gives (an empty answer: keeps silent until stopped).
class RawServer {
 public:
  explicit RawServer(std::function<std::string(const std::string& head)> responder)
      : responder_(std::move(responder)) {
    fd_ = listen_on_loopback(16, port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++connections_;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      // Read a declared body too, so closing never resets the connection.
      auto cl = head.find("Content-Length: ");
      if (cl != std::string::npos) {
        std::size_t want = std::stoul(head.substr(cl + 16)) + head.find("\r\n\r\n") + 4;
        while (head.size() < want) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          head.append(buf, static_cast<std::size_t>(n));
        }
      }
      std::string answer = responder_(head);
      if (answer.empty()) {
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      } else {
        ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }
  std::function<std::string(const std::string&)> responder_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// A loopback peer that keeps its connections open, as HTTP/1.1 servers do,
// and serves each on a thread of its own: it reads request heads one after
// another and answers each with the bytes the responder gives (which may
// block to hold requests in flight). An answer that holds
// "Connection: close" ends its connection once sent.
class KeepAliveServer {
 public:
  explicit KeepAliveServer(std::function<std::string(const std::string& head)> responder)
      : responder_(std::move(responder)) {
    fd_ = listen_on_loopback(64, port_);
    acceptor_ = std::thread([this] { accept_all(); });
  }
  ~KeepAliveServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
    std::lock_guard lock(mutex_);
    for (int c : open_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    for (int c : open_) ::close(c);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }
  // Connections that the client ended.
  int closed_by_client() const { return closed_by_client_; }

 private:
  void accept_all() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++connections_;
      std::lock_guard lock(mutex_);
      open_.push_back(c);
      threads_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      auto end = buffer.find("\r\n\r\n");
      while (end == std::string::npos) {
        ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) {
          if (n == 0 && !stop_) ++closed_by_client_;
          return;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
        end = buffer.find("\r\n\r\n");
      }
      const std::string head = buffer.substr(0, end + 4);
      buffer.erase(0, end + 4);
      const std::string answer = responder_(head);
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      if (answer.find("Connection: close\r\n") != std::string::npos) {
        ::shutdown(c, SHUT_RDWR);
        return;
      }
    }
  }
  std::function<std::string(const std::string&)> responder_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> closed_by_client_{0};
  std::thread acceptor_;
  std::mutex mutex_;  // guards open_ and threads_
  std::vector<int> open_;
  std::vector<std::thread> threads_;  // one per connection, each runs serve()
};

// A port on which nothing listens.
inline int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The credential store in memory, with an error code to answer instead.
class MemoryCredentials final : public cred::CredentialBackend {
 public:
  struct Stored {
    std::vector<uint8_t> blob;
    std::string user, comment;
  };
  uint32_t fail_with = cred::kSuccess;
  std::map<std::string, Stored> items;

  uint32_t read(const std::string& target, cred::SecretBytes& blob) override {
    if (fail_with) return fail_with;
    auto it = items.find(target);
    if (it == items.end()) return cred::kErrorNotFound;
    blob = cred::SecretBytes(it->second.blob.data(), it->second.blob.size());
    return cred::kSuccess;
  }
  uint32_t write(const cred::GenericCredential& c) override {
    if (fail_with) return fail_with;
    items[c.target_name] = {{c.blob->data(), c.blob->data() + c.blob->size()}, c.user_name, c.comment};
    return cred::kSuccess;
  }
  uint32_t remove(const std::string& target) override {
    if (fail_with) return fail_with;
    return items.erase(target) ? cred::kSuccess : cred::kErrorNotFound;
  }
};

inline std::unique_ptr<http::HttpClient> make_client(
    std::chrono::milliseconds timeout = http::kDefaultTimeout, std::string ca_file = {}) {
  http::ClientOptions options;
  options.timeout = timeout;
  options.ca_file = std::move(ca_file);
  return http::HttpClient::create(options).take();
}

}  // namespace kavelt::testing
