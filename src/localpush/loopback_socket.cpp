/*
 * Creates the IPv4 loopback sockets of a push and turns system failures into error text. A
 * listener is bound first, and only then can its port be read. Each new descriptor sits in a
 * UniqueFd from its creation, so an early error return does not leak it.
 */
#include "loopback_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace kavelt::localpush {
namespace {

sockaddr_in loopback_address(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

Result<UniqueFd> loopback_listener_bind() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(io_error_text(errno));
  // Port 0 makes the kernel pick a free one; socket_local_port reads it back after the bind.
  sockaddr_in addr = loopback_address(0);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail(io_error_text(errno));
  if (::listen(fd.get(), 128) != 0) return fail(io_error_text(errno));
  return fd;
}

Result<uint16_t> socket_local_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail(io_error_text(errno));
  return static_cast<uint16_t>(ntohs(addr.sin_port));
}

Result<Unit> set_nonblocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return fail(io_error_text(errno));
  // F_SETFL replaces all the status flags, so the current set is read first and one bit changed.
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (::fcntl(fd, F_SETFL, flags) != 0) return fail(io_error_text(errno));
  return Unit{};
}

Result<UniqueFd> loopback_connect(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(io_error_text(errno));
  sockaddr_in addr = loopback_address(port);
  // Not retried on EINTR: the connect would go on in the background. The
  // relay treats any failure as "ffmpeg not listening yet" and tries again later.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail(io_error_text(errno));
  // Comes after the connect: on a non-blocking socket connect may return EINPROGRESS, which would
  // count as a failure here.
  if (auto r = set_nonblocking(fd.get(), true); !r) return fail(r.error());
  return fd;
}

}  // namespace kavelt::localpush
