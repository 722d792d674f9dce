// Finds the ffmpeg a push session runs: the one the environment names, one
// the machine has, or the verified copy in the application's data directory,
// downloaded when nothing else is there.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "ffmpeg_download.h"
#include "ffmpeg_launch.h"
#include "result.h"

namespace kavelt::localpush {

struct FfmpegLocateConfig {
  FfmpegDownloadConfig download;
  // Probed in this order with "-version"; the first that runs wins, and its
  // answer gives the version.
  std::vector<std::string> probe_candidates{"ffmpeg", "/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg"};
  // A probe that has not ended by then counts as not found.
  std::chrono::milliseconds probe_limit{std::chrono::seconds(10)};
};

// The production settings: download base and digest of this build.
FfmpegLocateConfig ffmpeg_locate_defaults();

// "linux-x64" and the like: names the downloaded asset and the cache file.
std::string ffmpeg_platform_tag();

// ${XDG_DATA_HOME:-$HOME/.local/share}/<application identifier>; nullopt
// when neither variable gives an absolute directory.
std::optional<std::filesystem::path> app_local_data_dir();

// The ffmpeg found: the path text to start it with and its release, read
// from its "-version" output (nullopt when that names none).
struct FfmpegProgram {
  std::string path;
  std::optional<FfmpegVersion> version;
};

// The ffmpeg to start, or the error text of the start. A stop ends the step
// under way (a probe, the download) within a second and answers
// kFfmpegSearchStopped.
Result<FfmpegProgram> ffmpeg_locate(const FfmpegLocateConfig& config, std::stop_token stop = {});

}  // namespace kavelt::localpush
