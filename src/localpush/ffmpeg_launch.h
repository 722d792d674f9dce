// The ffmpeg command line of a push session and the check of the target it
// pushes to.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "result.h"

namespace kavelt::localpush {

struct FfmpegLaunchInput {
  std::string target;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;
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
// the page's time), H.264 in 4:2:0 at a constant `fps` and AAC out.
std::vector<std::string> ffmpeg_launch_args(const FfmpegLaunchInput& in);

}  // namespace kavelt::localpush
