// Commands that only some platforms can carry out, with the texts the page
// shows elsewhere.
#pragma once

#include <optional>
#include <string>

namespace kavelt {

inline constexpr const char* kNativeCaptureUnsupported =
    "当前平台不支持原生窗口采集（仅 macOS；Windows 请用浏览器窗口选择器）";
inline constexpr const char* kMacOnly = "仅 macOS 支持";

enum class HostSystem { kMacos, kWindows, kOther };

#if defined(__APPLE__)
inline constexpr HostSystem kThisSystem = HostSystem::kMacos;
#elif defined(_WIN32)
inline constexpr HostSystem kThisSystem = HostSystem::kWindows;
#else
inline constexpr HostSystem kThisSystem = HostSystem::kOther;
#endif

// The warning for an executable that runs from a disk image, a download
// folder or a relocated temporary path; nothing otherwise. Only macOS
// forgets the screen-recording grant of a moved app (the same rule finds
// nothing but translocated paths on Windows), so other systems never warn.
std::optional<std::string> install_warning_for_path(const std::string& executable_path,
                                                    HostSystem system = kThisSystem);

// For the running executable; nothing when its path cannot be found.
std::optional<std::string> app_install_warning();

}  // namespace kavelt
