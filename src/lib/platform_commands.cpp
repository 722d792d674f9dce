/*
 * Decides from a path alone whether to warn that the application runs from a place where its
 * permission grant will not last. The path of the running executable is looked up separately, so
 * the rule can be applied to any path and system.
 */
#include "platform_commands.h"

#include <kavelt/build_settings.h>
#include <unistd.h>

#include <vector>

#include "text_codec.h"

namespace kavelt {
namespace {

std::optional<std::string> executable_path() {
  std::vector<char> buf(4096);
  while (true) {
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // readlink cuts a long path without an error, so a completely filled buffer may be incomplete
    // and is doubled for another try.
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

std::optional<std::string> install_warning_for_path(const std::string& raw_path, HostSystem system) {
  if (system == HostSystem::kOther) return std::nullopt;
  const std::string path = utf8_lossy(raw_path);
  // "/Volumes/" counts only at the start of the path, the other two anywhere in it.
  if (path.find("AppTranslocation") == std::string::npos && path.rfind("/Volumes/", 0) != 0 &&
      path.find("/Downloads/") == std::string::npos) {
    return std::nullopt;
  }
  return std::string(
             "检测到应用正从磁盘映像/下载目录/临时重定位路径运行：macOS 每次启动会更换路径，"
             "屏幕录制授权无法保存（每次重新弹权限）。请把 ") +
         settings::kProductName +
         ".app 拖到 /Applications，退出后从 Applications 重新打开，再授权一次即可永久生效。";
}

std::optional<std::string> app_install_warning() {
  auto path = executable_path();
  if (!path) return std::nullopt;
  return install_warning_for_path(*path);
}

}  // namespace kavelt
