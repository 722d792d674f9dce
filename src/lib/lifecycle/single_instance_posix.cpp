#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "lifecycle/single_instance.h"

namespace kavelt::lifecycle {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kHandoverLimit = 64 * 1024;
constexpr std::chrono::milliseconds kHandoverReadTime{250};

// Closes one descriptor on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Every text of the guard: the host shows it when the application cannot
// start, so it says in the user's language what stood in the way.
std::string refusal(const std::string& why) { return "单实例保护：" + why; }

std::string sys_error(const std::string& what) { return refusal(what + "（" + std::strerror(errno) + "）"); }

Result<Unit> ensure_private_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail(sys_error("无法创建文件夹 " + path));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(sys_error("无法查看 " + path));
  if (!S_ISDIR(st.st_mode)) return fail(refusal(path + " 不是文件夹，请移走它后再启动"));
  if (st.st_uid != ::geteuid()) return fail(refusal(path + " 属于其他用户，不能使用"));
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0)
    return fail(sys_error("无法把 " + path + " 设为仅本人可用"));
  return Unit{};
}

bool usable_runtime_dir(const char* dir) {
  if (!dir || dir[0] != '/') return false;
  struct stat st {};
  return ::stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

// Where a later launch finds the running instance.
struct HandoverAddress {
  sockaddr_un addr{};
  socklen_t len = 0;
  std::string path;  // the socket file; empty for an abstract address, which leaves none behind
};

uint64_t fnv1a(std::string_view text) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

// The socket file beside the lock when its path fits a socket address;
// else a name in the abstract namespace, derived from the lock's path so
// that every launch that locks the same file meets at the same name.
// Either way both ends check that the peer is this user.
HandoverAddress handover_address(const std::string& socket_path, const std::string& lock_path) {
  HandoverAddress a;
  a.addr.sun_family = AF_UNIX;
  if (!socket_path.empty() && socket_path.size() < sizeof a.addr.sun_path) {
    std::memcpy(a.addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
    a.len = sizeof a.addr;
    a.path = socket_path;
    return a;
  }
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(fnv1a(lock_path)));
  const std::string name = "kavelt-instance/" + std::to_string(::geteuid()) + "/" + hash;
  std::memcpy(a.addr.sun_path + 1, name.data(), name.size());
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return a;
}

// flock works on any file or folder: a folder that took the lock file's
// name, or a file that took our folder's, still carries the guard.
Result<Fd> open_lock(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0 && errno == EISDIR)
    fd = Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return fail(sys_error("无法打开锁文件 " + path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(sys_error("无法查看 " + path));
  if (st.st_uid != ::geteuid()) return fail(refusal(path + " 属于其他用户，不能使用"));
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Connected to a running instance: hand over; false when there was none.
bool try_hand_over(const HandoverAddress& to, const Handover& mine, bool& delivered) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to.addr), to.len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return false;
  nlohmann::json msg = {{"args", mine.args}, {"cwd", mine.cwd}};
  delivered = same_user(fd.get()) &&
              send_all(fd.get(), msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  return true;
}

Handover parse_handover(const std::string& text) {
  Handover h;
  auto msg = nlohmann::json::parse(text, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return h;
  if (auto it = msg.find("args"); it != msg.end() && it->is_array())
    for (const auto& a : *it)
      if (a.is_string()) h.args.push_back(a.get<std::string>());
  if (auto it = msg.find("cwd"); it != msg.end() && it->is_string()) h.cwd = it->get<std::string>();
  return h;
}

// A peer that connects and then stalls must not hold the caller's thread
// (the UI thread) for more than a moment.
std::string read_briefly(int fd) {
  std::string out;
  auto deadline = Clock::now() + kHandoverReadTime;
  char buf[4096];
  while (out.size() < kHandoverLimit) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.back() == '\n') break;
  }
  return out;
}

}  // namespace

namespace {

Result<std::string> runtime_base(const std::string& identifier, const InstanceOptions& options) {
  if (identifier.empty() || identifier == "." || identifier == ".." ||
      identifier.find('/') != std::string::npos)
    return fail(refusal("应用标识不可用 \"" + identifier + "\""));
  if (!options.runtime_dir.empty()) return options.runtime_dir;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (usable_runtime_dir(xdg)) return std::string(xdg);
  std::string base = options.tmp_root + "/kavelt-" + std::to_string(::geteuid());
  if (auto ok = ensure_private_dir(base); !ok) return fail(ok.error());
  return base;
}

}  // namespace

