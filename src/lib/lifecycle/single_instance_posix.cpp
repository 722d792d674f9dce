#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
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
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string sys_error(const std::string& what) {
  return "single instance: " + what + ": " + std::strerror(errno);
}

Result<Unit> ensure_private_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail(sys_error("cannot create " + path));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(sys_error("cannot inspect " + path));
  if (!S_ISDIR(st.st_mode)) return fail("single instance: " + path + " is not a directory");
  if (st.st_uid != ::geteuid()) return fail("single instance: " + path + " belongs to another user");
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0)
    return fail(sys_error("cannot make " + path + " private"));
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

std::optional<sockaddr_un> socket_address(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return std::nullopt;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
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
bool try_hand_over(const sockaddr_un& addr, const Handover& mine, bool& delivered) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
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

Result<std::string> instance_directory(const std::string& identifier, const InstanceOptions& options) {
  if (identifier.empty() || identifier == "." || identifier == ".." ||
      identifier.find('/') != std::string::npos)
    return fail("single instance: unusable identifier \"" + identifier + "\"");
  std::string base = options.runtime_dir;
  if (base.empty()) {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (usable_runtime_dir(xdg)) {
      base = xdg;
    } else {
      base = options.tmp_root + "/kavelt-" + std::to_string(::geteuid());
      if (auto ok = ensure_private_dir(base); !ok) return fail(ok.error());
    }
  }
  std::string dir = base + "/" + identifier;
  if (auto ok = ensure_private_dir(dir); !ok) return fail(ok.error());
  return dir;
}

Result<SingleInstance> SingleInstance::acquire(const std::string& identifier, const Handover& mine,
                                               const InstanceOptions& options) {
  auto dir = instance_directory(identifier, options);
  if (!dir) return fail(dir.error());
  std::string lock_path = dir.value() + "/instance.lock";
  std::string socket_path = dir.value() + "/instance.sock";
  auto addr = socket_address(socket_path);
  if (!addr) return fail("single instance: the socket path is too long: " + socket_path);

  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return fail(sys_error("cannot open " + lock_path));

  SingleInstance out;
  auto deadline = Clock::now() + options.wait;
  while (true) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      // The lock dies with its holder, so a socket file found now is the
      // remnant of a crashed instance.
      ::unlink(socket_path.c_str());
      Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (listener.get() < 0) return fail(sys_error("cannot create a socket"));
      if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
        return fail(sys_error("cannot bind " + socket_path));
      if (::listen(listener.get(), 16) != 0) return fail(sys_error("cannot listen on " + socket_path));
      out.role_ = Role::kPrimary;
      out.lock_fd_ = lock.release();
      out.listen_fd_ = listener.release();
      out.socket_path_ = socket_path;
      return out;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return fail(sys_error("cannot lock " + lock_path));
    bool delivered = false;
    if (try_hand_over(*addr, mine, delivered) || Clock::now() >= deadline) {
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
    ::unlink(socket_path_.c_str());
    ::close(std::exchange(listen_fd_, -1));
  }
}

void SingleInstance::release() {
  stop_listening();
  if (lock_fd_ >= 0) ::close(std::exchange(lock_fd_, -1));
}

}  // namespace kavelt::lifecycle
