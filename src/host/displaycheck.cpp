#include "displaycheck.h"

#if defined(__linux__)

#include <sys/stat.h>
#include <xcb/xcb.h>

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

std::optional<std::string> waylandProblem() {
  if (!env("WAYLAND_DISPLAY").empty()) return std::nullopt;
  // Without the variable the client library looks for "wayland-0".
  struct stat st {};
  const std::string runtime = env("XDG_RUNTIME_DIR");
  if (!runtime.empty() && ::stat((runtime + "/wayland-0").c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
    return std::nullopt;
  return "wayland: WAYLAND_DISPLAY is not set";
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