Result<std::string> instance_directory(const std::string& identifier, const InstanceOptions& options) {
  auto base = runtime_base(identifier, options);
  if (!base) return fail(base.error());
  std::string dir = base.value() + "/" + identifier;
  if (auto ok = ensure_private_dir(dir); !ok) return fail(ok.error());
  return dir;
}

Result<SingleInstance> SingleInstance::acquire(const std::string& identifier, const Handover& mine,
                                               const InstanceOptions& options) {
  auto base = runtime_base(identifier, options);
  if (!base) return fail(base.error());
  std::string lock_path, socket_path;
  struct stat entry {};
  const std::string entry_path = base.value() + "/" + identifier;
  if (::lstat(entry_path.c_str(), &entry) == 0 && S_ISREG(entry.st_mode)) {
    // A file took our folder's name. It is left as it is and locked itself;
    // its folder is missing, so the hand-over goes through an abstract name.
    lock_path = entry_path;
  } else {
    auto dir = instance_directory(identifier, options);
    if (!dir) return fail(dir.error());
    lock_path = dir.value() + "/instance.lock";
    socket_path = dir.value() + "/instance.sock";
  }
  const HandoverAddress address = handover_address(socket_path, lock_path);
  auto opened = open_lock(lock_path);
  if (!opened) return fail(opened.error());
  Fd lock = opened.take();

  SingleInstance out;
  auto deadline = Clock::now() + options.wait;
  while (true) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      // The lock dies with its holder, so a socket file found now is the
      // remnant of a crashed instance.
      if (!address.path.empty()) ::unlink(address.path.c_str());
      Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (listener.get() < 0) return fail(sys_error("无法创建套接字"));
      if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address.addr), address.len) != 0)
        return fail(sys_error("无法监听 " + (address.path.empty() ? lock_path : address.path)));
      if (::listen(listener.get(), 16) != 0)
        return fail(sys_error("无法监听 " + (address.path.empty() ? lock_path : address.path)));
      out.role_ = Role::kPrimary;
      out.lock_fd_ = lock.release();
      out.listen_fd_ = listener.release();
      out.socket_path_ = address.path;
      return out;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return fail(sys_error("无法加锁 " + lock_path));
    bool delivered = false;
    if (try_hand_over(address, mine, delivered) || Clock::now() >= deadline) {
      out.role_ = Role::kSecondary;
      out.handed_over_ = delivered;
      return out;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

SingleInstance::SingleInstance(SingleInstance&& other) noexcept
    : role_(other.role_),
      handed_over_(other.handed_over_),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      listen_fd_(std::exchange(other.listen_fd_, -1)),
      socket_path_(std::move(other.socket_path_)) {}

SingleInstance& SingleInstance::operator=(SingleInstance&& other) noexcept {
  if (this != &other) {
    release();
    role_ = other.role_;
    handed_over_ = other.handed_over_;
    lock_fd_ = std::exchange(other.lock_fd_, -1);
    listen_fd_ = std::exchange(other.listen_fd_, -1);
    socket_path_ = std::move(other.socket_path_);
  }
  return *this;
}

SingleInstance::~SingleInstance() { release(); }

std::optional<Handover> SingleInstance::accept_handover() {
  if (listen_fd_ < 0) return std::nullopt;
  while (true) {
    Fd conn(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return std::nullopt;  // EAGAIN: nothing pending
    }
    if (!same_user(conn.get())) continue;
    return parse_handover(read_briefly(conn.get()));
  }
}

void SingleInstance::stop_listening() {
  // Remove the socket while the lock is still held, so that it can never
  // remove the socket of the instance that comes next.
  if (listen_fd_ >= 0) {
    if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
    ::close(std::exchange(listen_fd_, -1));
  }
}

void SingleInstance::release() {
  stop_listening();
  if (lock_fd_ >= 0) ::close(std::exchange(lock_fd_, -1));
}

}  // namespace kavelt::lifecycle
