// Fetches the ffmpeg asset, verifies it against the configured digest and
// stores it as the cache file. Nothing reaches the cache path before the
// digest has passed.
#pragma once

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>

#include "result.h"

namespace kavelt::localpush {

struct FfmpegDownloadConfig {
  std::string base;     // folder URL ending in "/"
  std::string sha256;   // 64 hex digits
  std::string ca_file;  // trusted roots for tests; empty: the system's
  // The transfer has no overall time limit (the asset is large and links
  // are slow), but a server that sends nothing for this long is given up on.
  std::chrono::milliseconds stall_limit{std::chrono::seconds(30)};
};

// The error of a search or download ended by its stop token (the
// application is closing or restarting).
inline constexpr const char* kFfmpegSearchStopped = "推流启动已取消：应用正在退出";

// Downloads base + "ffmpeg-" + platform_tag into memory, checks it, then
// writes it under a temporary name in cache_dir, makes it executable and
// renames it onto cache_path, so a reader never sees a partial file.
// A stop ends the transfer and stores nothing.
Result<Unit> ffmpeg_download(const std::filesystem::path& cache_dir, const std::filesystem::path& cache_path,
                             const std::string& platform_tag, const FfmpegDownloadConfig& config,
                             std::stop_token stop = {});

}  // namespace kavelt::localpush
