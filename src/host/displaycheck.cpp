#include "displaycheck.h"

#if defined(__linux__)

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Qt's own options on the command line ("-platform x" or "--platform x").
std::string option(int argc, char** argv, std::string_view name) {
  for (int i = 1; i + 1 < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--")) arg.remove_prefix(1);
    if (arg.size() == name.size() + 1 && arg[0] == '-' && arg.substr(1) == name) return argv[i + 1];
  }
  return {};
}

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(';', start), list.size());
    if (end > start) parts.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::optional<std::string> xcbProblem(const std::string& display) {
  if (display.empty()) return "xcb: DISPLAY is not set";
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  const bool failed = xcb_connection_has_error(connection) != 0;
  xcb_disconnect(connection);
  if (failed) return "xcb: cannot connect to display " + display;
  return std::nullopt;
}

// A socket file left behind by a compositor that has ended refuses the connection.
bool compositorAt(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  ::close(fd);
  return rc == 0;
}

// Whether a compositor answers on the socket the client library would use:
// WAYLAND_DISPLAY as an absolute path, or as a name under XDG_RUNTIME_DIR
// ("wayland-0" when unset). A variable left over from another session names
// a socket nobody serves, and Qt would abort on it.
std::optional<std::string> waylandProblem() {
  // A compositor that started this process hands over a connected socket.
  if (!env("WAYLAND_SOCKET").empty()) return std::nullopt;
  const std::string name = env("WAYLAND_DISPLAY");
  const std::string runtime = env("XDG_RUNTIME_DIR");
  if (name.empty()) {
    if (!runtime.empty() && compositorAt(runtime + "/wayland-0")) return std::nullopt;
    return "wayland: WAYLAND_DISPLAY is not set";
  }
  if (!name.starts_with('/') && runtime.empty()) return "wayland: XDG_RUNTIME_DIR is not set";
  const std::string path = name.starts_with('/') ? name : runtime + "/" + name;
  if (!compositorAt(path)) return "wayland: no compositor at " + path;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> missingDisplay(int argc, char** argv) {
  std::string platforms = option(argc, argv, "platform");
  if (platforms.empty()) platforms = env("QT_QPA_PLATFORM");
  // Qt's default here is the X server, or the Wayland compositor of a
  // Wayland session.
  if (platforms.empty()) platforms = "wayland;xcb";

  std::string display = option(argc, argv, "display");
  if (display.empty()) display = env("DISPLAY");

  std::string reasons;
  for (const std::string& entry : split(platforms)) {
    const std::string name = entry.substr(0, entry.find(':'));
    std::optional<std::string> problem;
    if (name == "xcb")
      problem = xcbProblem(display);
    else if (name.starts_with("wayland"))
      problem = waylandProblem();
    // Any other platform (offscreen, vnc, eglfs, ...) is Qt's to judge.
    if (!problem) return std::nullopt;
    reasons += (reasons.empty() ? "" : "; ") + *problem;
  }
  return "no display to open windows on (" + reasons + ")";
}

#else

std::optional<std::string> missingDisplay(int, char**) { return std::nullopt; }

#endif
