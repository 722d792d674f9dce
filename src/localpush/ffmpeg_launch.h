// The ffmpeg command line of a push session and the check of the target it
// pushes to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace kavelt::localpush {

// A release number of ffmpeg, major and minor.
struct FfmpegVersion {
  int major = 0;
  int minor = 0;
  friend bool operator==(const FfmpegVersion&, const FfmpegVersion&) = default;
};

// The release named on the first line of `ffmpeg -version` ("ffmpeg version
// 4.4.2-0ubuntu0.22.04.1 Copyright ...", "n5.1.4", "6.0-static"); nullopt
// when that line names none (a git build such as "N-12345-g..." or
// unreadable output), which the command line treats as the newest.
std::optional<FfmpegVersion> ffmpeg_version_parse(std::string_view version_output);

struct FfmpegLaunchInput {
  std::string target;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;
  std::optional<FfmpegVersion> version;  // of the ffmpeg that runs it; nullopt: newest
};

// Accepts rtmp://, rtmps:// and srt:// targets (scheme in any letter case,
// given back in lower case, since ffmpeg matches protocol names exactly)
// and nothing that holds a control character. Anything else could aim
// ffmpeg at a local file or a pipe.
Result<std::string> push_target_normalize(const std::string& target);

// "mpegts" when the text before the first "://" is "srt", "flv" otherwise.
std::string push_container_for(const std::string& target);

// ffmpeg's arguments (without the program name): the relay's timed stream
// on standard input (I420 pictures and s16le stereo 48 kHz sound, each with
// the page's time), H.264 in 4:2:0 at a constant `fps` and AAC out, in
// the options that the given ffmpeg version understands.
std::vector<std::string> ffmpeg_launch_args(const FfmpegLaunchInput& in);

}  // namespace kavelt::localpush
